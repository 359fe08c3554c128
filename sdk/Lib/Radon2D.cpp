/*
 * Computes sinograms by adding up bilinear samples along parallel lines, one angle and one signed
 * offset at a time. forward() validates the angle range, runs sinogram() on each frame and gives
 * the result a spacing and pose that make its world coordinates read as degrees and pixels. One
 * failed or cancelled frame discards the whole set.
 */
#include "Lib/Radon2D.h"

#include "Core/Log.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <cmath>
#include <vector>

namespace Tessarin {

int Radon2D::angleCount(float minAngle, float maxAngle, float stepAngle) {
  if (!std::isfinite(minAngle) || !std::isfinite(maxAngle) || !(stepAngle > 0) || !std::isfinite(stepAngle) ||
      maxAngle < minAngle)
    return 0;
  // The small slack keeps a last angle that lies on the grid up to rounding (0 to 180 by 0.1).
  double const n = std::floor((double(maxAngle) - minAngle) / stepAngle + 1e-4) + 1;
  // The upper limit is tested while n is still a double, so the cast cannot overflow. For 0 to 180
  // by 0.1 the float step lies slightly above 0.1 and the quotient is about 1799.99997; the slack
  // lifts it over 1800, which gives 1801 angles.
  return n > 1e7 ? 0 : static_cast<int>(n);
}

std::unique_ptr<TypedImage<float>> Radon2D::sinogram(MemImage const& image, float minAngle, int angles,
                                                     float stepAngle, std::function<bool()> const& cancelled) {
  if (image.channels() != 1 || image.slices() != 1 || angles < 1) return nullptr;
  int const W = image.width(), H = image.height();
  // Half the diagonal rounded up, so the offsets reach the corners at every angle: a 4 x 3 image
  // has diagonal 5, R = 3 and 7 rows.
  int const R = static_cast<int>(std::ceil(0.5 * std::hypot(double(W), double(H))));
  int const rows = 2 * R + 1;
  auto out = TypedImage<float>::create(Eigen::Vector3i(angles, rows, 1), 1);
  if (!out) return nullptr;
  std::vector<double> px(static_cast<size_t>(W) * H);
  for (size_t k = 0; k < px.size(); ++k) {
    double const v = image.elementAsDouble(k);
    // Non-finite pixels count as 0. A NaN would otherwise spoil each sample that touches it, even
    // with weight 0.
    px[k] = std::isfinite(v) ? v : 0.0;
  }
  auto at = [&](double x, double y) {
    // Bilinear, zero outside the image.
    double const fx = std::floor(x), fy = std::floor(y);
    // Floor rather than truncation keeps the weights right left of the image: x = -0.3 gives x0 =
    // -1 and ax = 0.7, so the edge pixel fades out over one pixel.
    int const x0 = int(fx), y0 = int(fy);
    double const ax = x - fx, ay = y - fy;
    auto p = [&](int xi, int yi) {
      return (xi < 0 || yi < 0 || xi >= W || yi >= H) ? 0.0 : px[static_cast<size_t>(yi) * W + xi];
    };
    return (1 - ay) * ((1 - ax) * p(x0, y0) + ax * p(x0 + 1, y0)) + ay * ((1 - ax) * p(x0, y0 + 1) + ax * p(x0 + 1, y0 + 1));
  };
  double const cx = (W - 1) * 0.5, cy = (H - 1) * 0.5;
  constexpr double h = 0.5;  // samples per pixel length: two
  // The line runs one pixel beyond R at both ends to take in that fade. R = 3 gives 16 samples.
  int const n = static_cast<int>(std::ceil(2 * (R + 1) / h));
  float* dst = out->pointer();
  constexpr int kAnglesPerCancelTest = 8;
  for (int j = 0; j < angles; ++j) {
    if (cancelled && j % kAnglesPerCancelTest == 0 && cancelled()) return nullptr;
    // Computed from j instead of adding up steps, so rounding errors do not build up over many
    // angles.
    double const t = (double(minAngle) + double(stepAngle) * j) * M_PI / 180.0;
    double const dx = std::cos(t), dy = std::sin(t);  // along the line
    double const nx = -dy, ny = dx;                   // normal
    for (int r = 0; r < rows; ++r) {
      double const rho = r - R;
      double const ox = cx + rho * nx, oy = cy + rho * ny;
      double sum = 0;
      for (int k = 0; k < n; ++k) {
        // Samples sit at the middle of their intervals: for R = 3 they run from -3.75 to 3.75.
        double const s = -(R + 1) + (k + 0.5) * h;
        sum += at(ox + s * dx, oy + s * dy);
      }
      dst[static_cast<size_t>(r) * angles + j] = static_cast<float>(sum * h);
    }
  }
  return out;
}

std::unique_ptr<SharedImageSet> Radon2D::forward(SharedImageSet const& images, float minAngle, float maxAngle,
                                                 float stepAngle) {
  // Preset to failure, so the early returns below need not set it; only a cancelled or a completed
  // run changes it.
  m_status = 2;
  int const angles = angleCount(minAngle, maxAngle, stepAngle);
  if (angles < 1) {
    Log::error("Lib.Radon2D", "Unusable angles {} to {} in steps of {} degrees", minAngle, maxAngle, stepAngle);
    return nullptr;
  }
  if (images.empty()) {
    Log::error("Lib.Radon2D", "No image to transform");
    return nullptr;
  }
  auto out = std::make_unique<SharedImageSet>();
  for (int i = 0; i < images.size(); ++i) {
    MemImage const* mem = images.mem(i);
    auto s = mem ? sinogram(*mem, minAngle, angles, stepAngle, m_cancelled) : nullptr;
    // sinogram() returns null both for an unusable frame and for a cancelled run, so the test is
    // asked again to tell them apart. It should keep answering true once it has done so.
    if (!s && m_cancelled && m_cancelled()) {
      m_status = 3;
      return nullptr;
    }
    if (!s) {
      Log::error("Lib.Radon2D", "Frame {} is not a readable single-channel 2-D image", i);
      return nullptr;
    }
    s->setSpacing(Eigen::Vector3d(stepAngle, 1.0, 1.0), false);
    auto shared = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(s)));
    // World x = angle, world y = offset: the pixel centres of column j and row r map to θ_j and r - R.
    Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
    // The pose places the middle of the sinogram: 181 columns from 0 by 1 degree give 0 + 0.5 *
    // 180 = 90. The offset axis needs no shift because 2R + 1 rows lie evenly around 0.
    toWorld(0, 3) = minAngle + 0.5 * (angles - 1) * double(stepAngle);
    shared->setMatrixToWorld(toWorld);
    out->add(std::move(shared));
  }
  m_status = 0;
  return out;
}

}  // namespace Tessarin
