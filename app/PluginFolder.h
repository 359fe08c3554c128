#pragma once
#include <string>

namespace Tessarin::App {

/// The folder to load plug-ins from: the --plugins option when given, else the environment
/// variable TESSARIN_PLUGIN_PATH when set and not empty, else the folder compiled in.
std::string pluginFolder(std::string const& option);

}  // namespace Tessarin::App
