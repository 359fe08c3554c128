#pragma once
// Small images and independent scalar formulas for the image appearance operations: the reference store
// rule (ruling 1: round half away from zero, saturate, NaN 0), texture coordinates, and set builders.
#include "ImageMath/ImageMathFixtures.h"

#include "Lib/MemImage.h"
#include "Lib/PixelType.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace Tessarin::ML::test {

/// The eight pixel types with CPU kernels of their own.
inline constexpr PixelType kEightTypes[] = {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort,
                                            PixelType::Int,  PixelType::UInt,  PixelType::Float, PixelType::Double};

/// What a pixel of `type` holds after storing v.
inline double storedAs(PixelType type, double v) {
  double out = v;
  visitPixelType(type, [&](auto tag) {
    using T = typename decltype(tag)::Type;
    if constexpr (std::is_integral_v<T>) {
      if (std::isnan(v)) {
        out = 0.0;
      } else {
        double r = std::round(v);
        out = std::clamp(r, double(std::numeric_limits<T>::lowest()), double(std::numeric_limits<T>::max()));
      }
    } else if constexpr (std::is_same_v<T, float>) {
      out = double(static_cast<float>(v));
    } else if constexpr (std::is_same_v<T, double>) {
      out = v;
    } else {
      out = double(static_cast<float>(T(static_cast<float>(v))));
    }
  });
  return out;
}

/// The texture coordinate of voxel i on an axis of n voxels, (i + 0.5) / n, rounded as the coordinate leaf
/// defines it: s * i + 0.5 * s with the step s = 1 / n (a product by 0.5 lands ties exactly, so the order
/// matters for the rounding of integer results).
inline double texture(int i, int n) {
  double const s = 1.0 / n;
  return s * i + 0.5 * s;
}

inline std::vector<double> storedValues(SharedImage const& image) {
  std::vector<double> v;
  MemImage const* m = image.mem();
  for (std::size_t i = 0; m && i < m->elementCount(); ++i) v.push_back(m->elementAsDouble(i));
  return v;
}

/// An image of `type` whose stored values are f(x, y, z, c) (saturated into the type).
inline std::shared_ptr<SharedImage> image(PixelType type, Eigen::Vector3i size, int channels,
                                          ImageMath::test::Fill const& f, double shift = 0.0, double scale = 1.0) {
  auto img = ImageMath::test::makeImage(type, size, channels, f);
  img->setShiftAndScale(shift, scale);
  return img;
}

inline std::shared_ptr<SharedImageSet> set(std::vector<std::shared_ptr<SharedImage>> const& images) {
  return std::shared_ptr<SharedImageSet>(ImageMath::test::makeSet(images));
}

}  // namespace Tessarin::ML::test
