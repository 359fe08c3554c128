#include "Core/Resource.h"
#include "GL/ShaderSources.h"

namespace Tessarin::GL::ShaderSources {

// Resolution through the Core resource registry ("<repository>/<entry>").
std::optional<std::string> resolveFromResources(std::string_view name) {
  if (name.find('/') == std::string_view::npos) return std::nullopt;
  return Resource::queryText(name);
}

}  // namespace Tessarin::GL::ShaderSources
