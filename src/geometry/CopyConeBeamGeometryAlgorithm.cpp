/*
 * Copies acquisition geometry between two image sets in place. createCompatible() decides whether
 * a data selection fits and builds the algorithm; compute() validates again, then copies either
 * the legacy geometry or the modern components. The checks in compute() all come before the first
 * write, so a refused pair stays untouched.
 */
#include "geometry/CopyConeBeamGeometryAlgorithm.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SourceDataComponent.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.CopyConeBeamGeometryAlgorithm";
}

// Only references are stored, so both sets must outlive the algorithm.
CopyConeBeamGeometryAlgorithm::CopyConeBeamGeometryAlgorithm(SharedImageSet& source, SharedImageSet& target)
    : m_source(source), m_target(target) {}

void CopyConeBeamGeometryAlgorithm::compute() {
  // std::as_const selects the const overload, so the source is only read.
  ConeBeamMetadata const* ms = ConeBeamMetadata::get(std::as_const(m_source));
  ConeBeamMetadata* mt = ConeBeamMetadata::get(m_target);
  if (!ms || !mt) {
    Log::warn(kCategory, "Both SharedImageSets need cone-beam metadata.");
    setStatus(UnusableInput);
    return;
  }
  if (ms->usingLegacyGeometry != mt->usingLegacyGeometry) {
    Log::warn(kCategory, "Incompatible geometries. Please update the geometries to the new format.");
    setStatus(UnusableInput);
    return;
  }
  // The legacy branch replaces geometry() alone and does not compare frame counts.
  if (ms->usingLegacyGeometry) {
    mt->geometry() = ms->geometry();
    setStatus(Success);
    return;
  }
  if (m_source.size() != m_target.size()) {
    Log::warn(kCategory, "Input SharedImageSets have different frame counts: {} vs. {}.", m_source.size(),
              m_target.size());
    setStatus(UnusableInput);
    return;
  }
  *mt = *ms;
  // Components are created in the target on demand. Where the source frame has none, the target
  // keeps whatever it had.
  for (int i = 0; i < m_source.size(); ++i) {
    if (auto const* s = SourceDataComponent::get(std::as_const(m_source), i))
      SourceDataComponent::getOrCreate(m_target, i) = *s;
    if (auto const* d = DetectorDataComponent::get(std::as_const(m_source), i))
      DetectorDataComponent::getOrCreate(m_target, i) = *d;
  }
  if (auto const* p = DetectorPropertiesDataComponent::get(std::as_const(m_source)))
    DetectorPropertiesDataComponent::getOrCreate(m_target) = *p;
  setStatus(Success);
}

// With a null out this is a pure check; otherwise the caller receives a newly allocated object. A
// legacy and a modern set can pass here and are then refused by compute().
bool CopyConeBeamGeometryAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 2) return false;
  auto sets = data.getImages(Data::IMAGESET, Data::XRAY);
  // The size test must stay first, as it protects the indexing of sets[0] and sets[1].
  if (sets.size() != 2 || !Utils::isConeBeamData(*sets[0]) || !Utils::isConeBeamData(*sets[1]) ||
      sets[0]->size() != sets[1]->size())
    return false;
  if (out) *out = new CopyConeBeamGeometryAlgorithm(*sets[0], *sets[1]);
  return true;
}

}  // namespace Tessarin::CT
