#pragma once
// Point-and-direction pose initialisation: two target points marked in every shot (world coordinates of the
// shot's image) and in the volume, optionally two volume points giving a second direction. The shot points
// are back-projected to rays and triangulated (midpoint of the shortest connection of the rays of each pair
// of shots, averaged over the pairs that connect); the pose M = [R | P0 - R V0] turns the volume direction
// V1 - V0 onto the triangulated one and, with second-direction points, about it until the second direction
// points along shot 0's central ray towards the source. Result: centre V0, transform M^-1.
// Stored as "Volume/targetPoints", "Volume/secondDirectionPoints" and "Shot<i>/targetPoints".
// Tests: tests/registration/XRay2D3DRegistrationInitializationTest.cpp.
#include "registration/XRay2D3DRegistrationInitialization.h"

#include <Eigen/Core>

#include <vector>

namespace Tessarin::CT {

class XRay2D3DRegistrationInitializationPointDirection : public XRay2D3DRegistrationInitialization,
                                                        public SignalReceiver {
public:
  using Points = std::vector<Eigen::Vector3d>;

  explicit XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationAlgorithm& driver);
  XRay2D3DRegistrationInitializationPointDirection(XRay2D3DRegistrationInitializationPointDirection const&) = delete;
  XRay2D3DRegistrationInitializationPointDirection& operator=(
      XRay2D3DRegistrationInitializationPointDirection const&) = delete;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  std::optional<InitializationResult> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots,
                                                 SharedImageSet const& volume, MaskEditor* maskEditor) override;
  bool canInitialize() const override;

  Points volumeTargetPoints;
  Points secondDirectionPoints;
  /// Per shot; false for a shot index outside the shots.
  bool setShotTargetPoints(int shot, Points points);
  Points const& shotTargetPoints(int shot) const;

  /// The two rays of every shot (empty when a shot does not hold two points).
  std::vector<std::vector<Geometry::LineSegment>> updateTargetPointRays();
  std::vector<Geometry::LineSegment> const& targetPointRays() const { return m_targetPointRays; }
  void updateEpipolarLines(int shot, int point);
  void unsetEpipolarLines(int shot, int point);
  detail::EpipolarTable const& epipolarLines(int point = 0) const { return m_epipolarLines.at(std::size_t(point)); }
  /// The registration this initialisation belongs to.
  XRay2D3DRegistrationAlgorithm& driver() const { return m_driver; }

private:
  XRay2D3DRegistrationAlgorithm& m_driver;
  std::vector<Points> m_shotTargetPoints;
  std::vector<Geometry::LineSegment> m_targetPointRays;
  std::vector<detail::EpipolarTable> m_epipolarLines;
};

}  // namespace Tessarin::CT
