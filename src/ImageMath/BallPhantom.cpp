/*
 * Fills images with a two-valued ball mask and builds the test phantom from it. makeBallPhantom
 * clones the volume set and hands each selected image's CPU copy to the untyped writeBallMask,
 * which picks the typed one by pixel type. That one works out the two stored values once, then
 * asks inside for each voxel, which measures the distance through coordinate or the linear form.
 * The mask is only read, so slices can be filled in parallel without locks.
 */
#include "ImageMath/BallPhantom.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace Tessarin::CT {

namespace {

struct Grid {
  Eigen::Vector3d half;  // D / 2
  Eigen::Vector3d spacing;
};

// q must be 0 to 2, as it indexes the axis vectors. For Image, size 4 and spacing 0.5 put index 0
// at 0.5 * (0 - 2 + 0.5) = -0.75 and index 3 at 0.75. An unknown type value is treated as World.
inline double coordinate(BallMask const& m, Grid const& g, Eigen::Vector3d const& index, int q) {
  switch (m.coordinates) {
    case CoordinateType::Image: return g.spacing[q] * (index[q] - g.half[q] + 0.5);
    case CoordinateType::Texture: return m.axisFactors[q] * (index[q] + 0.5);
    case CoordinateType::Pixel: return index[q];
    case CoordinateType::World:
    default: {
      Eigen::Vector4d e(g.spacing[0] * (index[0] - g.half[0] + 0.5), g.spacing[1] * (index[1] - g.half[1] + 0.5),
                        g.spacing[2] * (index[2] - g.half[2] + 0.5), 1.0);
      return m.matrix.row(q).dot(e);
    }
  }
}

inline bool inside(BallMask const& m, Grid const& g, int x, int y, int z) {
  int const n = m.components < 0 ? 0 : m.components;
  double sum = 0.0;
  if (n > 0) {
    Eigen::Vector3d const index(x, y, z);
    // The same v is compared with each centre component, so three components and a zero centre
    // give a distance of sqrt(3) * |v|, not |v|.
    if (m.linearForm) {
      Eigen::Vector4d const& f = *m.linearForm;
      double const v = f[0] * x + f[1] * y + f[2] * z + f[3];
      for (int q = 0; q < n; ++q) {
        double const c = q < 3 ? m.centre[q] : 0.0;
        sum += (v - c) * (v - c);
      }
    } else {
      for (int q = 0; q < n; ++q) {
        double const p = q < 3 ? coordinate(m, g, index, q) : 1.0;
        double const c = q < 3 ? m.centre[q] : 0.0;
        sum += (p - c) * (p - c);
      }
    }
  }
  return std::sqrt(sum) < m.radius;  // NaN distance or radius: outside
}

template <typename T>
T convert(double v) {
  if constexpr (std::is_same_v<T, half>) return static_cast<half>(static_cast<float>(v));
  else return saturateCast<T>(v);
}

}  // namespace

template <typename T>
void writeBallMask(TypedImage<T>& target, BallMask const& mask) {
  int const W = target.width(), H = target.height(), S = target.slices(), C = target.channels();
  if (W < 1 || H < 1 || S < 1 || C < 1) return;
  Grid const g{Eigen::Vector3d(0.5 * W, 0.5 * H, 0.5 * S), target.descriptor().spacing()};
  double const shift = target.shift(), scale = target.scale();
  // Shift 1024 and scale 1 store 1025 inside and 1024 outside.
  T const inValue = mask.raw ? T(1) : convert<T>((shift + 1.0) * scale);
  T const outValue = mask.raw ? T(0) : convert<T>((shift + 0.0) * scale);
  std::size_t const stride = static_cast<std::size_t>(C) * static_cast<std::size_t>(W * H);
  T* data = target.pointer();
#pragma omp parallel for schedule(static) if (S >= 9)
  for (int z = 0; z < S; ++z) {
    T* slice = data + static_cast<std::size_t>(z) * stride;
    std::size_t j = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        T const v = inside(mask, g, x, y, z) ? inValue : outValue;
        for (int k = 0; k < C; ++k) slice[j++] = v;
      }
  }
}

// The header only declares the template, so other sources can link only against the element types
// listed here.
template void writeBallMask(TypedImage<std::int8_t>&, BallMask const&);
template void writeBallMask(TypedImage<std::uint8_t>&, BallMask const&);
template void writeBallMask(TypedImage<std::int16_t>&, BallMask const&);
template void writeBallMask(TypedImage<std::uint16_t>&, BallMask const&);
template void writeBallMask(TypedImage<std::int32_t>&, BallMask const&);
template void writeBallMask(TypedImage<std::uint32_t>&, BallMask const&);
template void writeBallMask(TypedImage<float>&, BallMask const&);
template void writeBallMask(TypedImage<double>&, BallMask const&);
template void writeBallMask(TypedImage<half>&, BallMask const&);

void writeBallMask(MemImage& target, BallMask const& mask) {
  visitPixelType(target.type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    writeBallMask(*target.typed<T>(), mask);
  });
}

std::unique_ptr<SharedImageSet> makeBallPhantom(SharedImageSet const& volume) {
  if (volume.empty() || !volume.get(0)) return nullptr;
  Eigen::Vector3i const size = volume.get(0)->descriptor().size();
  BallMask mask;
  mask.coordinates = CoordinateType::Pixel;
  // Without a half-voxel offset a width of 8 puts the centre at index 4: on that axis indices 1 to
  // 7 are inside, and 0, at distance exactly 4, is not.
  mask.centre = 0.5 * size.cast<double>();
  mask.radius = kTestBallRadius;
  mask.raw = false;

  auto copy = volume.clone(SharedImageSet::CloneAll);
  if (!copy) return nullptr;
  for (SharedImage* image : copy->selectedImages(Selection::EmptyIsAll)) {
    MemImage* mem = image->mem();
    if (!mem) return nullptr;
    writeBallMask(*mem, mask);
    image->setDirtyMem();
  }
  return copy;
}

}  // namespace Tessarin::CT
