/*
 * Holds pixel routines on typed images: labelling of basins and components, filling of masked
 * runs, rescaling to 0..1, and gradient edges with subpixel positions. Results go into images the
 * caller has already sized; on a size mismatch a routine gives up without touching them, and only
 * the two labelling functions report this, through their return value. The edge routines form a
 * chain: computeGradientMagnitude writes magnitude and direction, and computeSubpixelEdgeLocation
 * reads both, thins the magnitude in place and writes positions. The other routines stand alone
 * and keep no state between calls.
 */
#include "calibration/geometric/VisionImageFunctions.h"

#include "Lib/ConnectivityAnalysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Tessarin::Vision {

// Grows labels outward from the pixels equal to the global minimum. Each remaining pixel starts a
// walk that never moves to a higher crossMin; the walk ends at a labelled pixel, whose label it
// takes, or runs dry and opens a new label. The return value is the highest label plus one, and 0
// means the sizes were unusable.
template <typename T>
int Watershed(TypedImage<T> const& image, LabelImage& labels) {
  int const W = image.width(), H = image.height();
  if (W < 1 || H < 1 || labels.width() != W || labels.height() != H) return 0;
  std::size_t const n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  T const* img = image.pointer();
  std::uint32_t* lab = labels.pointer();
  // Lowest value among a pixel and its left, right, upper and lower neighbours. The walk compares
  // these values instead of raw pixels to tell whether a step leads lower.
  std::vector<T> crossMin(n);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      std::size_t const p = static_cast<std::size_t>(y) * W + x;
      T m = img[p];
      if (x > 0) m = std::min(m, img[p - 1]);
      if (x + 1 < W) m = std::min(m, img[p + 1]);
      if (y > 0) m = std::min(m, img[p - W]);
      if (y + 1 < H) m = std::min(m, img[p + W]);
      crossMin[p] = m;
    }
  T const globalMin = *std::min_element(img, img + n);
  std::vector<unsigned char> minimum(n);
  for (std::size_t p = 0; p < n; ++p) minimum[p] = img[p] == globalMin ? 1 : 0;
  int const components = ConnectivityAnalysis::computeConnectedComponents<unsigned char>(
      minimum.data(), W, H, lab, 8, static_cast<unsigned char>(1));
  // The component pass leaves 0 on pixels outside the minima; they get the marker that the walks
  // below test for.
  for (std::size_t p = 0; p < n; ++p)
    if (lab[p] == 0) lab[p] = kUnlabelled;
  // New basins are numbered on from the component labels. The clamp keeps a negative result from
  // wrapping to a huge unsigned value.
  std::uint32_t counter = static_cast<std::uint32_t>(std::max(components, 0));

  // Marks only the pixels of the current walk and is cleared along its path afterwards, so a short
  // walk does not pay for resetting the whole image.
  std::vector<unsigned char> visited(n, 0);
  std::vector<std::size_t> path, stack;
  for (std::size_t s = 0; s < n; ++s) {
    if (lab[s] != kUnlabelled) continue;
    path.assign(1, s);
    stack.assign(1, s);
    visited[s] = 1;
    std::uint32_t label = kUnlabelled;
    while (label == kUnlabelled) {
      // Every pixel reachable at this level has been tried without meeting a label or a lower
      // level, so the whole path becomes a basin of its own.
      if (stack.empty()) {
        label = ++counter;
        break;
      }
      std::size_t const pos = stack.back();
      stack.pop_back();
      int const px = static_cast<int>(pos % W), py = static_cast<int>(pos / W);
      bool descended = false;
      while (true) {
        std::size_t nb = n;
        // n is one past the last pixel and stands for a neighbour outside the image, so the left
        // edge cannot wrap to the end of the previous row.
        std::size_t const candidates[4] = {px > 0 ? pos - 1 : n, px + 1 < W ? pos + 1 : n,
                                           py > 0 ? pos - W : n, py + 1 < H ? pos + W : n};
        for (std::size_t c : candidates) {
          if (c == n || visited[c]) continue;
          // With 5 at pos and neighbours 3 and 4, crossMin is 3 and only the 3 qualifies. If pos
          // is itself the lowest of its cross, any unvisited neighbour qualifies, which lets the
          // walk spread over a plateau.
          if (std::min(img[c], img[pos]) == crossMin[pos]) {
            nb = c;
            break;
          }
        }
        if (nb == n) break;
        if (lab[nb] != kUnlabelled) {
          label = lab[nb];
          break;
        }
        path.push_back(nb);
        visited[nb] = 1;
        // Pixels still on the stack belong to a higher level, so they are dropped and the search
        // goes on from the lower pixel alone. They stay in path and still receive the final label.
        if (crossMin[nb] < crossMin[pos]) {
          stack.clear();
          stack.push_back(nb);
          descended = true;
          break;
        }
        stack.push_back(nb);
      }
      (void)descended;
    }
    for (std::size_t p : path) {
      lab[p] = label;
      visited[p] = 0;
    }
  }
  return static_cast<int>(counter) + 1;
}

// The template body is visible only in this source file, so another pixel type needs its own
// instantiation here or callers will fail to link.
template int Watershed<unsigned char>(TypedImage<unsigned char> const&, LabelImage&);
template int Watershed<unsigned short>(TypedImage<unsigned short> const&, LabelImage&);
template int Watershed<float>(TypedImage<float> const&, LabelImage&);

// Dispatches on the pixel type. Returns -1 for a size mismatch or a type other than the three
// tried, with labels left as they were; the two unnamed integers have no effect.
int findConnectedComponents(MemImage const& image, LabelImage& labels, int, int) {
  int const W = image.width(), H = image.height();
  if (labels.width() != W || labels.height() != H) return -1;
  if (auto const* u8 = image.typed<unsigned char>())
    return ConnectivityAnalysis::computeConnectedComponents<unsigned char>(u8->pointer(), W, H, labels.pointer(), 8,
                                                                          1);
  if (auto const* u16 = image.typed<unsigned short>())
    return ConnectivityAnalysis::computeConnectedComponents<unsigned short>(u16->pointer(), W, H, labels.pointer(),
                                                                           8, 1);
  if (auto const* f = image.typed<float>())
    return ConnectivityAnalysis::computeConnectedComponents<float>(f->pointer(), W, H, labels.pointer(), 8, 1.0f);
  return -1;
}

namespace {

// Averages in double and drops the fraction for integer types, so 3 and 4 give 3, while float
// keeps 3.5.
template <typename T>
T pairMean(T a, T b) {
  double const m = (static_cast<double>(a) + static_cast<double>(b)) * 0.5;
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(std::trunc(m));
  else
    return static_cast<T>(m);
}

// One line of masked runs: values at stride `step` from `base`, `len` long. A run of a single pixel gets the
// mean of its two sides (weight 0.5) instead of 0/0.
template <typename T>
void inpaintLine(T const* in, unsigned char const* mask, std::size_t base, std::size_t step, int len, T* lowOut,
                 T* highOut, double* weightOut) {
  int g = 0;
  while (g < len) {
    if (!mask[base + g * step]) {
      ++g;
      continue;
    }
    int j = g;
    while (j < len && mask[base + j * step]) ++j;
    // The pixels of such a run keep the weight the caller preset, which inpaintImage reads as "no
    // estimate".
    if (j >= len) return;  // reaches the border: never closed
    bool const hasLow = g > 0;
    T low{};
    // Two pixels before the run are averaged when they exist, otherwise the single one at the
    // line's start. A run that begins at the start has no low side and is filled with the high
    // value throughout.
    if (g == 1)
      low = in[base];
    else if (g >= 2)
      low = pairMean(in[base + (g - 2) * step], in[base + (g - 1) * step]);
    T const high = j <= len - 2 ? pairMean(in[base + j * step], in[base + (j + 1) * step]) : in[base + j * step];
    for (int v = g; v < j; ++v) {
      std::size_t const p = base + v * step;
      lowOut[p] = hasLow ? low : high;
      highOut[p] = high;
      // The weight runs from 0 at the first masked pixel to 1 at the last: a run of three gets 0,
      // 0.5 and 1, so its ends take the low and high values exactly.
      weightOut[p] = j - g - 1 > 0 ? static_cast<double>(v - g) / static_cast<double>(j - g - 1) : 0.5;
    }
    g = j;
  }
}

}  // namespace

// Fills masked pixels by linear interpolation between the two sides of their run: along rows for
// mode 1, along columns for mode 2, and as the mean of both for mode 3. Any other mode leaves
// output equal to input.
template <typename T>
void inpaintImage(TypedImage<T> const& input, TypedImage<T>& output, TypedImage<unsigned char> const& mask,
                  int mode) {
  int const W = input.width(), H = input.height();
  if (output.width() != W || output.height() != H || mask.width() != W || mask.height() != H) return;
  std::size_t const n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  T const* in = input.pointer();
  std::vector<T> copy;
  // Output must hold the input's pixels before the fill, since only pixels with an estimate are
  // overwritten later. When both are the same object that is already so.
  if (&input == &output) {
    copy.assign(in, in + n);
    in = copy.data();
  } else {
    std::copy(in, in + n, output.pointer());
  }
  unsigned char const* m = mask.pointer();
  bool const rows = mode == 1 || mode == 3, columns = mode == 2 || mode == 3;
  std::vector<T> left(rows ? n : 0), right(rows ? n : 0), top(columns ? n : 0), bottom(columns ? n : 0);
  // Real weights lie in 0..1, so -1 marks a pixel without an estimate, whether it is unmasked or
  // in a run that reaches the far border.
  std::vector<double> wh(rows ? n : 0, -1.0), wv(columns ? n : 0, -1.0);
  // Only lines with a masked pixel are scanned: a frame's few beads touch few columns, and a column walk
  // crosses a cache line per pixel.
  std::vector<char> rowMasked(static_cast<std::size_t>(H), 0), columnMasked(static_cast<std::size_t>(W), 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (m[static_cast<std::size_t>(y) * W + x]) {
        rowMasked[static_cast<std::size_t>(y)] = 1;
        columnMasked[static_cast<std::size_t>(x)] = 1;
      }
  if (rows)
    for (int y = 0; y < H; ++y)
      if (rowMasked[static_cast<std::size_t>(y)])
        inpaintLine(in, m, static_cast<std::size_t>(y) * W, 1, W, left.data(), right.data(), wh.data());
  if (columns)
    for (int x = 0; x < W; ++x)
      if (columnMasked[static_cast<std::size_t>(x)])
        inpaintLine(in, m, static_cast<std::size_t>(x), static_cast<std::size_t>(W), H, top.data(), bottom.data(),
                    wv.data());
  T* out = output.pointer();
  auto store = [](double v) {
    if constexpr (std::is_integral_v<T>)
      return static_cast<T>(std::trunc(v));
    else
      return static_cast<T>(v);
  };
  // Mode 3 needs both estimates: a pixel whose row run or column run stays open keeps its input
  // value, even if the other direction could fill it.
  for (std::size_t p = 0; p < n; ++p) {
    double const h = rows ? wh[p] : -1.0, v = columns ? wv[p] : -1.0;
    if (mode == 1 && h >= 0)
      out[p] = store((1 - h) * static_cast<double>(left[p]) + h * static_cast<double>(right[p]));
    else if (mode == 2 && v >= 0)
      out[p] = store((1 - v) * static_cast<double>(top[p]) + v * static_cast<double>(bottom[p]));
    else if (mode == 3 && h >= 0 && v >= 0)
      out[p] = store(((1 - h) * static_cast<double>(left[p]) + h * static_cast<double>(right[p]) +
                      (1 - v) * static_cast<double>(top[p]) + v * static_cast<double>(bottom[p])) *
                     0.5);
  }
}

template void inpaintImage<unsigned char>(TypedImage<unsigned char> const&, TypedImage<unsigned char>&,
                                          TypedImage<unsigned char> const&, int);
template void inpaintImage<unsigned short>(TypedImage<unsigned short> const&, TypedImage<unsigned short>&,
                                           TypedImage<unsigned char> const&, int);
template void inpaintImage<float>(TypedImage<float> const&, TypedImage<float>&, TypedImage<unsigned char> const&,
                                  int);

// Maps the lowest value to 0 and the highest to 1; with a range of 10 to 30, 20 becomes 0.5.
// Output must be Float or Double, as an integer type could not hold the fractions.
void normalizeImage(MemImage const& input, MemImage& output) {
  if (input.width() != output.width() || input.height() != output.height() || input.slices() != output.slices() ||
      input.channels() != output.channels())
    return;
  if (output.type() != PixelType::Float && output.type() != PixelType::Double) return;
  std::size_t const n = static_cast<std::size_t>(input.width()) * static_cast<std::size_t>(input.height());
  if (n == 0) return;
  double lo = input.elementAsDouble(0), hi = lo;
  for (std::size_t i = 0; i < input.elementCount(); ++i) {
    double const v = input.elementAsDouble(i);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // A flat image would divide by zero or nearly so, and is written as 0 instead.
  if (std::abs(hi - lo) < 1e-12) {
    for (std::size_t i = 0; i < n; ++i) output.setElementFromDouble(i, 0.0);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) output.setElementFromDouble(i, (input.elementAsDouble(i) - lo) / (hi - lo));
}

// Convolves the interior with 3x3 kernels weighted 0.25, 0.5, 0.25 on each side. A ramp rising by
// 1 per pixel therefore gives a magnitude of 2, not 1. Direction is optional, and one of the wrong
// size is skipped silently.
void computeGradientMagnitude(MemImage const& image, TypedImage<float>& magnitude, bool normalize,
                              TypedImage<float>* direction) {
  int const W = image.width(), H = image.height();
  if (W != magnitude.width() || H != magnitude.height() || image.slices() != magnitude.slices() ||
      image.channels() != magnitude.channels())
    return;
  std::size_t const n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  float* mag = magnitude.pointer();
  // Clearing first gives the one-pixel border, which the kernels cannot cover, a defined 0. It
  // also means magnitude must not share its pixels with image, or the input would be wiped before
  // it is read.
  std::fill(mag, mag + n, 0.0f);
  float* dir = direction && direction->width() == W && direction->height() == H ? direction->pointer() : nullptr;
  if (dir) std::fill(dir, dir + n, 0.0f);
  if (W < 3 || H < 3) return;
  int const channels = image.channels();
  // Float frames (the extraction's) are read directly; other types through the generic element read.
  float const* direct = channels == 1 && image.type() == PixelType::Float ? image.typed<float>()->pointer() : nullptr;
  auto at = [&](int x, int y) {
    std::size_t const i = static_cast<std::size_t>(y) * W + x;
    return direct ? direct[i] : static_cast<float>(image.elementAsDouble(i * channels));
  };
#pragma omp parallel for schedule(static)
  // Rows can run in parallel because an iteration writes only to its own row and reads only the
  // source image.
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      float const gy = -0.25f * at(x - 1, y - 1) - 0.5f * at(x, y - 1) - 0.25f * at(x + 1, y - 1) +
                       0.25f * at(x - 1, y + 1) + 0.5f * at(x, y + 1) + 0.25f * at(x + 1, y + 1);
      float const gx = -0.25f * at(x - 1, y - 1) - 0.5f * at(x - 1, y) - 0.25f * at(x - 1, y + 1) +
                       0.25f * at(x + 1, y - 1) + 0.5f * at(x + 1, y) + 0.25f * at(x + 1, y + 1);
      std::size_t const p = static_cast<std::size_t>(y) * W + x;
      mag[p] = std::sqrt(gx * gx + gy * gy);
      // The angle is in radians and points towards rising values, with y growing down the rows;
      // the subpixel step samples along it.
      if (dir) dir[p] = std::atan2(gy, gx);
    }
  if (!normalize) return;
  // Only interior pixels set the range, so the zero border cannot pull the minimum down. With lo 2
  // and hi 10, a magnitude of 4 becomes 0.25.
  float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      lo = std::min(lo, mag[static_cast<std::size_t>(y) * W + x]);
      hi = std::max(hi, mag[static_cast<std::size_t>(y) * W + x]);
    }
  float const range = hi - lo;
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      float& m = mag[static_cast<std::size_t>(y) * W + x];
      m = range > 0 ? (m - lo) / range : 0.0f;
    }
}

// Keeps a pixel only if its magnitude exceeds the samples on both sides along the gradient, then
// places the edge at the peak of a parabola through the three values. Channels 0 and 1 of location
// receive x and y, and -1 in both means no edge.
void computeSubpixelEdgeLocation(TypedImage<float>& magnitude, TypedImage<float> const& direction,
                                 TypedImage<float>& location) {
  int const W = magnitude.width(), H = magnitude.height();
  if (direction.width() != W || direction.height() != H || location.width() != W || location.height() != H ||
      location.channels() != 2)
    return;
  location.fill(-1.0f);
  if (W < 5 || H < 5) return;
  float* mag = magnitude.pointer();
  auto bilinear = [&](double x, double y) {
    int const x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    double const fx = x - x0, fy = y - y0;
    auto v = [&](int xx, int yy) {
      xx = std::clamp(xx, 0, W - 1);
      yy = std::clamp(yy, 0, H - 1);
      return static_cast<double>(mag[static_cast<std::size_t>(yy) * W + xx]);
    };
    return (1 - fy) * ((1 - fx) * v(x0, y0) + fx * v(x0 + 1, y0)) + fy * ((1 - fx) * v(x0, y0 + 1) + fx * v(x0 + 1, y0 + 1));
  };
  // Distance to each side sample in pixels. Its square, 1.44, and 1.2 itself are written out in
  // the fit below, so all three must change together.
  constexpr double d = 1.2;
  // Samples reach 1.2 pixels out and bilinear reads one pixel beyond the floor, so indices extend
  // at most two from the centre. This margin keeps them inside the image; magnitude in the margin
  // is not thinned.
  for (int y = 2; y <= H - 3; ++y)
    for (int x = 2; x <= W - 3; ++x) {
      std::size_t const p = static_cast<std::size_t>(y) * W + x;
      double const f = mag[p];
      double const theta = direction.pointer()[p];
      double const c = std::cos(theta), s = std::sin(theta);
      double const r = bilinear(x - d * c, y - d * s);
      double const t = bilinear(x + d * c, y + d * s);
      // The strict test also keeps the fit valid: a is then below zero, so the division is defined
      // and the vertex is a maximum.
      if (f > r && f > t) {
        double const a = ((r + t) * 0.5 - f) / 1.44;
        double const b = ((t - f) - 1.44 * a) / 1.2;
        // With f 10, r 4 and t 8, a is about -2.78 and b about 1.67, giving an offset of 0.3
        // pixels towards the larger sample t. The offset stays within 0.6 pixels either way.
        double const offset = -b / (2 * a);
        location.at(x, y, 0, 0) = static_cast<float>(x + offset * c);
        location.at(x, y, 0, 1) = static_cast<float>(y + offset * s);
      } else {
        mag[p] = 0.0f;
      }
    }
}

}  // namespace Tessarin::Vision
