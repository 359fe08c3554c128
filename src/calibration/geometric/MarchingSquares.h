#pragma once
// Iso-contours of a float image as polylines. Each 2x2 cell gets one or two straight segments between the
// linearly interpolated iso crossings of its edges (saddles split by the corner mean), linked to the segments of
// the neighbouring cells that share a crossed edge; walking the links from the lowest remaining cell joins them
// into closed contours (first point repeated at the end) or open ones running from border to border.
// A value equal to the iso value counts as below.
// Tests: tests/calibration/MarchingSquaresTest.cpp.
#include <Eigen/Core>

#include <cstdint>
#include <map>
#include <vector>

namespace Tessarin {

class MarchingSquares {
public:
  using Contour = std::vector<Eigen::Vector2d>;

  struct EdgeSegment {
    int cell = 0;
    std::vector<int> neighbors;
    std::uint8_t startEdge = 0;
    std::uint8_t endEdge = 0;
    Eigen::Vector2d start = Eigen::Vector2d::Zero();
    Eigen::Vector2d end = Eigen::Vector2d::Zero();
  };
  using Cells = std::map<int, std::vector<EdgeSegment>>;

  /// (startEdge, endEdge) per case; -1 for the empty, full and saddle cases.
  static int const edgeTable[16][2];

  /// Appends the contours of data (width x height, row-major) at isoValue; positions are origin + (x, y)·spacing.
  template <typename T>
  static void run(T const* data, int width, int height, double isoValue, std::vector<Contour>& contours,
                  Eigen::Vector2d const& origin = Eigen::Vector2d::Zero(),
                  Eigen::Vector2d const& spacing = Eigen::Vector2d::Ones());

  /// direction 0 links to the left cell, 1 to the upper one; the link is recorded on both sides.
  static void linkNeighbor(EdgeSegment& segment, int direction, Cells& cells, int width, int height);
  static void tracePath(EdgeSegment const& segment, Cells& cells, Contour& points, int width, int height);
  static bool getNeighbor(EdgeSegment const& segment, EdgeSegment& neighbor, int& segmentEnd, int& neighborEnd,
                          Cells const& cells, int width, int height);
};

}  // namespace Tessarin
