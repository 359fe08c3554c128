#pragma once
// The descriptor text every plug-in library exports as `tessarinPluginDescriptor`:
// the magic word, then "|"-separated key=value fields. The host refuses a library whose
// magic word differs or that was built against an incompatible host version.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Tessarin::PluginDescriptor {

inline constexpr char const magicWord[] = "__TESSARIN_PLUGIN_V2_MAGIC_STRING__";
inline constexpr char const hostVersion[] = "4.4.6";
inline constexpr char const hostBuildFlags[] = "";
/// The text a plug-in built against this host exports.
inline constexpr char const text[] =
    "__TESSARIN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=";

struct Fields {
  std::string magic;
  std::string hostVersion;
  std::string buildFlags;
  std::string pluginVersion;
  /// Every key=value field, the known ones included.
  std::map<std::string, std::string> all;
};

/// Splits the text into its fields; nothing when it is not a descriptor (wrong magic word,
/// a field without "=", a repeated key, a missing required key). `error` receives the reason.
std::optional<Fields> parse(std::string_view text, std::string* error = nullptr);

/// Whether a plug-in built against `pluginHost` runs on this host: same major version and a
/// minor.patch not newer than the host's.
bool isHostVersionCompatible(std::string_view pluginHost, std::string* error = nullptr);

/// parse plus the version and build-flag checks.
bool isCompatible(std::string_view text, std::string* error = nullptr);

}  // namespace Tessarin::PluginDescriptor
