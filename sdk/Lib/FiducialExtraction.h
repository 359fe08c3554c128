#pragma once
// Sub-pixel circle of a dark round fiducial on a bright background: edge points along rays from a start
// position (the steepest rise of each ray profile, refined by a parabola), a least-squares circle through
// them, then a second round of rays from the fitted centre with outliers dropped.
// Tests: tests/sdk/Lib/FiducialExtractionTest.cpp.
#include <Eigen/Core>

namespace Tessarin {

class MemImage;

class FiducialExtraction {
public:
  /// The image (first channel of the first slice) must outlive the extractor.
  explicit FiducialExtraction(MemImage const& image);

  /// Smallest contrast of a ray profile (max - min), relative to the image's value range, for its edge to count.
  void setContrastThreshold(float value) { m_threshold = value; }
  float contrastThreshold() const { return m_threshold; }

  /// Searches within size (width, height) around centre. radius is in-out (the start value is unused).
  /// False when too few edges are found or no circle fits inside the search area.
  bool findCircle(Eigen::Vector2i const& centre, Eigen::Vector2d const& size, Eigen::Vector2d& circleCentre,
                  double& radius) const;

private:
  double sample(double x, double y) const;

  MemImage const& m_image;
  float m_threshold = 0.1f;
  double m_range = 1;
};

}  // namespace Tessarin
