#include "GL/ShaderSources.h"

namespace Tessarin::GL::ShaderSources {

// Resolution through the Core resource registry ("<repository>/<entry>").
std::optional<std::string> resolveFromResources(std::string_view name) {
  (void)name;
  return std::nullopt;
}

}  // namespace Tessarin::GL::ShaderSources
