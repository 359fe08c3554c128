// The descriptor text a plug-in library exports: a text that parses, rebuilt from its fields, parses to the
// same fields; the compatibility check never reads past the text.
#include "Core/PluginDescriptor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace Tessarin;
  std::string const text(reinterpret_cast<char const*>(data), size);
  std::string error;
  PluginDescriptor::isCompatible(text, &error);
  auto fields = PluginDescriptor::parse(text, &error);
  if (!fields) return 0;
  std::string rebuilt = fields->magic;
  for (auto const& [key, value] : fields->all) rebuilt += "|" + key + "=" + value;
  auto again = PluginDescriptor::parse(rebuilt, &error);
  if (!again || again->all != fields->all || again->magic != fields->magic) {
    std::fprintf(stderr, "property violated: a descriptor rebuilt from its fields parses differently\n");
    std::abort();
  }
  return 0;
}
