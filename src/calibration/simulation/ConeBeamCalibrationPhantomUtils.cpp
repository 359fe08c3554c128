/*
 * Draws bead markers as soft-edged balls into a newly created volume. The Image overload passes
 * its descriptor on, the descriptor overload picks the voxel type, and the template does the
 * drawing. For each marker it visits a box of voxels around the centre, weighs each voxel by its
 * distance and lets add() store the share. Callers must expect null from an empty list, a failed
 * creation or an unsupported pixel type.
 */
#include "calibration/simulation/ConeBeamCalibrationPhantomUtils.h"

#include "Core/Log.h"
#include "Lib/Image.h"
#include "Lib/MemImage.h"
#include "Lib/PixelType.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace Tessarin::CT::ConeBeamCalibrationPhantomUtils {

namespace {

constexpr char const* kCategory = "CT.Calibration.PhantomUtils";

// Integer voxels take the contribution truncated toward zero and saturate: overlapping beads never wrap.
template <typename T>
void add(T& voxel, double contribution) {
  if constexpr (std::is_floating_point_v<T>) {
    voxel = static_cast<T>(voxel + static_cast<T>(contribution));
  } else {
    // The sum is formed in double and clamped before the cast: an unsigned 16-bit voxel of 65000
    // plus 4049 gives 69049 and is stored as 65535.
    double const sum = static_cast<double>(voxel) + std::trunc(contribution);
    voxel = static_cast<T>(std::clamp(sum, pixelMin<T>(), pixelMax<T>()));
  }
}

}  // namespace

ImageDescriptor const& descriptor(Image const& image) { return image.descriptor(); }

template <typename T>
std::unique_ptr<TypedImage<T>> createPhantomVolume(std::vector<Marker> const& markers, ImageDescriptor const& templ) {
  if (markers.empty()) {
    Log::log(Log::Error, kCategory, "Empty marker list. Phantom creation aborted.");
    return nullptr;
  }
  ImageDescriptor d = templ;
  d.setPixelType(pixelTypeOf<T>());
  auto image = TypedImage<T>::create(d);
  if (!image) return nullptr;
  int const W = d.width(), H = d.height(), D = d.slices(), C = d.channels();
  if (C < 1) return image;
  Eigen::Vector3d const s = d.spacing();
  T* voxels = image->pointer();
  for (Marker const& m : markers) {
    Eigen::Vector3d const& p = m.position;
    double const r = m.radius, l = 1.2 * r;
    double const v = (d.shift() + m.value) * d.scale();
    int n[3];
    bool skip = false;
    for (int a = 0; a < 3; ++a) {
      // Half width of the box in voxels: a 2.5 mm bead ends at l = 3 mm, which is 6 voxels of 0.5
      // mm. The loops reach one further, -7..7, because the centre index below is truncated.
      n[a] = static_cast<int>(std::ceil(l / s[a]));
      if (n[a] + 1 < -n[a] - 1) skip = true;  // negative radius or spacing
    }
    if (skip) continue;
    // Inverse of the voxel centre s * (x - W / 2 + 0.5) used below. For W = 100 and p = 0 it gives
    // 49.5, cut to 49. The cut only shifts the box, since distances are measured from p itself.
    int const cx = static_cast<int>(p.x() / s.x() - 0.5 + W * 0.5);
    int const cy = static_cast<int>(p.y() / s.y() - 0.5 + H * 0.5);
    int const cz = static_cast<int>(p.z() / s.z() - 0.5 + D * 0.5);
    for (int dz = -n[2] - 1; dz <= n[2] + 1; ++dz) {
      int const z = cz + dz;
      if (z < 0 || z >= D) continue;
      double const az = s.z() * (z - D * 0.5 + 0.5) - p.z();
      for (int dy = -n[1] - 1; dy <= n[1] + 1; ++dy) {
        int const y = cy + dy;
        if (y < 0 || y >= H) continue;
        double const ay = s.y() * (y - H * 0.5 + 0.5) - p.y();
        for (int dx = -n[0] - 1; dx <= n[0] + 1; ++dx) {
          int const x = cx + dx;
          if (x < 0 || x >= W) continue;
          double const ax = s.x() * (x - W * 0.5 + 0.5) - p.x();
          double const dist = std::sqrt(az * az + ax * ax + ay * ay);
          // Linear ramp from 1 at r to 0 at l: for r = 2.5 and l = 3 a distance of 2.75 gives
          // -0.25 / -0.5 = 0.5. Nearer the centre it exceeds 1 and is clamped.
          double const q = (dist - l) / (r - l);
          // A ratio that is not a number (radius 0 at the centre) counts as full weight.
          double const w = std::isnan(q) ? 1.0 : std::clamp(q, 0.0, 1.0);
          if (w == 0.0) continue;
          // The cast comes first so that the index is computed in size_t; int products could
          // overflow in a large volume. Only the first channel is drawn.
          add(voxels[((static_cast<std::size_t>(z) * H + y) * W + x) * C], v * w);
        }
      }
    }
  }
  return image;
}

std::unique_ptr<MemImage> createPhantomVolume(std::vector<Marker> const& markers, Image const& templateImage) {
  return createPhantomVolume(markers, templateImage.descriptor());
}

std::unique_ptr<MemImage> createPhantomVolume(std::vector<Marker> const& markers, ImageDescriptor const& templateImage) {
  switch (templateImage.pixelType()) {
    // The explicit type selects the template; without it the call would resolve to this same
    // function and recurse.
    case PixelType::Byte: return createPhantomVolume<signed char>(markers, templateImage);
    case PixelType::UByte: return createPhantomVolume<unsigned char>(markers, templateImage);
    case PixelType::Short: return createPhantomVolume<short>(markers, templateImage);
    case PixelType::UShort: return createPhantomVolume<unsigned short>(markers, templateImage);
    case PixelType::Int: return createPhantomVolume<int>(markers, templateImage);
    case PixelType::UInt: return createPhantomVolume<unsigned int>(markers, templateImage);
    case PixelType::Float:
    case PixelType::HalfFloat: return createPhantomVolume<float>(markers, templateImage);
    case PixelType::Double: return createPhantomVolume<double>(markers, templateImage);
  }
  Log::log(Log::Error, kCategory, "Unsupported pixel type of the phantom template. Phantom creation aborted.");
  return nullptr;
}

// The template body is visible in this file only, so these instantiations supply the code other
// files link to. T is deduced from the return type.
template std::unique_ptr<TypedImage<signed char>> createPhantomVolume(std::vector<Marker> const&, ImageDescriptor const&);
template std::unique_ptr<TypedImage<unsigned char>> createPhantomVolume(std::vector<Marker> const&, ImageDescriptor const&);
template std::unique_ptr<TypedImage<short>> createPhantomVolume(std::vector<Marker> const&, ImageDescriptor const&);
template std::unique_ptr<TypedImage<unsigned short>> createPhantomVolume(std::vector<Marker> const&, ImageDescriptor const&);
template std::unique_ptr<TypedImage<int>> createPhantomVolume(std::vector<Marker> const&, ImageDescriptor const&);
template std::unique_ptr<TypedImage<unsigned int>> createPhantomVolume(std::vector<Marker> const&, ImageDescriptor const&);
template std::unique_ptr<TypedImage<float>> createPhantomVolume(std::vector<Marker> const&, ImageDescriptor const&);
template std::unique_ptr<TypedImage<double>> createPhantomVolume(std::vector<Marker> const&, ImageDescriptor const&);

}  // namespace Tessarin::CT::ConeBeamCalibrationPhantomUtils
