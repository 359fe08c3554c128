/*
 * Gathers the finite pixel values of one frame or of every frame, sorts them and turns two of
 * them, picked by rank, into window width and level.
 */
#include "Lib/AutoWindow.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Lib/DisplayOptions2d.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::Utils {

bool autoWindow(SharedImageSet* set, bool focusOnly, bool ignoreZeros, double lower, double upper) {
  if (!set || set->size() == 0) return false;
  std::vector<double> v;
  auto gather = [&](SharedImage const* img) {
    MemImage const* mem = img ? img->mem() : nullptr;
    if (!mem) return;
    std::size_t const n = mem->elementCount();
    for (std::size_t i = 0; i < n; ++i) {
      double const x = mem->elementAsDouble(i);
      // A NaN has no place in an ordering, so it must not reach the sort below.
      if (!std::isfinite(x) || (ignoreZeros && x == 0.0)) continue;
      v.push_back(x);
    }
  };
  if (focusOnly) gather(set->get(-1));
  else
    for (int i = 0; i < set->size(); ++i) gather(set->get(i));
  if (v.empty()) return false;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    // Nearest rank without interpolation: of 101 values, q = 0.05 gives position 5. The early
    // return above keeps size() - 1 from wrapping on an empty list.
    double const pos = std::clamp(q, 0.0, 1.0) * double(v.size() - 1);
    return v[std::size_t(std::lround(pos))];
  };
  double const lo = at(lower), hi = at(1.0 - upper);
  auto& o = set->components().getOrCreate<DisplayOptions2d>();
  double const width = hi > lo ? hi - lo : 1.0;
  o.p_window.setValue(width);
  o.p_level.setValue(hi > lo ? 0.5 * (lo + hi) : lo);
  return true;
}

}  // namespace Tessarin::Utils
