/*
 * Prints one aligned row per algorithm to stdout; an empty registry only adds a note on stderr,
 * still with exit code 0.
 */
#include "Commands.h"

#include "Lib/AlgorithmFactory.h"

#include <algorithm>
#include <cstdio>

namespace Tessarin::App {

int listAlgorithms(PluginManager const&) {
  auto descriptors = FactoryRegistry::get().algorithmDescriptors(true);
  size_t width = 0;
  // The longest id sets the column: with ids of 5 and 12 characters, both names follow 14
  // characters.
  for (auto const* d : descriptors) width = std::max(width, d->id.size());
  for (auto const* d : descriptors)
    std::printf("%-*s  %s%s\n", static_cast<int>(width), d->id.c_str(), d->name.c_str(), d->isIo ? "  (IO)" : "");
  if (descriptors.empty()) std::fprintf(stderr, "tessarin: the loaded plug-ins register no algorithms\n");
  return 0;
}

}  // namespace Tessarin::App
