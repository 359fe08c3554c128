#pragma once
// Folders that messages name as the user knows them: a run's private staging folder is shown as the folder its
// files go to, where the user will find them.
#include <string>

namespace Tessarin::Log {

/// While registered, every message log() delivers shows the folder `hidden` as `shown`. Registered again:
/// replaced.
void showPathAs(std::string const& hidden, std::string const& shown);
void forgetPath(std::string const& hidden);
/// The text with the registered folders shown as they are named to the user (what log() delivers).
std::string withShownPaths(std::string text);

}  // namespace Tessarin::Log
