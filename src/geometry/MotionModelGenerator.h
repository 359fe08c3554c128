#pragma once
// Moves its input's geometry by a smooth rigid motion (the host MotionModel): frame k's detector pose is
// multiplied by the model's matrix of frame k (k = persistent index), D' = M * D (Detector) or D * M (World)
// as "transformationConfig" says. The free values of the model are the generator's own parameters,
// "controlPointTransform-<i>" (one matrix per free control point) and "controlPointLocation-<j>" (one per
// free location), so the parameter wrapper exposes them to optimisers. The two lists follow the model:
// any change of "motionModel" resizes them (new transforms start at identity, kept ones keep their values)
// and resets the locations to an even spacing (j+1)/(l+1); reading a stored "motionModel" rebuilds them
// too, so the stored values that follow are read into lists of the right length.
// The computation does not change the generator, and two generators compare by the model's settings, the
// control-point values, the transformation configuration and the inputs.
// Tests: tests/geometry/MotionModelGeneratorTest.cpp.
#include <Eigen/Core>

#include <memory>
#include <vector>

#include "Core/Parameter.h"
#include "Lib/MotionModel.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/RelativeGeneratorMixin.h"
#include "geometry/RelativeTransformation.h"

namespace Tessarin::CT {

class MotionModelGenerator : public detail::RelativeGeneratorMixin<GeometryGenerator> {
public:
  /// A model over one frame and empty control-point lists (filled when a model is read).
  MotionModelGenerator();
  /// A model over the set's frames, its control points at rest.
  explicit MotionModelGenerator(SharedImageSet const& set);
  MotionModelGenerator(MotionModelGenerator const& other);
  ~MotionModelGenerator() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  std::unique_ptr<GeometryGenerator> clone() const override { return std::make_unique<MotionModelGenerator>(*this); }
  std::string id() const override { return "MotionModelGenerator"; }

  /// Links the model's change notification to the rebuild of the control-point lists (replacing an earlier link).
  void connectSignals();

  int numControlPointTransforms() const { return static_cast<int>(m_transforms.size()); }
  int numControlPointLocations() const { return static_cast<int>(m_locations.size()); }
  /// Entry i / j, or null outside the list.
  Parameter<Eigen::Matrix4d>* controlPointTransform(int i);
  Parameter<double>* controlPointLocation(int j);

  /// The model's parameter vector from the control points: six pose values per transform, then the locations.
  std::vector<double> parameterVector() const;

  SubProperty<RelativeTransformationConfig> p_transformationConfig{"transformationConfig",
                                                                    RelativeTransformationConfig(), this};
  SubProperty<MotionModel> p_motionModel;

protected:
  GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(SharedImageSet const& set,
                                                                                  int frame) const override;
  bool isEqual(GeometryGenerator const& other) const override;

private:
  /// Resizes both lists to the model's counts and spaces the locations evenly; `locationDefault` gives new
  /// locations their spacing value as declared default as well (else 0).
  void rebuildControlPoints(bool locationDefault);
  size_t listAnchor() const;

  std::vector<std::unique_ptr<Parameter<Eigen::Matrix4d>>> m_transforms;
  std::vector<std::unique_ptr<Parameter<double>>> m_locations;
  std::shared_ptr<SignalConnection> m_modelLink;
};

}  // namespace Tessarin::CT
