#pragma once
// The stored number at a normalised intensity of a pixel type: what a GPU texture of the type reads as
// `normalized`. Integer types scale by their largest value (65535 for uint16, 32767 for int16), floating-point
// types store the value itself. The image's own shift and scale are not applied.
#include "Lib/ImageDescriptor.h"

#include <type_traits>

namespace Tessarin::GlUtils {

inline double normalizedToStorage(ImageDescriptor const& descriptor, double normalized) {
  double top = 1.0;
  visitPixelType(descriptor.pixelType(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    if constexpr (std::is_integral_v<T>) top = pixelMax<T>();
  });
  return normalized * top;
}

/// The inverse: what a texture of the type reads for the stored number `stored`.
inline double storageToNormalized(ImageDescriptor const& descriptor, double stored) {
  return stored / normalizedToStorage(descriptor, 1.0);
}

}  // namespace Tessarin::GlUtils
