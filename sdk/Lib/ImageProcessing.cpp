/*
 * Crops, shrinks, rotates, mirrors and converts whole CPU images. The geometric operations
 * validate their arguments, copy the source descriptor with new dimensions and fill the result by
 * walking over the output pixels and looking up the source pixel for each. Pure rearrangements
 * share one byte-copying loop and differ only in the index map they pass; downsampling and the
 * float copy go through double instead. Unusable arguments give null or false before anything is
 * allocated or changed.
 */
#include "Lib/ImageProcessing.h"

#include "Core/Log.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Tessarin::ImageProcessing {

namespace {

// Copying the descriptor carries pixel type, channels and spacing over, so callers correct only
// what their operation changes. The callers check the result for null.
std::unique_ptr<MemImage> makeLike(MemImage const& image, Eigen::Vector3i const& size) {
  ImageDescriptor d = image.descriptor();
  d.setDimensions(size);
  return MemImage::create(d);
}

// Copies element runs of one pixel (all channels) from `src` to `dst` by a pixel-index map.
template <typename Map>
void remap(MemImage const& src, MemImage& dst, Map&& sourcePixel) {
  // The pixel size comes from the source alone, so both images must share type and channel count.
  // The map must return a pixel inside the source, since nothing here checks it, and the two
  // buffers must be distinct.
  std::size_t const bytes = src.descriptor().typeSize() * static_cast<std::size_t>(src.channels());
  auto const* in = static_cast<unsigned char const*>(src.data());
  auto* out = static_cast<unsigned char*>(dst.data());
  for (int z = 0; z < dst.slices(); ++z)
    for (int y = 0; y < dst.height(); ++y)
      for (int x = 0; x < dst.width(); ++x) {
        Eigen::Vector3i s = sourcePixel(x, y, z);
        // Converting to size_t first keeps the index product from being computed in int, which
        // large volumes would overflow.
        std::size_t si = (std::size_t(s[2]) * src.height() + s[1]) * src.width() + s[0];
        std::size_t di = (std::size_t(z) * dst.height() + y) * dst.width() + x;
        std::memcpy(out + di * bytes, in + si * bytes, bytes);
      }
}

}  // namespace

std::unique_ptr<MemImage> createCropped(MemImage const& image, Eigen::Vector3i size, Eigen::Vector3i offset) {
  Eigen::Vector3i const full = image.descriptor().size();
  for (int a = 0; a < 3; ++a) {
    // The offset is resolved before the size because an open size depends on it: 100 pixels with
    // offset 30 and size -1 give 70.
    if (offset[a] == -1) offset[a] = 0;
    if (size[a] == -1) size[a] = full[a] - offset[a];
    if (offset[a] < 0 || size[a] < 1 || offset[a] + size[a] > full[a]) {
      Log::error("Lib.ImageProcessing", "Crop of {} x {} x {} at {} {} {} does not fit {}", size[0], size[1], size[2],
                 offset[0], offset[1], offset[2], image.descriptor().toString());
      return nullptr;
    }
  }
  auto out = makeLike(image, size);
  if (!out) return nullptr;
  remap(image, *out, [&](int x, int y, int z) { return Eigen::Vector3i(x + offset[0], y + offset[1], z + offset[2]); });
  return out;
}

std::unique_ptr<MemImage> createDownsampled(MemImage const& image, int fx, int fy, int fz, bool keepPartial,
                                            ReductionMode mode) {
  if (fx < 1 || fy < 1 || fz < 1) return nullptr;
  Eigen::Vector3i const f(fx, fy, fz);
  Eigen::Vector3i const full = image.descriptor().size();
  Eigen::Vector3i size;
  // With 5 pixels and factor 2, keepPartial gives 3 blocks and dropping gives 2. The lower bound
  // of 1 means an axis shorter than its factor still yields one, partial, block.
  for (int a = 0; a < 3; ++a) size[a] = std::max(1, keepPartial ? (full[a] + f[a] - 1) / f[a] : full[a] / f[a]);
  auto out = makeLike(image, size);
  if (!out) return nullptr;
  Eigen::Vector3d spacing = image.descriptor().spacing();
  for (int a = 0; a < 3; ++a) spacing[a] *= f[a];
  out->setSpacing(spacing, image.descriptor().isMetric());
  int const c = image.channels();
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x)
        for (int k = 0; k < c; ++k) {
          double sum = 0.0;
          int count = 0;
          for (int dz = 0; dz < fz; ++dz)
            for (int dy = 0; dy < fy; ++dy)
              for (int dx = 0; dx < fx; ++dx) {
                int sx = x * fx + dx, sy = y * fy + dy, sz = z * fz + dz;
                // Positions beyond the border are left out of both sum and count, so a partial
                // block is averaged over the pixels it really has.
                if (sx >= full[0] || sy >= full[1] || sz >= full[2]) continue;
                // The first position visited is the block's corner, which lies inside the image,
                // so Nearest returns exactly that pixel.
                if (mode == Nearest && count > 0) continue;
                sum += image.valueAt(sx, sy, sz, k);
                ++count;
              }
          out->setElementFromDouble(out->elementIndex(x, y, z, k), count ? sum / count : 0.0);
        }
  return out;
}

std::unique_ptr<MemImage> createRotated(MemImage const& image, int axis, double angleDegrees, int flipAxis) {
  double turns = angleDegrees / 90.0;
  if (axis != AxisZ || std::fabs(turns - std::round(turns)) > 1e-9 || flipAxis < -1 || flipAxis > 1) {
    Log::error("Lib.ImageProcessing", "Rotation by {} degrees about axis {} is not supported", angleDegrees, axis);
    return nullptr;
  }
  // The double modulo brings negative turns into 0 to 3: -90 degrees is -1 turn, and (-1 % 4 + 4)
  // % 4 gives 3.
  int const q = ((static_cast<int>(std::lround(turns)) % 4) + 4) % 4;
  int const w = image.width(), h = image.height();
  Eigen::Vector3i size(q % 2 ? h : w, q % 2 ? w : h, image.slices());
  auto out = makeLike(image, size);
  if (!out) return nullptr;
  // An odd number of quarter turns lets the output's x run along the source's y, so the two
  // in-plane spacings trade places like the dimensions did.
  if (q % 2) {
    Eigen::Vector3d s = image.descriptor().spacing();
    out->setSpacing(Eigen::Vector3d(s[1], s[0], s[2]), image.descriptor().isMetric());
  }
  remap(image, *out, [&](int x, int y, int z) {
    // The map runs from output to source, so the steps are undone in reverse: first the mirroring,
    // then the rotation.
    if (flipAxis == 0) x = size[0] - 1 - x;
    if (flipAxis == 1) y = size[1] - 1 - y;
    switch (q) {
      // For one quarter turn, output pixel (h - 1, 0), the top right, reads source (0, h - 1 - (h
      // - 1)) = (0, 0), the top left.
      case 1: return Eigen::Vector3i(y, h - 1 - x, z);
      case 2: return Eigen::Vector3i(w - 1 - x, h - 1 - y, z);
      case 3: return Eigen::Vector3i(w - 1 - y, x, z);
      default: return Eigen::Vector3i(x, y, z);
    }
  });
  return out;
}

bool computeFlipped(MemImage& image, int axis) {
  if (axis < 0 || axis > 2) return false;
  // Reading from a copy is necessary because the loop overwrites pixels that the other half of the
  // axis still has to read.
  auto copy = image.clone();
  Eigen::Vector3i const size = image.descriptor().size();
  remap(*copy, image, [&](int x, int y, int z) {
    Eigen::Vector3i p(x, y, z);
    p[axis] = size[axis] - 1 - p[axis];
    return p;
  });
  return true;
}

std::unique_ptr<MemImage> createFloat(MemImage const& image, int normalization) {
  if (normalization != 0 && normalization != 2) return nullptr;
  ImageDescriptor d = image.descriptor();
  d.setPixelType(PixelType::Float);
  auto out = TypedImage<float>::create(d);
  if (!out) return nullptr;
  float* p = out->pointer();
  std::size_t const n = image.elementCount();
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<float>(image.elementAsDouble(i));
  if (normalization == 2 && n > 0) {
    // The bright background of a projection becomes about 1: divide by the 99.5th percentile, which a few
    // noisy or hot pixels do not move.
    std::vector<float> sorted(p, p + n);
    // The index is truncated: 101 elements give 100 * 0.995 = 99.5, hence element 99.
    auto const k = static_cast<std::ptrdiff_t>(static_cast<double>(n - 1) * 0.995);
    // Only element k has to land in its sorted place, which is cheaper than a full sort. It works
    // on the copy, so the order of the output pixels is untouched.
    std::nth_element(sorted.begin(), sorted.begin() + k, sorted.end());
    float const scale = sorted[static_cast<std::size_t>(k)];
    // A percentile that is zero, negative or not finite cannot serve as a divisor; the numbers
    // then stay unscaled.
    if (scale > 0 && std::isfinite(scale))
      for (std::size_t i = 0; i < n; ++i) p[i] /= scale;
  }
  return out;
}

}  // namespace Tessarin::ImageProcessing
