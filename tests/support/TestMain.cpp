#include <gtest/gtest.h>

#include "Core/Log.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Tests check messages through captures; keep the console to warnings and above.
  Tessarin::Log::g_globalLevel = Tessarin::Log::Debug;
  Tessarin::Log::setCategoryLevel("", Tessarin::Log::Warning);
  // A test program run by hand must not write into the user's own host settings (ctest sets its own).
  std::string ownSettings;
  if (char const* s = std::getenv("TESSARIN_SETTINGS_FILE"); !s || !*s) {
    ownSettings = (std::filesystem::temp_directory_path() /
                   ("tessarin-test-settings-" + std::to_string(::getpid()) + ".xml"))
                      .string();
    ::setenv("TESSARIN_SETTINGS_FILE", ownSettings.c_str(), 1);
  }
  int const result = RUN_ALL_TESTS();
  if (!ownSettings.empty()) {
    std::error_code ec;
    std::filesystem::remove(ownSettings, ec);
  }
  return result;
}
