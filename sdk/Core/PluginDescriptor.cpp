#include "Core/PluginDescriptor.h"

#include <array>
#include <charconv>
#include <vector>

namespace Tessarin::PluginDescriptor {

namespace {
void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::vector<std::string_view> splitBar(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    out.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

std::optional<std::array<int, 3>> parseVersion(std::string_view v) {
  std::array<int, 3> out{0, 0, 0};
  size_t part = 0;
  char const* p = v.data();
  char const* end = v.data() + v.size();
  while (true) {
    if (part >= 3 || p == end) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, out[part]);
    if (ec != std::errc{} || out[part] < 0) return std::nullopt;
    ++part;
    p = next;
    if (p == end) break;
    if (*p != '.') return std::nullopt;
    ++p;
  }
  if (part < 2) return std::nullopt;
  return out;
}
}  // namespace

std::optional<Fields> parse(std::string_view text, std::string* error) {
  auto parts = splitBar(text);
  Fields f;
  if (parts.front() != magicWord) {
    setError(error, "the text does not start with the magic word " + std::string(magicWord));
    return std::nullopt;
  }
  f.magic = std::string(parts.front());
  for (size_t i = 1; i < parts.size(); ++i) {
    auto field = parts[i];
    auto eq = field.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      setError(error, "malformed field '" + std::string(field) + "'");
      return std::nullopt;
    }
    std::string key(field.substr(0, eq));
    if (!f.all.emplace(key, std::string(field.substr(eq + 1))).second) {
      setError(error, "repeated field '" + key + "'");
      return std::nullopt;
    }
  }
  for (char const* required : {"hostversion", "buildflags", "pluginversion"}) {
    if (!f.all.count(required)) {
      setError(error, std::string("missing field '") + required + "'");
      return std::nullopt;
    }
  }
  f.hostVersion = f.all["hostversion"];
  f.buildFlags = f.all["buildflags"];
  f.pluginVersion = f.all["pluginversion"];
  return f;
}

bool isHostVersionCompatible(std::string_view pluginHost, std::string* error) {
  auto plugin = parseVersion(pluginHost);
  if (!plugin) {
    setError(error, "unreadable host version '" + std::string(pluginHost) + "'");
    return false;
  }
  auto host = *parseVersion(hostVersion);
  bool ok = (*plugin)[0] == host[0] &&
            ((*plugin)[1] < host[1] || ((*plugin)[1] == host[1] && (*plugin)[2] <= host[2]));
  if (!ok)
    setError(error, "built for host version " + std::string(pluginHost) + ", this host is " + hostVersion);
  return ok;
}

bool isCompatible(std::string_view text, std::string* error) {
  auto fields = parse(text, error);
  if (!fields) return false;
  if (!isHostVersionCompatible(fields->hostVersion, error)) return false;
  if (fields->buildFlags != hostBuildFlags) {
    setError(error, "built with flags '" + fields->buildFlags + "', this host with '" + hostBuildFlags + "'");
    return false;
  }
  return true;
}

}  // namespace Tessarin::PluginDescriptor
