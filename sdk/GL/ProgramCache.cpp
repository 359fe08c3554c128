/*
 * Looks up compiled variants by a text key: a hit moves its entry to the list front, a miss builds
 * from the base program and then trims the back. The list owns the variants and the map points
 * into it, so both must change together.
 */
#include "GL/ProgramCache.h"

namespace Tessarin::GL {

ProgramCache::ProgramCache(std::unique_ptr<Program> base, int capacity)
    : m_base(std::move(base)), m_capacity(std::max(1, capacity)) {
  if (!m_base) throw Error("ProgramCache needs a base program");
}

ProgramCache::~ProgramCache() = default;

Program* ProgramCache::getProgram(std::vector<AbstractInclude const*> const& includes, std::string const& defines) {
  std::vector<AbstractInclude const*> present;
  // The key is what the variant is compiled from: include names and code, then the defines.
  std::string key;
  for (auto const* inc : includes) {
    // A null still adds its separator, so {null, A} and {A} have different keys.
    if (!inc) {
      key += '\x1e';
      continue;
    }
    present.push_back(inc);
    key += inc->includeName();
    key += '\x1f';
    key += inc->includeCode();
    for (auto const* dep : inc->dependentIncludes())
      if (dep) key += '\x1f' + dep->includeName() + '\x1f' + dep->includeCode();
    key += '\x1e';
  }
  key += '\x1d';
  key += defines;
  if (auto it = m_index.find(key); it != m_index.end()) {
    // Splicing relinks the node, so the iterator in m_index stays valid.
    m_entries.splice(m_entries.begin(), m_entries, it->second);
    return m_entries.front().second.get();
  }
  // May throw, so it runs before any cache state changes.
  std::unique_ptr<Program> variant = m_base->createVariant(present, defines);
  ++m_builds;
  m_entries.emplace_front(key, std::move(variant));
  m_index[key] = m_entries.begin();
  while (static_cast<int>(m_entries.size()) > m_capacity) {
    // Erase the index first, since the key lives in the entry. Capacity is at least 1, so the new
    // front survives.
    m_index.erase(m_entries.back().first);
    m_entries.pop_back();
  }
  return m_entries.front().second.get();
}

void ProgramCache::clear() {
  // Destroys the variants, so pointers from getProgram dangle; m_builds keeps counting.
  m_entries.clear();
  m_index.clear();
}

}  // namespace Tessarin::GL
