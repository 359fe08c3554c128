/*
 * Exercises a sorted, duplicate-free set of frame indices together with a separate focus index.
 * The policy passed to a query matters while nothing is selected and decides between no frame, the
 * focus and all frames. When frames are inserted or removed, both the indices and the focus are
 * renumbered so that they keep pointing at the same frames.
 */
#include "Lib/Selection.h"

#include <gtest/gtest.h>

using namespace Tessarin;

TEST(Selection, NonePolicyDecidesForAnEmptySelection) {
  Selection empty;
  empty.setFocus(2);
  struct Case {
    Selection::NonePolicy policy;
    std::vector<int> expected;
  };
  for (auto const& c : {Case{Selection::EmptyIsNone, {}}, Case{Selection::EmptyIsFocus, {2}},
                        Case{Selection::EmptyIsAll, {0, 1, 2, 3}}}) {
    EXPECT_EQ(empty.indices(4, c.policy), c.expected) << "policy " << c.policy;
  }
  // The numeric form used by callers: 2 selects every frame of a default selection.
  EXPECT_TRUE(Selection().isSelected(7, 2));
  // A negative index is never selected, even under the policy that selects all frames.
  EXPECT_FALSE(Selection().isSelected(-1, 2));

  // A non-empty selection ignores the policy.
  Selection s({3, 1});
  for (auto p : {Selection::EmptyIsNone, Selection::EmptyIsFocus, Selection::EmptyIsAll})
    EXPECT_EQ(s.indices(5, p), (std::vector<int>{1, 3}));
}

TEST(Selection, BuildersAndQueries) {
  // The last argument is the number of frames left out between two picks, so 2 means a stride of
  // 3: 2, 5, 8, and 11 is past the end.
  Selection s = Selection::fromFirstLastSkip(2, 9, 2);
  EXPECT_EQ(s.selectedIndices(), (std::vector<int>{2, 5, 8}));
  EXPECT_EQ(s.firstSelected(), 2);
  EXPECT_EQ(s.lastSelected(), 8);
  EXPECT_EQ(Selection::fromFirstLastSkip(0, 0, 0).selectedIndices(), std::vector<int>{0});
  EXPECT_EQ(Selection::fromAll(3).size(), 3);
  EXPECT_EQ(Selection().firstSelected(), -1);

  s.setSelected(5, false);
  s.setSelected(3, true);
  // Selecting 3 a second time must not store it twice.
  s.setSelected(3, true);
  EXPECT_EQ(s.selectedIndices(), (std::vector<int>{2, 3, 8}));
  // Neighbouring indices are joined into a range, single ones stand alone.
  EXPECT_EQ(s.toString(), "2-3,8");
  s.setSingle(4);
  EXPECT_EQ(s.selectedIndices(), std::vector<int>{4});
  EXPECT_EQ(s.focus(), 4);
  s.setNone();
  EXPECT_TRUE(s.isNone());
}

TEST(Selection, FollowsInsertedAndRemovedFrames) {
  Selection s({1, 3, 4}, 3);
  // Frame 3 drops out and frame 4 moves down to become the new 3.
  s.onRemoved(3);
  EXPECT_EQ(s.selectedIndices(), (std::vector<int>{1, 3}));
  EXPECT_EQ(s.focus(), 2);  // the frame before the removed focus
  // A frame put in at the front shifts all indices and the focus up by one.
  s.onInserted(0);
  EXPECT_EQ(s.selectedIndices(), (std::vector<int>{2, 4}));
  EXPECT_EQ(s.focus(), 3);
  // With three frames left the valid indices are 0 to 2, so 4 is dropped and the focus moves from
  // 3 to 2.
  s.clampTo(3);
  EXPECT_EQ(s.selectedIndices(), std::vector<int>{2});
  EXPECT_EQ(s.focus(), 2);
}
