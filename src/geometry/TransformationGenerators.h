#pragma once
// Generators that move their input's geometry by rigid transformations (see RelativeTransformation.h):
// RelativeGlobalTransformationGenerator applies one setup ("transformationSetup") to every frame,
// RelativePerFrameTransformationGenerator applies setup k ("transformationSetup-<k>") to the frame whose
// persistent index is k; a frame without a setup keeps its input's geometry (logged).
// Matrices compare with relative precision 1e-8. Tests: tests/geometry/RelativeGeneratorsTest.cpp.
#include <memory>
#include <vector>

#include "Core/Parameter.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/RelativeGeneratorMixin.h"
#include "geometry/RelativeTransformation.h"

namespace Tessarin::CT {

namespace detail {

class GlobalTransformationGeneratorBase : public GeometryGenerator {
public:
  GlobalTransformationGeneratorBase() = default;
  explicit GlobalTransformationGeneratorBase(SharedImageSet const& set) : GeometryGenerator(set) {}
  GlobalTransformationGeneratorBase(GlobalTransformationGeneratorBase const& other) = default;

  SubProperty<RelativeTransformationSetupWrapper> p_transformationSetup{"transformationSetup",
                                                                         RelativeTransformationSetupWrapper(), this};
};

class PerFrameTransformationGeneratorBase : public GeometryGenerator {
public:
  using Setup = SubProperty<RelativeTransformationSetupWrapper>;

  PerFrameTransformationGeneratorBase() = default;
  /// One default setup per frame of the set.
  explicit PerFrameTransformationGeneratorBase(SharedImageSet const& set);
  PerFrameTransformationGeneratorBase(PerFrameTransformationGeneratorBase const& other);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  int numTransformationSetups() const { return static_cast<int>(m_setups.size()); }
  /// Setup k, or null outside the list.
  Setup* transformationSetup(int k);
  Setup const* transformationSetup(int k) const;

protected:
  std::vector<std::unique_ptr<Setup>> m_setups;
};

}  // namespace detail

class RelativeGlobalTransformationGenerator
    : public detail::RelativeGeneratorMixin<detail::GlobalTransformationGeneratorBase> {
public:
  RelativeGlobalTransformationGenerator() = default;
  explicit RelativeGlobalTransformationGenerator(SharedImageSet const& set) : RelativeGeneratorMixin(set) {}
  RelativeGlobalTransformationGenerator(RelativeGlobalTransformationGenerator const& other) = default;

  std::unique_ptr<GeometryGenerator> clone() const override {
    return std::make_unique<RelativeGlobalTransformationGenerator>(*this);
  }
  std::string id() const override { return "RelativeGlobalTransformationGenerator"; }

protected:
  GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(SharedImageSet const& set,
                                                                                  int frame) const override;
  bool isEqual(GeometryGenerator const& other) const override;
};

class RelativePerFrameTransformationGenerator
    : public detail::RelativeGeneratorMixin<detail::PerFrameTransformationGeneratorBase> {
public:
  RelativePerFrameTransformationGenerator() = default;
  explicit RelativePerFrameTransformationGenerator(SharedImageSet const& set) : RelativeGeneratorMixin(set) {}
  RelativePerFrameTransformationGenerator(RelativePerFrameTransformationGenerator const& other) = default;

  std::unique_ptr<GeometryGenerator> clone() const override {
    return std::make_unique<RelativePerFrameTransformationGenerator>(*this);
  }
  std::string id() const override { return "RelativePerFrameTransformationGenerator"; }

protected:
  GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(SharedImageSet const& set,
                                                                                  int frame) const override;
  /// Inputs, setup count, and per setup the matrix, the reference and the source setting.
  bool isEqual(GeometryGenerator const& other) const override;
};

}  // namespace Tessarin::CT
