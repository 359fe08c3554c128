/*
 * Fills images pixel by pixel in CPU memory and hands them out as shared images, which have no GPU
 * copy until a test asks for one. The pixel type is fixed at compile time or chosen at run time,
 * the second form forwarding to the first.
 */
#pragma once
// Small images for the expression tests: typed images filled from a function of (x, y, z, c), wrapped as
// shared images and sets.
#include "ImageMath/ImageMath.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <functional>
#include <memory>

namespace Tessarin::ImageMath::test {

using Fill = std::function<double(int x, int y, int z, int c)>;

// Without f the pixels are 0. Values of f are converted to T, so where they can leave its range a
// test should read its inputs back from the image.
template <typename T>
std::shared_ptr<SharedImage> makeImage(Eigen::Vector3i size, int channels, Fill const& f = {}) {
  auto img = TypedImage<T>::create(size, channels);
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x)
        for (int c = 0; c < channels; ++c) img->at(x, y, z, c) = f ? saturateCast<T>(f(x, y, z, c)) : T(0);
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img)));
}

inline std::shared_ptr<SharedImage> makeImage(PixelType type, Eigen::Vector3i size, int channels, Fill const& f = {}) {
  std::shared_ptr<SharedImage> out;
  visitPixelType(type, [&](auto tag) { out = makeImage<typename decltype(tag)::Type>(size, channels, f); });
  return out;
}

inline std::unique_ptr<SharedImageSet> makeSet(std::vector<std::shared_ptr<SharedImage>> const& images) {
  auto set = std::make_unique<SharedImageSet>();
  for (auto const& i : images) set->add(i);
  return set;
}

inline double at(SharedImage const& img, int x, int y = 0, int z = 0, int c = 0) {
  return img.mem()->valueAt(x, y, z, c);
}

}  // namespace Tessarin::ImageMath::test
