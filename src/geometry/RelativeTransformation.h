#pragma once
// Rigid corrections applied on top of another generator's geometry.
//
// RelativeTransformationConfig: where a transformation M acts ("reference": World, D' = D * M, or Detector,
// D' = M * D, with D the world-to-detector matrix) and whether the source moves rigidly with the detector
// ("keepSourceFixedRelativeToDetector"; when false the source keeps its world position).
//
// RelativeTransformationSetupWrapper: one transformation, edited either as the matrix "transformation" or,
// with "useIsoCenterParameters", as an offset and three angles about a rotation centre. The two views are
// kept in step: the iso parameters drive the matrix while "useIsoCenterParameters" is on, the matrix drives
// them while it is off; the hidden attributes follow the switch. A setup block writes, after the two
// settings, "useIsoCenterParameters" only for the World reference, then either the three iso vectors or the
// matrix. Tests: tests/geometry/RelativeGeneratorsTest.cpp.
#include <Eigen/Core>

#include <memory>
#include <vector>

#include "Core/Configurable.h"
#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "geometry/FullGeometryRepresentation.h"

namespace Tessarin::CT {

class RelativeTransformationConfig : public Configurable {
public:
  enum TransformationReference : int { World = 0, Detector = 1 };

  RelativeTransformationConfig();
  RelativeTransformationConfig(RelativeTransformationConfig const& other);
  RelativeTransformationConfig& operator=(RelativeTransformationConfig const& other);
  ~RelativeTransformationConfig() override = default;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  Parameter<bool> p_keepSourceFixedRelativeToDetector{"keepSourceFixedRelativeToDetector", true, this};
  Parameter<TransformationReference> p_reference{"reference", World, this};

private:
  void initialise();
};

namespace detail {

class RelativeTransformationSetupWrapperBase : public RelativeTransformationConfig {
public:
  RelativeTransformationSetupWrapperBase();
  RelativeTransformationSetupWrapperBase(RelativeTransformationSetupWrapperBase const& other) = default;
  RelativeTransformationSetupWrapperBase& operator=(RelativeTransformationSetupWrapperBase const& other) = default;
  ~RelativeTransformationSetupWrapperBase() override = 0;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  Parameter<bool> p_useIsoCenterParameters{"useIsoCenterParameters", false, this};
  Parameter<Eigen::Vector3d> p_isoCenterOffset{"isoCenterOffset", Eigen::Vector3d::Zero(), this};
  Parameter<Eigen::Vector3d> p_isoRotation{"isoRotation", Eigen::Vector3d::Zero(), this};
  Parameter<Eigen::Vector3d> p_isoRotationCenter{"isoRotationCenter", Eigen::Vector3d::Zero(), this};
  Parameter<Eigen::Matrix4d> p_transformation{"transformation", Eigen::Matrix4d::Identity(), this};
};

}  // namespace detail

class RelativeTransformationSetupWrapper : public detail::RelativeTransformationSetupWrapperBase,
                                           public SignalReceiver {
public:
  RelativeTransformationSetupWrapper();
  RelativeTransformationSetupWrapper(RelativeTransformationSetupWrapper const& other);
  RelativeTransformationSetupWrapper(RelativeTransformationSetupWrapper&& other) noexcept;
  RelativeTransformationSetupWrapper& operator=(RelativeTransformationSetupWrapper const& other);
  RelativeTransformationSetupWrapper& operator=(RelativeTransformationSetupWrapper&& other) noexcept;
  ~RelativeTransformationSetupWrapper() override;

  /// Installs the synchronisation of iso parameters, matrix and hidden attributes (replacing earlier links).
  void connectSignals();

private:
  void updateVisibility();
  void isoToMatrix();
  void matrixToIso();
  bool centreIsZero() const;
  void disconnectAll();

  std::vector<std::shared_ptr<SignalConnection>> m_links;
};

/// D' = D * M (World) or M * D (Detector); without source-fix the source keeps its world position.
void applyRelativeTransformation(GeometryUtils::FullGeometryRepresentation& r, Eigen::Matrix4d const& M,
                                 RelativeTransformationConfig const& config);

/// ||a - b||^2 <= 1e-16 * min(||a||^2, ||b||^2): relative precision 1e-8.
bool matricesApproxEqual(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b);

}  // namespace Tessarin::CT
