#pragma once
// The geometry of an ideal circular cone-beam trajectory. With the global transformation G of
// "transformationSetup" and θ = angleRange * k / (N - 1) for the frame's persistent index and range (k, N)
// (θ = 0 when N < 2), frame k is seen through the model-view
//   V = Tr(sh.x + xs cos ρ, -sh.y + xs sin ρ, -SPD) * Rz(ρ) * B * Rz(θ) * G,   B: (x, y, z) -> (-x, z, y)
// and an OpenGL frustum (near SDD / 4, far SDD) over the frame's detector extent, offset by the shear sh.
// With G = I and no shift, shear or rotation the source starts at (0, SPD, 0) and turns clockwise about +z.
//
// Built on a set it is fitted to the set's per-frame geometry (the frames the set's selection admits, every
// frame for an empty selection); the fit reproduces the frames exactly when they follow such a trajectory.
// Tests: tests/geometry/ParametricGeometryGeneratorTest.cpp.
#include <Eigen/Core>

#include <memory>
#include <string>

#include "Core/Parameter.h"
#include "geometry/TransformationGenerators.h"

namespace Tessarin::CT {

class ConeBeamGeometry;

class ParametricGeometryGenerator : public detail::GlobalTransformationGeneratorBase {
public:
  ParametricGeometryGenerator() = default;
  /// The legacy parametric trajectory with the same camera in every frame (stored matrices, per-frame lists
  /// and motion are not carried).
  explicit ParametricGeometryGenerator(ConeBeamGeometry const& geometry);
  explicit ParametricGeometryGenerator(SharedImageSet const& set);
  ParametricGeometryGenerator(ParametricGeometryGenerator const& other) = default;

  std::unique_ptr<GeometryGenerator> clone() const override {
    return std::make_unique<ParametricGeometryGenerator>(*this);
  }
  std::string id() const override { return "ParametricGeometryGenerator"; }

  /// The legacy geometry's generator, a copy of the selected parametric generator, or a fit to the frames.
  static ParametricGeometryGenerator getOrFitParametricGeometry(SharedImageSet const& set);

  /// Model-view and projection of a frame at angle θ (degrees) for a detector of the given extent (mm).
  Eigen::Matrix4d modelView(double thetaDeg) const;
  Eigen::Matrix4d projection(Eigen::Vector2d const& extent) const;

  Parameter<double> p_sourceDetDistance{"sourceDetDistance", 0.0, this};
  Parameter<double> p_sourcePatDistance{"sourcePatDistance", 0.0, this};
  Parameter<double> p_angleRange{"angleRange", 0.0, this};
  Parameter<double> p_detSrcXShift{"detSrcXShift", 0.0, this};
  Parameter<double> p_detRotation{"detRotation", 0.0, this};
  Parameter<Eigen::Vector2d> p_detShear{"detShear", Eigen::Vector2d::Zero(), this};

protected:
  GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(SharedImageSet const& set,
                                                                                  int frame) const override;
  bool isEqual(GeometryGenerator const& other) const override;

private:
  void fit(SharedImageSet const& set);
};

}  // namespace Tessarin::CT
