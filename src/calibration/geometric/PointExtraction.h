#pragma once
// Bead points of a helical calibration phantom: extraction per frame and tracking over a sweep.
//
// extractPoints: watershed basins of bead size in the gradient image seed a 6-px band in which the background
// is inpainted down the columns; the bead-contrast image min(F - B, 0), normalised, is contoured at the iso
// value and a circle is fitted per contour; border, ring-contrast and radius tests, then overlapping pairs go.
// Extracted points are untracked (id -1).
// trackPoints: gap-tolerant claims, a nearest-neighbour relink pass, removal of short tracks, joining of track
// pieces lost for a few frames, dense ids. sortTracks numbers tracks by mean image row (descending: the lowest
// bead in the image gets id 0).
// Tests: tests/calibration/PointExtractionTest.cpp, tests/calibration/PointTrackingTest.cpp.
#include <Eigen/Core>

#include <utility>
#include <vector>

#include "calibration/geometric/PointInfo.h"

namespace Tessarin {
class MemImage;
class Mask;
}  // namespace Tessarin

namespace Tessarin::CT::PointExtraction {

using PointLists = std::vector<std::vector<PointInfo>>;
using TrackPointLists = std::vector<std::vector<std::pair<Eigen::Vector2d, int>>>;

inline constexpr char const* kCategory = "CT.Calibration.PointExtraction";

int extractPoints(MemImage const& image, std::vector<PointInfo>& points, double minDiameter, double maxDiameter,
                  double gradientThreshold, double isoThreshold, double pointContrast, bool useContrastImage,
                  bool contrastEnhancement, Mask const* mask);

std::pair<int, PointLists> trackPoints(PointLists& points, double matchingThreshold, bool removeAtEnd,
                                       int minTrackLength, int pointTolerance, bool relinkByPreviousFrame, bool join,
                                       bool sortAtEnd, bool gapTolerantTracking, bool checkConvexity);

/// Drops ids with fewer than min(F, minLength) points (removed points go to *removed when given) and renumbers
/// the rest densely. Points with a negative id count as removed. Returns the number of tracks kept.
int removeIncompleteTracks(PointLists& points, int minLength, PointLists* removed);

/// Renumbers the tracks by mean row (descending or ascending); circular: tracks whose means lie within 50 px
/// are ordered by the angle of their first point about their mean. Ids without points go last.
void sortTracks(PointLists& points, bool descending, bool circular);

/// The joining step of trackPoints on dense ids; returns the new track count.
int joinTrackPieces(PointLists& points, int pointTolerance, bool checkConvexity);

bool isConvex(std::vector<int> const& first, std::vector<int> const& second, TrackPointLists const& lists);

/// Every id of a group after the first takes the group's first id, then all ids are renumbered densely.
int joinTracks(PointLists& points, std::vector<std::vector<int>> const& groups);

void removeBigPoints(PointLists& points, double factor);

void addPointsOnEllipsoid(PointLists& points, PointLists const& removed, bool restoreRemoved, bool mirror,
                          bool removeDuplicates, float removedMaxDistance, float duplicateMaxDistance);

}  // namespace Tessarin::CT::PointExtraction
