/*
 * Finds dark beads in one frame by narrowing down candidates: basins give places, a background
 * estimate gives contrast, contours give a search box, and the circle fit gives the centre and
 * radius that are stored. The optional column scaling overwrites the float copy, so the later
 * steps see scaled values, whereas the ring contrast test reads the input image. Accepted circles
 * gather in a local list, so the final overlap test compares only points of this call and leaves
 * the caller's earlier points alone.
 */
#include "calibration/geometric/PointExtraction.h"

#include "Core/Log.h"
#include "Lib/FiducialExtraction.h"
#include "Lib/ImageProcessing.h"
#include "Lib/LevelSet.h"
#include "Lib/Mask.h"
#include "Lib/TypedImage.h"
#include "calibration/geometric/MarchingSquares.h"
#include "calibration/geometric/VisionImageFunctions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tessarin::CT::PointExtraction {

namespace {

constexpr double kPi = 3.141592653589793;

std::string num(double v) { return fmt::format("{:g}", v); }

}  // namespace

int extractPoints(MemImage const& image, std::vector<PointInfo>& points, double minDiameter, double maxDiameter,
                  double gradientThreshold, double isoThreshold, double pointContrast, bool useContrastImage,
                  bool contrastEnhancement, Mask const* mask) {
  int const W = image.width(), H = image.height();
  // The result is the length of points, including what the caller already had in it; an empty
  // image or a failed conversion leaves the list as it was.
  if (W < 1 || H < 1) return static_cast<int>(points.size());
  std::size_t const n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  std::unique_ptr<MemImage> floatImage = ImageProcessing::createFloat(image, 2);
  auto* F = floatImage ? floatImage->typed<float>() : nullptr;
  if (!F) return static_cast<int>(points.size());
  float* f = F->pointer();
  auto excluded = [&](int x, int y) { return mask && mask->maskValue({x, y, 0}, Eigen::Vector4f::Constant(-1.0f)) == 0; };

  if (contrastEnhancement) {
#pragma omp parallel for schedule(static)
    for (int x = 0; x < W; ++x) {
      std::vector<float> column;
      for (int y = 0; y < H; ++y) {
        float const v = f[static_cast<std::size_t>(y) * W + x];
        // Masked pixels and values above 0.99 stay out of the percentile but are still scaled
        // below.
        if (!excluded(x, y) && static_cast<double>(v) <= 0.99) column.push_back(v);
      }
      std::sort(column.begin(), column.end());
      // The index is below the size for any non-empty column: 8 values give index 6. A column with
      // no usable value gets the divisor 1 and is only capped.
      float const p = column.empty() ? 1.0f : column[static_cast<std::size_t>(0.75 * column.size())];
      for (int y = 0; y < H; ++y) {
        float& v = f[static_cast<std::size_t>(y) * W + x];
        if (p > 0) v /= p;
        if (v > 1) v = 1;
      }
    }
  }

  auto G = TypedImage<float>::create(Eigen::Vector3i(W, H, 1));
  Vision::computeGradientMagnitude(*F, *G, true);
  float* g = G->pointer();
#pragma omp parallel for schedule(static)
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) {
      float& v = g[static_cast<std::size_t>(y) * W + x];
      // Weak gradients are flattened before the watershed, which could otherwise take noise for
      // ridges; the negated comparison also clears NaN.
      if (!(v > gradientThreshold) || excluded(x, y)) v = 0;
    }

  auto L = Vision::LabelImage::create(Eigen::Vector3i(W, H, 1));
  int const basins = Vision::Watershed<float>(*G, *L);
  std::vector<int> area(static_cast<std::size_t>(std::max(basins, 0)) + 1, 0);
  std::uint32_t const* lab = L->pointer();
  for (std::size_t p = 0; p < n; ++p)
    if (lab[p] < area.size()) ++area[lab[p]];
  double const r = minDiameter * 0.5, R = maxDiameter * 0.5;
  // The areas are truncated: diameters 4 and 10 give 12 and 78 pixels, both limits included.
  int const minArea = static_cast<int>(r * (r * kPi));
  int const maxArea = static_cast<int>(R * (R * kPi));
  std::vector<Eigen::Vector2i> seeds;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      std::uint32_t const l = lab[static_cast<std::size_t>(y) * W + x];
      if (l < area.size() && area[l] >= minArea && area[l] <= maxArea) seeds.emplace_back(x, y);
    }

  std::vector<float> distance(n);
  LevelSet::fastMarching2D(distance.data(), W, H, seeds, 6.0);
  auto M = TypedImage<unsigned char>::create(Eigen::Vector3i(W, H, 1));
  for (std::size_t p = 0; p < n; ++p) M->pointer()[p] = distance[p] < 6.0f ? 1 : 0;

  auto B = TypedImage<float>::create(Eigen::Vector3i(W, H, 1));
  Vision::inpaintImage<float>(*F, *B, *M, 2);
  auto C = TypedImage<float>::create(Eigen::Vector3i(W, H, 1));
  // Beads are darker than the background, so only negative differences are kept and brighter
  // pixels become 0.
  for (std::size_t p = 0; p < n; ++p) C->pointer()[p] = std::min(f[p] - B->pointer()[p], 0.0f);
  Vision::normalizeImage(*C, *C);

  std::vector<MarchingSquares::Contour> contours;
  // Origin and spacing keep their defaults, so the contour points are in pixel coordinates.
  MarchingSquares::run<float>(C->pointer(), W, H, isoThreshold, contours);

  auto circleImage = TypedImage<unsigned short>::create(Eigen::Vector3i(W, H, 1));
  float const* source = useContrastImage ? C->pointer() : f;
  for (std::size_t p = 0; p < n; ++p)
    circleImage->pointer()[p] = static_cast<unsigned short>(std::clamp(source[p] * 65535.0f, 0.0f, 65535.0f));
  FiducialExtraction fiducials(*circleImage);
  fiducials.setContrastThreshold(0.1f);

  std::vector<PointInfo> found;
  for (auto const& contour : contours) {
    double minX = W - 1, minY = H - 1, maxX = 0, maxY = 0;
    for (auto const& p : contour) {
      minX = std::min(minX, p.x());
      minY = std::min(minY, p.y());
      maxX = std::max(maxX, p.x());
      maxY = std::max(maxY, p.y());
    }
    // A contour from 10.4 to 14.8 in x gives start 12 and a width of 6.4, the extent plus 2.
    Eigen::Vector2i const start(static_cast<int>(minX + (maxX - minX) * 0.5), static_cast<int>(minY + (maxY - minY) * 0.5));
    Eigen::Vector2d const size(maxX - minX + 2, maxY - minY + 2);
    Eigen::Vector2d centre;
    double radius = 1.0;
    if (!fiducials.findCircle(start, size, centre, radius)) continue;
    double const cx = centre.x(), cy = centre.y();
    // The centre must lie at least half a radius inside the image: with radius 4 and W = 100, cx
    // may run from 2 to 97.
    if (cx < radius * 0.5 || cx > (W - 1) - radius * 0.5 || cy < radius * 0.5 || cy > (H - 1) - radius * 0.5) {
      Log::log(Log::Warning, kCategory,
               "Discarding point close to image border (" + num(cx) + "," + num(cy) + "," + num(radius) + ")");
      continue;
    }
    if (pointContrast > 0) {
      double sum = 0;
      int count = 0;
      int const l0 = std::max(0, static_cast<int>(cx - radius)), l1 = std::min(W - 1, static_cast<int>(cx + radius + 0.5));
      int const k0 = std::max(0, static_cast<int>(cy - radius)), k1 = std::min(H - 1, static_cast<int>(cy + radius + 0.5));
      for (int k = k0; k < k1; ++k)
        for (int l = l0; l < l1; ++l)
          if ((l - cx) * (l - cx) + (k - cy) * (k - cy) < 0.9 * radius * radius) {
            // The mean covers the disc up to about 0.95 of the radius, which keeps the outermost
            // rim out of it.
            sum += image.elementAsDouble((static_cast<std::size_t>(k) * W + l) * image.channels());
            ++count;
          }
      bool bad = false;
      if (count > 0) {
        // With a mean of 1000 and pointContrast 0.2, one of the eight ring samples below 1200 is
        // enough to discard the point. Samples outside the image do not count against it.
        double const threshold = (1 + pointContrast) * (sum / count);
        for (int k = 0; k < 8 && !bad; ++k) {
          double const a = k * kPi / 4;
          int const px = static_cast<int>(cx + std::cos(a) * 1.5 * radius + 0.5);
          int const py = static_cast<int>(cy + std::sin(a) * 1.5 * radius + 0.5);
          if (px < 0 || py < 0 || px >= W || py >= H) continue;
          if (image.elementAsDouble((static_cast<std::size_t>(py) * W + px) * image.channels()) < threshold) bad = true;
        }
      }
      if (bad) {
        Log::log(Log::Warning, kCategory,
                 "Discarding point with bad border contrast (" + num(cx) + "," + num(cy) + "," + num(radius) +
                     "). If wrong, try to tune Point Contrast parameter");
        continue;
      }
    }
    if (radius < minDiameter * 0.5 || radius > maxDiameter * 0.5) continue;
    found.push_back({cx, cy, radius, -1});
  }

  std::vector<std::size_t> drop;
  for (std::size_t a = 0; a < found.size(); ++a)
    for (std::size_t b = a + 1; b < found.size(); ++b) {
      double const d = std::hypot(found[a].x - found[b].x, found[a].y - found[b].y);
      // Both points of a close pair go. Nothing is erased yet, so a point can rule out several
      // others and appear in drop more than once.
      if (d < found[a].radius || d < found[b].radius) {
        drop.push_back(a);
        drop.push_back(b);
        Log::log(Log::Warning, kCategory,
                 "Discarding points that are too close to each other: (" + num(found[a].x) + "," + num(found[a].y) +
                     "," + num(found[a].radius) + ") and (" + num(found[b].x) + "," + num(found[b].y) + "," +
                     num(found[b].radius) + ")");
      }
    }
  // A repeated index would erase an unrelated point, hence the unique step; erasing from the
  // highest index down keeps the remaining indices valid.
  std::sort(drop.begin(), drop.end());
  drop.erase(std::unique(drop.begin(), drop.end()), drop.end());
  for (auto it = drop.rbegin(); it != drop.rend(); ++it) found.erase(found.begin() + static_cast<std::ptrdiff_t>(*it));
  // Untracked until trackPoints numbers them: an id here would pass for a track.
  points.insert(points.end(), found.begin(), found.end());
  return static_cast<int>(points.size());
}

}  // namespace Tessarin::CT::PointExtraction
