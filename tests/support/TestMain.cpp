#include <gtest/gtest.h>

#include "Core/Log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Tests check messages through captures; keep the console to warnings and above.
  Tessarin::Log::g_globalLevel = Tessarin::Log::Debug;
  Tessarin::Log::setCategoryLevel("", Tessarin::Log::Warning);
  return RUN_ALL_TESTS();
}
