#pragma once
// The numeric parameters of the generator a set's metadata uses, as one flat vector for optimisers
// (GeometryGenerator::createParameterWrapper builds it): doubles, 2- and 3-vectors and matrices in
// registration order, plus the transformation setups — a per-frame setup ("…-<k>") only when frame k is
// selected (an empty selection selects every frame), an iso-centre setup as its rotation then its offset,
// any other setup as its matrix. Writing a vector back changes the generator in place inside one delayed
// update batch of the metadata, so the frames are recomputed once per vector.
// The wrapper goes stale when the generator rebuilds a parameter list; build a new one per run.
// Tests: tests/geometry/GeometryGeneratorParameterWrapperTest.cpp.
#include <memory>

#include "geometry/ParameterWrappers.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class GeometryGeneratorParameterWrapper : public CombinedParameterWrapper {
public:
  explicit GeometryGeneratorParameterWrapper(SharedImageSet& set) : m_set(set) {}
  GeometryGeneratorParameterWrapper(GeometryGeneratorParameterWrapper const& other) = default;

  /// One batch: the metadata recomputes once. Without cone-beam metadata the values are written unbatched
  /// (logged).
  void deserialize(double const* values) override;
  /// A copy over the same parameters and set that batches its write-back too.
  std::unique_ptr<ParameterWrapperBase> clone() const override {
    return std::make_unique<GeometryGeneratorParameterWrapper>(*this);
  }

private:
  SharedImageSet& m_set;
};

}  // namespace Tessarin::CT
