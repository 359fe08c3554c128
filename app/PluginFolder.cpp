/*
 * Picks the plug-in folder from the first source that is not empty, without checking that the
 * folder exists.
 */
#include "PluginFolder.h"

#include <cstdlib>

#ifndef TESSARIN_DEFAULT_PLUGIN_DIR
#define TESSARIN_DEFAULT_PLUGIN_DIR "plugins"
#endif

namespace Tessarin::App {

std::string pluginFolder(std::string const& option) {
  if (!option.empty()) return option;
  if (char const* env = std::getenv("TESSARIN_PLUGIN_PATH"); env && *env) return env;
  return TESSARIN_DEFAULT_PLUGIN_DIR;
}

}  // namespace Tessarin::App
