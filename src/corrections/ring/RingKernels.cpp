#include "corrections/ring/RingKernels.h"

#include "corrections/ring/ChauvenetOutlierRejection.h"

#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tessarin::CT::ring {

void filterRadial(ImageDescriptor const& grid, int m, TypedImage<float> const& P, TypedImage<float>& C,
                  TypedImage<float>& A, bool first, double t) {
  int const W = grid.width(), H = grid.height();
  if (m < 0 || W < 1 || H < 1) return;
  float const* p = P.pointer();
  float* c = C.pointer();
  float* r = A.pointer();
#pragma omp parallel for schedule(static)
  for (int a = 0; a < W; ++a) {
    int const opposite = (a + W / 2) % W;
    // Row q of the window of column a: rows past the rim repeat the last one; through the centre the window
    // continues on the opposite half-line, and a radius of H or more is clamped there too.
    auto at = [&](int q) {
      q = std::min(H - 1, q);
      return q >= 0 ? p[std::size_t(q) * W + a] : p[std::size_t(std::min(-q, H - 1)) * W + opposite];
    };
    // The window slides down the column by one row per step, so it is kept sorted: one removal and one
    // insertion per row instead of a selection over 2m + 1 values. The element of rank m is the same either
    // way; a column holding NaN (which has no order) takes the selection.
    bool hasNaN = false;
    for (int q = -m; q < H + m && !hasNaN; ++q) hasNaN = std::isnan(at(q));
    std::vector<float> window(std::size_t(2 * m + 1));
    for (int k = -m; k <= m; ++k) window[std::size_t(k + m)] = at(k);
    if (!hasNaN) std::sort(window.begin(), window.end());
    for (int j = 0; j < H; ++j) {
      float g;
      if (hasNaN) {
        for (int k = -m; k <= m; ++k) window[std::size_t(k + m)] = at(j + k);
        std::nth_element(window.begin(), window.begin() + m, window.end());
        g = window[std::size_t(m)];
      } else {
        if (j > 0) {
          float const out = at(j - 1 - m), in = at(j + m);
          window.erase(std::lower_bound(window.begin(), window.end(), out));
          window.insert(std::upper_bound(window.begin(), window.end(), in), in);
        }
        g = window[std::size_t(m)];
      }
      std::size_t const i = std::size_t(j) * W + a;
      if (first) r[i] = 0.f;
      float const v = p[i];
      float const diff = v - g;
      if (t > double(std::abs(diff))) {
        r[i] = diff + r[i];
        c[i] = g;
      } else {
        c[i] = v;
      }
    }
  }
}

namespace {

double keptMean(std::vector<float> const& window, std::function<double(float const&)> const& identity) {
  if (window.empty()) return 0.0;
  std::vector<float> kept = Math::chauvenetOutlierRejection<float>(window, identity);
  // Equal values can leave nothing within one rounded sigma: the plain mean then stands for them.
  std::vector<float> const& used = kept.empty() ? window : kept;
  double sum = 0.0;
  for (float v : used) sum += double(v);
  return sum / double(used.size());
}

}  // namespace

void filterAngular(ImageDescriptor const& grid, TypedImage<float>& A, TypedImage<float>& P,
                   TypedImage<float> const& C, int n) {
  int const W = grid.width(), H = grid.height();
  if (W < 1 || H < 1) return;
  n = std::clamp(n, 0, W);
  float* r = A.pointer();
  float* p = P.pointer();
  float const* c = C.pointer();
  std::function<double(float const&)> const identity = [](float const& v) { return double(v); };
#pragma omp parallel for schedule(static)
  for (int j = 0; j < H; ++j) {
    float* row = r + std::size_t(j) * W;
    std::vector<float> window(static_cast<std::size_t>(n));
    double e = 0.0;
    if (n == W) {
      window.assign(row, row + W);
      e = keptMean(window, identity);
    }
    for (int a = 0; a < W; ++a) {
      if (n < W) {
        for (int k = -(n / 2); k < n - n / 2; ++k) {
          int q = a + k;
          q = q < 0 ? q + W : q % W;
          window[std::size_t(k + n / 2)] = row[q];
        }
        e = keptMean(window, identity);
      }
      std::size_t const i = std::size_t(j) * W + a;
      p[i] = float(double(c[i] + row[a]) - e);
      row[a] = float(e);
    }
  }
}

namespace {

bool fits(MemImage const& volume, int z, MemImage const& slice) {
  return z >= 0 && z < volume.slices() && slice.width() == volume.width() && slice.height() == volume.height() &&
         slice.channels() == volume.channels() && slice.slices() == 1;
}

}  // namespace

bool copySlice(MemImage const& volume, int z, TypedImage<float>& slice) {
  if (!fits(volume, z, slice)) return false;
  double const scale = volume.scale(), shift = volume.shift();
  std::size_t const n = slice.elementCount();
  float* dst = slice.pointer();
  return visitPixelType(volume.type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    T const* src = static_cast<TypedImage<T> const&>(volume).pointer() + std::size_t(z) * n;
    for (std::size_t i = 0; i < n; ++i) dst[i] = float(static_cast<double>(src[i]) / scale - shift);
  });
}

bool subtractSlice(MemImage& volume, int z, TypedImage<float> const& slice) {
  if (!fits(volume, z, slice)) return false;
  double const scale = volume.scale(), shift = volume.shift();
  std::size_t const n = slice.elementCount();
  float const* ring = slice.pointer();
  return visitPixelType(volume.type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    T* v = static_cast<TypedImage<T>&>(volume).pointer() + std::size_t(z) * n;
    for (std::size_t i = 0; i < n; ++i) {
      double const out = (static_cast<double>(v[i]) / scale - shift) - double(ring[i]);
      v[i] = saturateCast<T>((out + shift) * scale);
    }
  });
}

}  // namespace Tessarin::CT::ring
