/*
 * Takes the value range of the image once in the constructor, then locates the circle in
 * findCircle, which reads pixels only through the interpolating lookup in sample. Each of three
 * rounds casts rays from the current centre, keeps at most one edge point per ray, fits a circle,
 * drops points that deviate too far and fits again. The fitted centre starts the next round. The
 * outputs are written only after the last round, so a false return leaves them as they were.
 */
#include "Lib/FiducialExtraction.h"

#include "Lib/Geometry/ShapeFits.h"
#include "Lib/MemImage.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Tessarin {

FiducialExtraction::FiducialExtraction(MemImage const& image) : m_image(image) {
  double lo = 0, hi = 0;
  bool first = true;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      double const v = image.valueAt(x, y);
      if (first || v < lo) lo = v;
      if (first || v > hi) hi = v;
      first = false;
    }
  // A constant image would give a range of 0 and let flat profiles pass the contrast test; 1.0
  // keeps that limit above zero for a positive threshold.
  m_range = hi > lo ? hi - lo : 1.0;
}

double FiducialExtraction::sample(double x, double y) const {
  int const W = m_image.width(), H = m_image.height();
  // Positions outside the image take the border value, so a ray that leaves the image runs flat
  // there and adds no slope.
  x = std::clamp(x, 0.0, W - 1.0);
  y = std::clamp(y, 0.0, H - 1.0);
  int const x0 = std::min(static_cast<int>(x), W - 1), y0 = std::min(static_cast<int>(y), H - 1);
  int const x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
  double const fx = x - x0, fy = y - y0;
  double const top = (1 - fx) * m_image.valueAt(x0, y0) + fx * m_image.valueAt(x1, y0);
  double const bottom = (1 - fx) * m_image.valueAt(x0, y1) + fx * m_image.valueAt(x1, y1);
  return (1 - fy) * top + fy * bottom;
}

bool FiducialExtraction::findCircle(Eigen::Vector2i const& centre, Eigen::Vector2d const& size,
                                    Eigen::Vector2d& circleCentre, double& radius) const {
  if (m_image.width() < 3 || m_image.height() < 3) return false;
  constexpr int kRays = 128;
  // Slopes over ±1 px: the profile is sampled every 0.25 px, and a narrower difference follows the noise.
  constexpr int kHalf = 4;
  constexpr double kStep = 0.25;
  // In pixels: a 20 x 16 search area gives 12, hence 50 samples per ray, the last at 12.25.
  double const reach = 0.5 * std::max(size.x(), size.y()) + 2.0;
  Eigen::Vector2d c = centre.cast<double>();
  double r = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<Eigen::Vector2d> edges;
    int const samples = static_cast<int>(reach / kStep) + 2;
    std::vector<double> profile(static_cast<std::size_t>(samples));
    for (int k = 0; k < kRays; ++k) {
      double const a = 2.0 * 3.141592653589793 * k / kRays;
      Eigen::Vector2d const dir(std::cos(a), std::sin(a));
      double lo = 1e300, hi = -1e300;
      for (int s = 0; s < samples; ++s) {
        Eigen::Vector2d const p = c + dir * (s * kStep);
        profile[static_cast<std::size_t>(s)] = sample(p.x(), p.y());
        lo = std::min(lo, profile[static_cast<std::size_t>(s)]);
        hi = std::max(hi, profile[static_cast<std::size_t>(s)]);
      }
      if (hi - lo < m_threshold * m_range) continue;
      int best = -1;
      double bestSlope = 0;
      // Only rising slopes count, from dark to bright going outwards; a ray without one leaves
      // best at -1 and is skipped below.
      for (int s = kHalf; s + kHalf < samples; ++s) {
        double const slope = profile[static_cast<std::size_t>(s + kHalf)] - profile[static_cast<std::size_t>(s - kHalf)];
        if (slope > bestSlope) {
          bestSlope = slope;
          best = s;
        }
      }
      // The parabola also needs the slopes at best - 1 and best + 1, whose samples must lie inside
      // the profile.
      if (best < kHalf + 1 || best + kHalf + 1 >= samples) continue;
      auto slopeAt = [&](int s) {
        return profile[static_cast<std::size_t>(s + kHalf)] - profile[static_cast<std::size_t>(s - kHalf)];
      };
      double const l = slopeAt(best - 1), m = slopeAt(best), h = slopeAt(best + 1);
      double const denom = l - 2 * m + h;
      // Vertex of the parabola through three slopes: 2, 4, 3 give denom -3 and offset 1/6 of a
      // sample, about 0.04 px outwards.
      double const offset = denom < 0 ? std::clamp(0.5 * (l - h) / denom, -0.5, 0.5) : 0.0;
      edges.push_back(c + dir * ((best + offset) * kStep));
    }
    if (edges.size() < 8) return false;
    Eigen::Vector2d fc = c;
    double fr = r > 0 ? r : 1.0;
    if (Geometry::fitCircle(edges, fc, fr) != 0) return false;
    // Drop edges of neighbouring beads or noise, then refit.
    std::vector<double> dev(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) dev[i] = std::abs((edges[i] - fc).norm() - fr);
    // nth_element reorders its input, while dev must stay aligned with edges, so the median is
    // taken from a copy.
    std::vector<double> sorted = dev;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    // A median deviation of 0.1 px gives a limit of 0.8 px; the added 0.5 keeps good points when
    // the median is almost zero.
    double const limit = 3.0 * sorted[sorted.size() / 2] + 0.5;
    std::vector<Eigen::Vector2d> kept;
    for (std::size_t i = 0; i < edges.size(); ++i)
      if (dev[i] <= limit) kept.push_back(edges[i]);
    if (kept.size() < 8 || Geometry::fitCircle(kept, fc, fr) != 0) return false;
    // The negated comparison also rejects a NaN radius. Drift is measured from the caller's
    // centre, so the rounds cannot wander off step by step.
    if (!(fr < reach) || (fc - centre.cast<double>()).norm() > reach) return false;
    c = fc;
    r = fr;
  }
  circleCentre = c;
  radius = r;
  return true;
}

}  // namespace Tessarin
