#pragma once
// Pose initialisations of the X-ray 2D-3D registration: from annotations in the shots and in the volume they
// compute a first rigid correction of the volume pose (`InitializationResult::transform`, applied by the
// driver as isoMatrix * transform^-1) and a rotation centre.
//
// Key points: named landmarks in the volume (world mm) and in any shot (image coordinates of the shot, mm
// from the image centre). Six pose values x (Pose::eulerToMat) are fitted by Levenberg-Marquardt so that
// E(x) V projects onto the shot landmark of the same name, residual = s - project(E(x) V) per matched pair
// (a pair whose projection gives no finite point is left out); the result is E(x*)^-1 with the mean of the
// volume key points as centre. Stored as blocks "Shot<i>" and "Volume" with parameters "keyPoint_<name>".
// Epipolar lines of a point of shot i in shot j: l = e x H q with H = K_j R_j R_i^T K_i^-1 and e the image of
// shot i's source (the image row through the point with a fan beam), cut to the image square.
// Tests: tests/registration/XRay2D3DRegistrationInitializationTest.cpp.
#include "Core/Configurable.h"
#include "Core/LineSegment.h"
#include "Core/Signal.h"

#include <Eigen/Core>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Tessarin {
class MaskEditor;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamGeometry;
class XRay2D3DRegistrationAlgorithm;

struct InitializationResult {
  Eigen::Vector3d rotationCenter = Eigen::Vector3d::Zero();
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
};

class XRay2D3DRegistrationInitialization : public Configurable {
public:
  ~XRay2D3DRegistrationInitialization() override = default;
  virtual std::optional<InitializationResult> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots,
                                                         SharedImageSet const& volume, MaskEditor* maskEditor) = 0;
  virtual bool canInitialize() const = 0;
  /// Factor on the registration's cost for a pose; 1 by default.
  virtual double penalty(ConeBeamGeometry const& geometry);
};

/// Where the line l0 x + l1 y + l2 = 0 crosses the border of the w x h rectangle centred at the origin:
/// candidates on x = w/2, x = -w/2, y = h/2, y = -h/2 in this order (borders included); the first two that
/// lie on the rectangle fill the slots. A line through a corner gives the corner twice.
std::array<std::optional<Eigen::Vector3d>, 2> intersectLine(Eigen::Vector3d const& line, double width, double height);
/// The same for the unit square [0, 1]^2 (borders x = 0, x = 1, y = 0, y = 1).
std::array<std::optional<Eigen::Vector3d>, 2> intersectLine(Eigen::Vector3d const& line);

namespace detail {
using EpipolarTable = std::vector<std::vector<std::optional<Geometry::LineSegment>>>;
/// Epipolar lines in every other shot j of `point` (world coordinates of shot i's image); entry [i][j].
/// All entries empty for a curved detector.
void computeEpipolarLines(SharedImageSet& shots, int shot, Eigen::Vector3d const& point, EpipolarTable& table);
/// Detector point of a world point in shot j, as image coordinates (mm from the image centre); none when the
/// point does not project.
std::optional<Eigen::Vector2d> projectToImage(SharedImageSet& shots, int shot, Eigen::Vector3d const& world);
/// Sets a box mask on shot `shot` from a box in normalised image coordinates (0..1), through the editor.
void setDefaultMask(SharedImageSet& shots, MaskEditor& editor, int shot, Eigen::Vector3d const& min,
                    Eigen::Vector3d const& max);
}  // namespace detail

class XRay2D3DRegistrationInitializationKeyPoints : public XRay2D3DRegistrationInitialization, public SignalReceiver {
public:
  explicit XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationAlgorithm& driver);
  XRay2D3DRegistrationInitializationKeyPoints(XRay2D3DRegistrationInitializationKeyPoints const&) = delete;
  XRay2D3DRegistrationInitializationKeyPoints& operator=(XRay2D3DRegistrationInitializationKeyPoints const&) = delete;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  std::optional<InitializationResult> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots,
                                                 SharedImageSet const& volume, MaskEditor* maskEditor) override;
  bool canInitialize() const override;

  /// False (logged "Invalid shot number<n>provided") for a shot index outside the shots.
  bool setShotKeyPoint(int shot, std::string const& name, Eigen::Vector3d const& position);
  bool unsetShotKeyPoint(int shot, std::string const& name);
  void setVolumeKeyPoint(std::string const& name, Eigen::Vector3d const& position);
  void unsetVolumeKeyPoint(std::string const& name);
  std::map<std::string, Eigen::Vector3d> const& volumeKeyPoints() const { return m_volumeKeyPoints; }
  /// The shot's key points; an empty map for a shot index outside the shots.
  std::map<std::string, Eigen::Vector3d> const& shotKeyPoints(int shot) const;

  /// The volume key point projected (without any pose correction) into the shot, image coordinates.
  std::optional<Eigen::Vector2d> forwardProjection(std::string const& name, int shot) const;
  void updateEpipolarLines(int shot, std::string const& name);
  void unsetEpipolarLines(int shot, std::string const& name);
  std::map<std::string, detail::EpipolarTable> const& epipolarLines() const { return m_epipolarLines; }
  /// The registration this initialisation belongs to.
  XRay2D3DRegistrationAlgorithm& driver() const { return m_driver; }

private:
  bool validShot(int shot) const;
  XRay2D3DRegistrationAlgorithm& m_driver;
  std::vector<std::map<std::string, Eigen::Vector3d>> m_shotKeyPoints;
  std::map<std::string, Eigen::Vector3d> m_volumeKeyPoints;
  std::map<std::string, detail::EpipolarTable> m_epipolarLines;
};

}  // namespace Tessarin::CT
