#include "Lib/CircleHoughTransform.h"

#include "Lib/OpenCvBridge.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Tessarin {

struct CircleHoughTransform::Prepared {
  cv::Mat image;  // 8-bit, smoothed, the region of interest
  double edge = 0;
  double minDistance = 1;
};

CircleHoughTransform::CircleHoughTransform(MemImage const* image, Eigen::Vector4i const& roi,
                                           Eigen::Vector2i const& radiusRange)
    : m_image(image), m_roi(roi), m_radii(radiusRange) {}

CircleHoughTransform::~CircleHoughTransform() { delete m_prepared; }

bool CircleHoughTransform::compute(float edgeThreshold, float minDistance) {
  delete m_prepared;
  m_prepared = nullptr;
  if (!m_image || m_image->width() <= 0 || m_image->height() <= 0 || m_radii[0] < 0 || m_radii[1] < m_radii[0] ||
      !(edgeThreshold > 0))
    return false;
  cv::Rect full(0, 0, m_image->width(), m_image->height());
  cv::Rect roi = m_roi[2] > 0 && m_roi[3] > 0 ? cv::Rect(m_roi[0], m_roi[1], m_roi[2], m_roi[3]) : full;
  roi &= full;
  if (roi.width <= 0 || roi.height <= 0) return false;
  cv::Mat values = detail::sliceToMat(*m_image, 0, 0, CV_64F)(roi);
  cv::Mat bytes;
  if (normalize) cv::normalize(values, bytes, 0, 255, cv::NORM_MINMAX, CV_8U);
  else values.convertTo(bytes, CV_8U);
  if (blurSize > 1) {
    int k = blurSize | 1;
    cv::GaussianBlur(bytes, bytes, cv::Size(k, k), 0);
  }
  // OpenCV's accumulator cells are centred on half-integers; the content moved back by half a pixel puts
  // the cell centres on whole pixels of the image (added back in detections).
  cv::Mat const half = (cv::Mat_<double>(2, 3) << 1, 0, -0.5, 0, 1, -0.5);
  cv::warpAffine(bytes, bytes, half, bytes.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  m_prepared = new Prepared{bytes, 500.0 * std::min(1.0f, edgeThreshold),
                            minDistance > 0 ? double(minDistance) : std::max(1.0, 2.0 * m_radii[0])};
  // Keep the region's offset for the results.
  m_roi = Eigen::Vector4i(roi.x, roi.y, roi.width, roi.height);
  return true;
}

std::vector<Eigen::Vector3i> CircleHoughTransform::detections(float threshold, bool insideOnly) const {
  std::vector<Eigen::Vector3i> out;
  if (!m_prepared) return out;
  // Support of a circle: its centre votes over half its circumference (a clean full edge scores about 1).
  // Every circle that passes has at least threshold pi minRadius votes, which OpenCV may drop early.
  double const minRadius = std::max(1, m_radii[0]);
  double const votes = std::max(1.0, std::floor(double(threshold) * std::numbers::pi * minRadius));
  std::vector<cv::Vec4f> circles;
  cv::HoughCircles(m_prepared->image, circles, cv::HOUGH_GRADIENT, 1.0, m_prepared->minDistance, m_prepared->edge,
                   votes, m_radii[0], m_radii[1]);
  for (cv::Vec4f const& c : circles) {
    if (!(c[2] > 0) || c[3] < double(threshold) * std::numbers::pi * c[2]) continue;
    Eigen::Vector3i p(int(std::lround(c[0] + 0.5)) + m_roi[0], int(std::lround(c[1] + 0.5)) + m_roi[1],
                      int(std::lround(c[2])));
    if (p[2] < m_radii[0] || p[2] > m_radii[1]) continue;
    if (insideOnly && (p[0] < p[2] || p[1] < p[2] || p[0] + p[2] >= m_image->width() || p[1] + p[2] >= m_image->height()))
      continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace Tessarin
