#pragma once
// The store conversion of image-expression results: integer pixels round half away from zero and saturate
// to the type's range (NaN stores 0); float rounds to nearest; half through float; double as is.
#include "Lib/PixelType.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace Tessarin::ImageMath::internal {

template <typename P>
inline P storeConvert(double u) {
  if constexpr (std::is_integral_v<P>) {
    if (std::isnan(u)) return P(0);
    double r = std::round(u);
    if (r <= double(std::numeric_limits<P>::lowest())) return std::numeric_limits<P>::lowest();
    if (r >= double(std::numeric_limits<P>::max())) return std::numeric_limits<P>::max();
    return static_cast<P>(r);
  } else if constexpr (std::is_same_v<P, half>) {
    return half(static_cast<float>(u));
  } else {
    return static_cast<P>(u);
  }
}

/// Calls f(TypeTag<P>{}) for the stored element type of t (half float included); false for other values.
template <typename F>
bool pixelTypeSwitch(PixelType t, F&& f) {
  return visitPixelType(t, std::forward<F>(f));
}

}  // namespace Tessarin::ImageMath::internal
