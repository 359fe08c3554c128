#include <gtest/gtest.h>

#include "Core/Log.h"

#include <thread>

using namespace Tessarin;

TEST(Log, CategoryThresholdsFollowDots) {
  Log::ScopedCapture capture;
  Log::setCategoryLevel("CT", Log::Error);
  Log::setCategoryLevel("CT.Solver", Log::Debug);
  EXPECT_FALSE(Log::isAccepted(Log::Warning, "CT.Factory"));
  EXPECT_TRUE(Log::isAccepted(Log::Error, "CT.Factory"));
  EXPECT_TRUE(Log::isAccepted(Log::Debug, "CT.Solver.FDK"));
  // "CTX" is not below "CT": the boundary is a dot, not a string prefix.
  EXPECT_EQ(Log::isAccepted(Log::Warning, "CTX"), Log::isAccepted(Log::Warning, "Other"));
  Log::setCategoryLevel("CT", 0);
  Log::setCategoryLevel("CT.Solver", 0);
}

TEST(Log, GlobalLevelStopsComposition) {
  Log::ScopedCapture capture;
  int old = Log::g_globalLevel;
  Log::g_globalLevel = Log::Error;
  Log::warn("Test", "dropped {}", 1);
  Log::error("Test", "kept {}", 2);
  Log::g_globalLevel = old;
  EXPECT_FALSE(capture->containsText("dropped"));
  EXPECT_TRUE(capture->contains(Log::Error, "Test", "kept 2"));
}

// The records a thread logs while a ThreadRecords lives on it are copied for the caller (at its level and above)
// and still delivered; another thread's are not; nested ones each see theirs.
TEST(Log, ThreadRecordsSeeThisThreadsRecordsOnly) {
  Log::ScopedCapture capture;
  Log::ThreadRecords outer(Log::Warning);
  Log::info("Test", "below the level");
  Log::warn("Test", "a warning");
  {
    Log::ThreadRecords inner(Log::Error);
    Log::warn("Test", "another warning");
    Log::error("Test", "the reason");
    std::thread([] { Log::error("Test", "another thread's"); }).join();
    ASSERT_EQ(inner.records().size(), 1u);
    EXPECT_EQ(inner.messages(), "the reason");
  }
  Log::error("Test", "after the inner one");
  EXPECT_EQ(outer.messages(), "a warning; another warning; the reason; after the inner one");
  EXPECT_TRUE(capture->contains(Log::Error, "Test", "the reason"));
  EXPECT_TRUE(capture->contains(Log::Error, "Test", "another thread's"));
}
