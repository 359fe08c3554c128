#pragma once
// Circles in a 2-D image by the gradient Hough transform (OpenCV's HOUGH_GRADIENT; its ALT variant finds no
// circles of the few-pixel radii of beads): the first channel of slice 0 (inside the region of interest)
// is mapped to 8 bits over its own range, smoothed with a Gaussian of `blurSize` pixels (odd; 0 or 1 for
// none), and circles with radii in the given range are kept whose support (centre votes over half the
// circumference; a clean full edge scores about 1) reaches the detection threshold.
// `compute(edgeThreshold, minDistance)` prepares the image: edgeThreshold in (0, 1] scales the Canny upper
// threshold of the edge step (1 is 500 on the Sobel gradient of the 8-bit image), minDistance is the least
// distance between centres (0: twice the minimum radius, at least 1). `detections(threshold, insideOnly)` lists circles (column, row, radius) in whole pixels of
// the full image, the strongest first; insideOnly drops circles whose centre is less than the radius away
// from the image border. Tests: tests/calibration/BeadDetectionTest.
#include <Eigen/Core>

#include <vector>

namespace Tessarin {

class MemImage;

class CircleHoughTransform {
public:
  /// roi = (x, y, width, height); a zero width or height means the whole image.
  CircleHoughTransform(MemImage const* image, Eigen::Vector4i const& roi, Eigen::Vector2i const& radiusRange);
  ~CircleHoughTransform();
  CircleHoughTransform(CircleHoughTransform const&) = delete;
  CircleHoughTransform& operator=(CircleHoughTransform const&) = delete;

  int blurSize = 5;
  /// Maps the image to 8 bits over its range (true) or clamps values to 0..255 (false).
  bool normalize = true;

  /// False for an image without pixels, a region outside it or an empty radius range.
  bool compute(float edgeThreshold, float minDistance);
  std::vector<Eigen::Vector3i> detections(float threshold, bool insideOnly) const;

private:
  struct Prepared;
  MemImage const* m_image;
  Eigen::Vector4i m_roi;
  Eigen::Vector2i m_radii;
  Prepared* m_prepared = nullptr;
};

}  // namespace Tessarin
