/*
 * Prints one block per loaded plug-in to stdout, then one line per entry that did not load to
 * stderr, so redirected stdout holds just the list. The order comes from loadedIds(), while
 * library paths are looked up in the copy of entries().
 */
#include "Commands.h"

#include "Core/PluginManager.h"

#include <cstdio>
#include <string>

namespace Tessarin::App {

namespace {
std::string joined(std::vector<std::string> const& items) {
  if (items.empty()) return "none";
  std::string out;
  for (auto const& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}
}  // namespace

int listPlugins(PluginManager const& plugins) {
  auto entries = plugins.entries();
  for (auto const& id : plugins.loadedIds()) {
    PluginBase* p = plugins.plugin(id);
    std::string path;
    // The pointer must match as well as the id, so another entry with the same id does not lend
    // its path.
    for (auto const& e : entries)
      if (e.id == id && e.plugin == p) path = e.path;
    std::printf("%s\n", id.c_str());
    std::printf("  author:       %s\n", p->author().c_str());
    std::printf("  description:  %s\n", p->description().c_str());
    std::printf("  dependencies: %s\n", joined(p->dependencies()).c_str());
    if (!path.empty()) std::printf("  library:      %s\n", path.c_str());
    if (std::string const state = p->state(); !state.empty()) std::printf("  state:        %s\n", state.c_str());
  }
  int refused = 0;
  for (auto const& e : entries) {
    if (e.status == PluginManager::Status::Loaded) continue;
    ++refused;
    std::fprintf(stderr, "refused: %s (%s): %s\n", e.path.empty() ? e.id.c_str() : e.path.c_str(),
                 PluginManager::statusName(e.status), e.message.c_str());
  }
  if (plugins.loadedIds().empty()) std::fprintf(stderr, "tessarin: no plug-ins loaded\n");
  // Three loaded and one refused gives 1, as does an empty list.
  return refused == 0 && !plugins.loadedIds().empty() ? 0 : 1;
}

}  // namespace Tessarin::App
