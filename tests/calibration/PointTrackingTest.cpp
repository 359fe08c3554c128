#include "calibration/geometric/PointExtraction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "Core/Log.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using namespace Tessarin::CT::PointExtraction;

namespace {

PointInfo pt(double x, double y, int id = -1, double r = 5) { return {x, y, r, id}; }

// Beads moving right by `step` px per frame at rows 100, 200, ...; `missing` frames of bead b are left out.
PointLists movingBeads(int frames, int beads, double step, std::set<std::pair<int, int>> const& missing = {}) {
  PointLists lists(static_cast<std::size_t>(frames));
  for (int j = 0; j < frames; ++j)
    for (int b = 0; b < beads; ++b)
      if (!missing.count({j, b})) lists[static_cast<std::size_t>(j)].push_back(pt(100 + step * j, 100 + 100.0 * b));
  return lists;
}

std::set<int> idsOf(PointLists const& lists) {
  std::set<int> ids;
  for (auto const& f : lists)
    for (auto const& p : f) ids.insert(p.trackId);
  return ids;
}

}  // namespace

TEST(RemoveIncompleteTracks, RenumbersDenselyAndReportsWhatItDrops) {
  PointLists lists{{pt(0, 0, 0), pt(1, 1, 7), pt(2, 2, 1)}, {pt(0, 0, 0), pt(1, 1, 7)}};
  PointLists removed(2);
  EXPECT_EQ(removeIncompleteTracks(lists, 1, &removed), 3);
  EXPECT_EQ(lists[0][1].trackId, 2);
  EXPECT_EQ(lists[0][2].trackId, 1);
  // Minimum 2: track 1 (one point) goes, with its old id, into the removed list of its frame.
  EXPECT_EQ(removeIncompleteTracks(lists, 2, &removed), 2);
  ASSERT_EQ(removed[0].size(), 1u);
  EXPECT_EQ(removed[0][0].trackId, 1);
  EXPECT_EQ(idsOf(lists), (std::set<int>{0, 1}));
}

TEST(TrackPoints, ThresholdToleranceAndDuplicates) {
  {
    // One frame with a minimum length of 2: nothing is a track.
    PointLists lists{{pt(0, 0), pt(50, 50)}};
    auto [count, removed] = trackPoints(lists, 10, true, 2, 4, true, false, false, true, false);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(lists[0].empty());
    ASSERT_EQ(removed[0].size(), 2u);
    EXPECT_EQ(removed[0][0].trackId, -1);
  }
  struct Case {
    double distance;
    bool gapTolerant, relink;
    int tracks;
  };
  // A step exactly at the threshold: not claimed by the gap-tolerant pass (strict), linked by the relink (<=).
  for (Case c : {Case{10, true, false, 0}, Case{10, false, true, 1}, Case{9.99, true, false, 1}}) {
    PointLists lists{{pt(0, 0)}, {pt(c.distance, 0)}};
    auto [count, removed] = trackPoints(lists, 10, false, 2, 4, c.relink, false, false, c.gapTolerant, false);
    EXPECT_EQ(count, c.tracks) << c.distance << " " << c.gapTolerant;
  }
  for (auto [gapFrames, tracks] : {std::pair{3, 1}, std::pair{4, 2}}) {
    // The bead is absent for gapFrames frames: a track 4 frames back may claim, 5 frames back may not.
    PointLists lists(6 + gapFrames);
    lists[0] = {pt(0, 0)};
    for (int j = 1 + gapFrames; j < 6 + gapFrames; ++j) lists[static_cast<std::size_t>(j)] = {pt(0, 0)};
    auto [count, removed] = trackPoints(lists, 10, false, 1, 4, false, false, false, true, false);
    EXPECT_EQ(count, tracks) << gapFrames;
  }
  {
    Log::ScopedCapture capture;
    PointLists lists{{pt(0, 0), pt(8, 0)}, {pt(4, 0)}, {pt(4, 0)}};
    trackPoints(lists, 10, false, 1, 4, false, false, false, true, false);
    EXPECT_TRUE(capture->containsText("Duplicate track assignment. Point 0 in frame 1"));
  }
}

TEST(TrackPoints, RelinkingNeverGivesTwoPointsOfAFrameOneTrack) {
  // Two points of frame 1 are both nearest to the single point of frame 0.
  PointLists lists{{pt(10, 10)}, {pt(12, 10), pt(10, 14)}, {pt(14, 10), pt(10, 18)}};
  trackPoints(lists, 10, false, 1, 4, true, false, false, false, false);
  for (auto const& frame : lists) {
    std::set<int> ids;
    for (auto const& p : frame) EXPECT_TRUE(ids.insert(p.trackId).second);
  }
  // The nearer point keeps the track of frame 0.
  EXPECT_EQ(lists[1][0].trackId, lists[0][0].trackId);
}

TEST(TrackPoints, JoinsPiecesOfABeadLostForFewerFramesThanTheTolerance) {
  struct Case {
    int lost;
    int tracks;
  };
  for (Case c : {Case{1, 3}, Case{3, 3}, Case{5, 4}}) {
    std::set<std::pair<int, int>> missing;
    for (int k = 0; k < c.lost; ++k) missing.insert({10 + k, 1});
    PointLists lists = movingBeads(30, 3, 8, missing);
    auto [count, removed] = trackPoints(lists, 10, true, 2, 4, true, true, false, true, false);
    EXPECT_EQ(count, c.tracks) << "lost " << c.lost;
  }
}

TEST(SortTracks, NumbersFromTheLargestMeanRowAndStaysTotal) {
  PointLists lists{{pt(0, 100, 0), pt(0, 300, 1), pt(0, 200, 2)}};
  sortTracks(lists, true, false);
  EXPECT_EQ(lists[0][1].trackId, 0);
  EXPECT_EQ(lists[0][2].trackId, 1);
  EXPECT_EQ(lists[0][0].trackId, 2);
  sortTracks(lists, false, false);
  EXPECT_EQ(lists[0][0].trackId, 0);
  // Many tracks within 50 px of each other in a circular order: a valid permutation whatever the angles.
  PointLists ring(2);
  for (int k = 0; k < 40; ++k) {
    double const a = k * 0.7;
    ring[0].push_back(pt(100 + 30 * std::cos(a), 100 + 30 * std::sin(a) + k * 0.3, k));
    ring[1].push_back(pt(100 + 30 * std::cos(a + 1), 100 + 30 * std::sin(a + 1) + k * 0.3, k));
  }
  sortTracks(ring, true, true);
  std::set<int> ids;
  for (auto const& p : ring[0]) ids.insert(p.trackId);
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(*ids.rbegin(), 39);
}

TEST(JoinTracks, RelabelsToTheGroupHeadAndRenumbers) {
  PointLists lists{{pt(0, 0, 0), pt(1, 0, 3), pt(2, 0, 4)}};
  EXPECT_EQ(joinTracks(lists, {{3, 0}}), 2);
  EXPECT_EQ(lists[0][0].trackId, 0);
  EXPECT_EQ(lists[0][1].trackId, 0);
  EXPECT_EQ(lists[0][2].trackId, 1);
  PointLists none;
  EXPECT_EQ(joinTracks(none, {{0, 1}}), 0);
}

TEST(IsConvex, HexagonTurnsAndCrossings) {
  auto lists = [](std::vector<Eigen::Vector2d> a, std::vector<Eigen::Vector2d> b) {
    TrackPointLists l(2);
    for (auto const& p : a) l[0].push_back({p, 0});
    for (auto const& p : b) l[1].push_back({p, 0});
    return l;
  };
  // Six points on a circle, counter-clockwise: convex.
  std::vector<Eigen::Vector2d> c;
  for (int k = 0; k < 6; ++k) c.emplace_back(std::cos(k * M_PI / 3), std::sin(k * M_PI / 3));
  EXPECT_TRUE(isConvex({0}, {1}, lists({c[0], c[1], c[2]}, {c[3], c[4], c[5]})));
  // A zig-zag is not.
  EXPECT_FALSE(isConvex({0}, {1}, lists({c[0], c[2], c[1]}, {c[3], c[4], c[5]})));
  // First three points collinear (t0 = 0): passes only if all other turns are strictly positive.
  EXPECT_TRUE(isConvex({0}, {1}, lists({{0, 0}, {1, 0}, {2, 0}}, {{3, 1}, {1.5, 2}, {-0.5, 1}})));
  EXPECT_FALSE(isConvex({0}, {1}, lists({{0, 0}, {1, 0}, {2, 0}}, {{2, -1}, {1.5, -2}, {-0.5, -1}})));
  // An empty group (a track across the ring end) never is.
  EXPECT_FALSE(isConvex({0}, {1}, lists({c[0]}, {})));
}

TEST(RemoveBigPoints, RingWindowAndStrictFactor) {
  // Ten frames of one track with radius 5, one point of radius 20 in frame 3: mean (9·5 + 20)/10 = 6.5.
  PointLists lists(10);
  for (int j = 0; j < 10; ++j) lists[static_cast<std::size_t>(j)] = {pt(0, 0, 0, j == 3 ? 20 : 5)};
  Log::ScopedCapture capture;
  removeBigPoints(lists, 3.0);  // 20 > 19.5: dropped
  EXPECT_TRUE(lists[3].empty());
  EXPECT_TRUE(capture->containsText("1 points were removed due to large radius"));
  // Exactly the factor times the mean stays: radii 5 and 15 in two frames, mean 10, factor 1.5.
  PointLists exact{{pt(0, 0, 0, 5)}, {pt(0, 0, 0, 15)}};
  removeBigPoints(exact, 1.5);
  EXPECT_EQ(exact[1].size(), 1u);
}

TEST(AddPointsOnEllipsoid, RestoresToTheBestConicOnlyAndAppendsMirrorFrames) {
  // Three tracks on concentric ellipses over a half turn; tracks 0 and 2 lie on nearly the same ellipse and both
  // lost their point in frame 4. A removed point on ellipse 0 fits both conics within the distance.
  auto on = [](double a, double rx, double ry) { return Eigen::Vector2d(500 + rx * std::cos(a), 400 + ry * std::sin(a)); };
  PointLists lists(10);
  for (int j = 0; j < 10; ++j) {
    double const a = j * 0.3;
    Eigen::Vector2d const p0 = on(a, 200, 50), p1 = on(a, 150, 30), p2 = on(a + 0.15, 200.2, 50.05);
    if (j != 4) lists[static_cast<std::size_t>(j)].push_back(pt(p0.x(), p0.y(), 0));
    lists[static_cast<std::size_t>(j)].push_back(pt(p1.x(), p1.y(), 1));
    if (j != 4) lists[static_cast<std::size_t>(j)].push_back(pt(p2.x(), p2.y(), 2));
  }
  PointLists removed(10);
  Eigen::Vector2d const lost = on(4 * 0.3, 200, 50);
  removed[4].push_back(pt(lost.x(), lost.y(), -1));
  // On ellipse 0 too, but frame 5 has its point of track 0 already.
  Eigen::Vector2d const extra = on(5 * 0.3 + 0.05, 200, 50);
  removed[5].push_back(pt(extra.x(), extra.y(), -1));
  addPointsOnEllipsoid(lists, removed, true, true, false, 0.01f, 0.5f);
  auto count = [&](int frame, Eigen::Vector2d const& p, int* id) {
    int n = 0;
    for (auto const& q : lists[static_cast<std::size_t>(frame)])
      if (std::abs(q.x - p.x()) < 1e-9 && std::abs(q.y - p.y()) < 1e-9) {
        *id = q.trackId;
        ++n;
      }
    return n;
  };
  int id = -1;
  EXPECT_EQ(count(4, lost, &id), 1);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(count(5, extra, &id), 0);
  // Mirror frames: one per point of the longest track (10 after the restore).
  EXPECT_EQ(lists.size(), 20u);
}
