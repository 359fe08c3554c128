/*
 * Fills a buffer with capped distances to the nearest seed, using OpenCV's exact Euclidean
 * distance transform instead of a marching loop.
 */
#include "Lib/LevelSet.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace Tessarin::LevelSet {

void fastMarching2D(float* buffer, int width, int height, std::vector<Eigen::Vector2i> const& seeds,
                    double maxValue) {
  if (width < 1 || height < 1) return;
  std::size_t const n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // The transform measures the distance to the nearest zero pixel, so seeds are 0 and the rest 1.
  cv::Mat notSeed(height, width, CV_8U, cv::Scalar(1));
  bool any = false;
  for (auto const& s : seeds) {
    if (s.x() < 0 || s.y() < 0 || s.x() >= width || s.y() >= height) continue;
    notSeed.at<unsigned char>(s.y(), s.x()) = 0;
    any = true;
  }
  // Seeds outside the grid do not count; without a zero pixel the transform would have nothing to
  // measure to.
  if (!any) {
    std::fill(buffer, buffer + n, static_cast<float>(maxValue));
    return;
  }
  cv::Mat distance;
  cv::distanceTransform(notSeed, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
  auto const* d = reinterpret_cast<float const*>(distance.data);
  for (std::size_t i = 0; i < n; ++i) buffer[i] = std::min(d[i], static_cast<float>(maxValue));
}

}  // namespace Tessarin::LevelSet
