#pragma once
// The build's plug-in folder for tests that load the shipped libraries: $TESSARIN_PLUGIN_PATH when set (ctest
// sets it), else the folder this build writes them to, so the test programs also run on their own.
#include <cstdlib>
#include <string>

namespace TessarinTest {

inline std::string pluginFolder() {
  if (char const* env = std::getenv("TESSARIN_PLUGIN_PATH"); env && *env) return env;
#ifdef TESSARIN_TEST_PLUGIN_DIR
  return TESSARIN_TEST_PLUGIN_DIR;
#else
  return {};
#endif
}

}  // namespace TessarinTest
