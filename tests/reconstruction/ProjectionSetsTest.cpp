// Ordered subsets of projection indices.
#include "reconstruction/ProjectionSets.h"

#include "geometry/ConeBeamGeometry.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Tessarin::CT {
namespace {

using Sets = std::vector<std::vector<int>>;

// The number of subsets is count / size rounded up, and each one steps through the indices with
// that number as its stride. For 10 and 3 that makes 4 subsets, visited from the offsets 0, 2, 1,
// 3, so consecutive subsets aren't neighbours. A size above the count gives one subset with
// everything.
TEST(ProjectionSets, OrthogonalTable) {
  struct Case {
    int count, size;
    Sets expected;
  } const cases[] = {
      {10, 3, {{0, 4, 8}, {2, 6}, {1, 5, 9}, {3, 7}}},
      {20, 5, {{0, 4, 8, 12, 16}, {2, 6, 10, 14, 18}, {1, 5, 9, 13, 17}, {3, 7, 11, 15, 19}}},
      {16, 1, {{0}, {8}, {4}, {12}, {6}, {14}, {10}, {2}, {11}, {3}, {13}, {5}, {15}, {7}, {1}, {9}}},
      {7, 2, {{0, 4}, {2, 6}, {1, 5}, {3}}},
      {5, 10, {{0, 1, 2, 3, 4}}},
      {1, 1, {{0}}},
  };
  for (auto const& c : cases) {
    ProjectionSets p(nullptr);
    p.compute(c.count, c.size);
    EXPECT_EQ(p.sets, c.expected) << c.count << "/" << c.size;
  }
}

TEST(ProjectionSets, InvalidArgumentsLeaveTheSetsUnchanged) {
  ProjectionSets p(nullptr);
  p.compute(10, 5);
  Sets const before = p.sets;
  p.compute(0, 3);
  p.compute(-2, 3);
  EXPECT_EQ(p.sets, before);
  // The capture starts after the calls with counts 0 and -2, so the one record belongs to the zero
  // size.
  Log::ScopedCapture log;
  p.compute(10, 0);
  EXPECT_EQ(p.sets, before);
  EXPECT_EQ(log->records().size(), 1u);
  p.mode = ProjectionSets::AnglePaired;  // no geometry
  p.compute(10, 4);
  EXPECT_EQ(p.sets, before);
  p.mode = 7;
  p.compute(10, 4);
  EXPECT_EQ(p.sets, before);
}

TEST(ProjectionSets, RandomIsAPermutation) {
  ProjectionSets p(nullptr);
  p.mode = ProjectionSets::Random;
  p.seed = 1234u;
  p.compute(11, 4);
  ASSERT_EQ(p.sets.size(), 3u);
  // 11 indices in groups of 4 leave 3 for the last subset.
  EXPECT_EQ(p.sets[2].size(), 3u);
  std::vector<int> all;
  for (auto const& s : p.sets) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  for (int i = 0; i < 11; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
  Sets const first = p.sets;
  p.compute(11, 4);
  EXPECT_EQ(p.sets, first);  // same seed, same grouping
}

TEST(ProjectionSets, AnglePairedJoinsTheSweeps) {
  ConeBeamGeometry g;
  g.angles = {0, 90, 180, 270, 265, 175, 85, 5};  // forward sweep, then back
  ProjectionSets p(&g);
  p.mode = ProjectionSets::AnglePaired;
  p.compute(8, 4);
  ASSERT_FALSE(p.sets.empty());
  for (auto const& s : p.sets) {
    ASSERT_EQ(s.size(), 4u);
    // First half from the forward sweep, second half their nearest partners in the back sweep.
    for (int q = 0; q < 2; ++q) {
      EXPECT_LT(s[static_cast<std::size_t>(q)], 4);
      EXPECT_GE(s[static_cast<std::size_t>(q + 2)], 4);
    }
  }
  // Indices 0 and 2 are at 0 and 180 degrees. Their nearest angles in the back sweep are 5 degrees
  // at index 7 and 175 at index 5.
  EXPECT_EQ(p.sets[0], (std::vector<int>{0, 2, 7, 5}));

  // No decreasing angle: no second sweep, interleaved subsets instead.
  g.angles = {0, 10, 20, 30};
  Log::ScopedCapture log;
  p.compute(4, 2);
  EXPECT_EQ(p.sets, (Sets{{0, 2}, {1, 3}}));
  EXPECT_EQ(log->records().size(), 1u);
}

}  // namespace
}  // namespace Tessarin::CT
