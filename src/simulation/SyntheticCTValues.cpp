#include "simulation/SyntheticCTValues.h"

#include "Core/Log.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <cmath>
#include <vector>

namespace Tessarin::CT {

double SyntheticCTParameters::value(double d, bool inside) const {
  if (inside) return std::exp(-insideDecay * d);
  return firstOutsideAmplitude * std::exp(-firstOutsideDecay * d) +
         secondOutsideAmplitude * std::exp(-secondOutsideDecay * d);
}

bool applySyntheticCTValues(SharedImageSet& values, SharedImageSet const& labels, SyntheticCTParameters const& p) {
  constexpr char const* kCategory = "CT.SyntheticCTFromMesh";
  int const n = values.size();
  if (labels.size() != 1 && labels.size() != n) {
    Log::error(kCategory, "{} label images cannot label {} value images", labels.size(), n);
    return false;
  }
  // Check everything first: a refusal leaves every image as it was.
  std::vector<std::pair<TypedImage<float>*, TypedImage<unsigned char> const*>> work;
  for (int i = 0; i < n; ++i) {
    if (!values.selection().isSelected(i, Selection::EmptyIsAll)) continue;
    SharedImage* v = values.get(i);
    SharedImage const* l = labels.get(labels.size() == 1 ? 0 : i);
    auto* vt = v ? v->typedMem<float>() : nullptr;
    auto const* lt = l ? l->typedMem<unsigned char>() : nullptr;
    if (!vt || !lt || vt->channels() != 1 || lt->channels() != 1 || vt->size() != lt->size()) {
      Log::error(kCategory, "Image {}: values must be one-channel float and labels one-channel 8-bit of its size", i);
      return false;
    }
    work.emplace_back(vt, lt);
  }
  for (size_t w = 0; w < work.size(); ++w) {
    float* d = work[w].first->pointer();
    unsigned char const* l = work[w].second->pointer();
    std::size_t const count = work[w].first->pixelCount();
    for (std::size_t k = 0; k < count; ++k) d[k] = static_cast<float>(p.value(d[k], l[k] > 0));
  }
  for (int i = 0; i < n; ++i)
    if (values.selection().isSelected(i, Selection::EmptyIsAll)) values.get(i)->setDirtyMem();
  return true;
}

}  // namespace Tessarin::CT
