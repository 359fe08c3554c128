#pragma once
// One bead point of one frame: centre (column x, row y) and radius in pixels, and its track (-1 untracked;
// after tracking, track t is phantom bead t). A list per frame is what extraction, tracking and the run share.
namespace Tessarin::CT {

struct PointInfo {
  double x = 0;
  double y = 0;
  double radius = 0;
  int trackId = -1;
};

}  // namespace Tessarin::CT
