#pragma once
// Compiled variants of one base program, keyed by the includes and defines they were built with,
// least recently used first out. The cache owns the variants: a pointer from getProgram stays
// valid until that variant is evicted (capacity further getProgram calls with other keys) or the
// cache is destroyed.
#include "GL/Program.h"

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Tessarin::GL {

class ProgramCache {
public:
  explicit ProgramCache(std::unique_ptr<Program> base, int capacity = 10);
  ~ProgramCache();
  ProgramCache(ProgramCache const&) = delete;
  ProgramCache& operator=(ProgramCache const&) = delete;

  /// The variant of the base program with these includes (null entries are skipped) and the
  /// base defines followed by `defines`; builds it on first use. Throws GL::Error when the
  /// variant does not build (the failed key is not cached).
  Program* getProgram(std::vector<AbstractInclude const*> const& includes, std::string const& defines);

  Program& baseProgram() { return *m_base; }
  int capacity() const { return m_capacity; }
  int size() const { return static_cast<int>(m_entries.size()); }
  /// Number of variants built so far (a hit builds nothing).
  int builds() const { return m_builds; }
  void clear();

private:
  using Entry = std::pair<std::string, std::unique_ptr<Program>>;
  std::unique_ptr<Program> m_base;
  int m_capacity;
  int m_builds = 0;
  std::list<Entry> m_entries;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

}  // namespace Tessarin::GL
