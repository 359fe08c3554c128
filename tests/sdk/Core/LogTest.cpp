#include <gtest/gtest.h>

#include "Core/Log.h"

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
