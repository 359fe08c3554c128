/*
 * Delivers log records to stderr, to the registered sinks and to the ThreadRecords alive on the
 * logging thread. Thresholds, sinks, shown paths and the console flag live in one State behind one
 * mutex, while the ThreadRecords form a separate chain per thread that needs no lock. log() itself
 * tests no level: the helpers in the header do that before they compose a message. It cleans the
 * text, copies what it needs under the lock and delivers after releasing it.
 */
#include "Core/Log.h"
#include "Core/LogPaths.h"

#include "Core/TerminalText.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace Tessarin::Log {

std::atomic<int> g_globalLevel{Info};

namespace {
// The mutex guards all other members; functions here take it once and must not call one another
// while holding it, since it is not recursive.
struct State {
  std::mutex mutex;
  // The transparent comparator lets isAccepted() look up a string_view without building a string.
  std::map<std::string, int, std::less<>> categoryLevels;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::map<std::string, std::string> shownPaths;
  bool console = true;
};

bool continuesName(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

/// Every occurrence of a registered folder replaced; a longer name that only begins like one is not.
std::string replacePaths(std::string text, std::map<std::string, std::string> const& paths) {
  for (auto const& [hidden, shown] : paths) {
    if (hidden.empty()) continue;
    for (std::size_t at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at)) {
      std::size_t const end = at + hidden.size();
      // With "/tmp/run1" shown as "/out", "/tmp/run1/a" becomes "/out/a", but "/tmp/run10" stays
      // because a name character follows the match.
      if (end < text.size() && continuesName(text[end])) {
        at = end;
        continue;
      }
      text.replace(at, hidden.size(), shown);
      // Continues behind the inserted text; otherwise a shown path that contains the hidden one
      // would be replaced again without end.
      at += shown.size();
    }
  }
  return text;
}

// Built on first use, so logging also works from the initializers of other static objects.
State& state() {
  static State s;
  return s;
}
}  // namespace

char const* levelName(int level) {
  switch (level) {
    case Debug: return "debug";
    case Info: return "info";
    case Warning: return "warning";
    case Error: return "error";
    case Fatal: return "fatal";
    default: return "log";
  }
}

bool isAccepted(int level, std::string_view category) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.categoryLevels.empty()) return true;
  // Longest matching prefix on a dot boundary decides.
  std::string_view c = category;
  // Drops one dotted part per round: "CT.Solver.FDK", "CT.Solver", "CT". With only "CT" set to 3,
  // a level 2 record of "CT.Solver.FDK" is refused in the third round.
  while (true) {
    auto it = s.categoryLevels.find(c);
    if (it != s.categoryLevels.end()) return level >= it->second;
    auto dot = c.rfind('.');
    if (dot == std::string_view::npos) break;
    c = c.substr(0, dot);
  }
  // A threshold stored under the empty category applies to every category that has no closer
  // entry.
  auto root = s.categoryLevels.find(std::string_view{});
  return root == s.categoryLevels.end() || level >= root->second;
}

void setCategoryLevel(std::string const& category, int level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (level <= 0)
    s.categoryLevels.erase(category);
  else
    s.categoryLevels[category] = level;
}

void clearCategoryLevels() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.categoryLevels.clear();
}

void showPathAs(std::string const& hidden, std::string const& shown) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.shownPaths[hidden] = shown;
}

void forgetPath(std::string const& hidden) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.shownPaths.erase(hidden);
}

std::string withShownPaths(std::string text) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.shownPaths.empty()) return text;
  return replacePaths(std::move(text), s.shownPaths);
}

void log(int level, std::string const& category, std::string const& message, std::string const& file, int line) {
  // Every sink gets the message fit for a terminal: a value a file brought in cannot reach one raw by any path.
  Record r{level, String::terminalSafe(category), String::terminalSafe(message), file, line};
  // The copied pointers keep each sink alive during delivery even if another thread removes it
  // meanwhile; such a sink may still get this record after removeSink() returns.
  std::vector<std::shared_ptr<Sink>> sinks;
  bool console;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    sinks = s.sinks;
    console = s.console;
    if (!s.shownPaths.empty()) r.message = replacePaths(r.message, s.shownPaths);
  }
  if (console) {
    if (r.category.empty())
      std::fprintf(stderr, "[%s] %s\n", levelName(level), r.message.c_str());
    else
      std::fprintf(stderr, "[%s] %s: %s\n", levelName(level), r.category.c_str(), r.message.c_str());
  }
  // Runs without the lock, so a sink may itself call functions that take it, such as addSink().
  for (auto& sink : sinks) sink->write(r);
  ThreadRecords::observe(r);
}

namespace {
// Innermost ThreadRecords of this thread; m_outer links to the ones created before it.
thread_local ThreadRecords* t_records = nullptr;
}

ThreadRecords::ThreadRecords(int level) : m_level(level), m_outer(t_records) { t_records = this; }

// Restores the outer one, which is right only when objects are destroyed in reverse order of
// creation and on the thread that created them.
ThreadRecords::~ThreadRecords() { t_records = m_outer; }

std::string ThreadRecords::messages() const {
  std::string out;
  for (Record const& r : m_records) out += (out.empty() ? "" : "; ") + r.message;
  return out;
}

void ThreadRecords::observe(Record const& record) {
  // Walks outwards through the whole chain, so nested objects each get a copy, filtered by their
  // own level.
  for (ThreadRecords* r = t_records; r; r = r->m_outer)
    if (record.level >= r->m_level) r->m_records.push_back(record);
}

void addSink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks.push_back(std::move(sink));
}

void removeSink(Sink const* sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  std::erase_if(s.sinks, [&](auto const& p) { return p.get() == sink; });
}

void setConsoleEnabled(bool enabled) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.console = enabled;
}

void CapturingSink::write(Record const& record) {
  std::lock_guard lock(m_mutex);
  m_records.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lock(m_mutex);
  return m_records;
}

bool CapturingSink::contains(int level, std::string_view category, std::string_view text) const {
  std::lock_guard lock(m_mutex);
  return std::any_of(m_records.begin(), m_records.end(), [&](Record const& r) {
    return r.level == level && r.category == category && r.message.find(text) != std::string::npos;
  });
}

bool CapturingSink::containsText(std::string_view text) const {
  std::lock_guard lock(m_mutex);
  return std::any_of(m_records.begin(), m_records.end(),
                     [&](Record const& r) { return r.message.find(text) != std::string::npos; });
}

void CapturingSink::clear() {
  std::lock_guard lock(m_mutex);
  m_records.clear();
}

ScopedCapture::ScopedCapture(bool keepConsole) : m_sink(std::make_shared<CapturingSink>()) {
  {
    // The console flag is read before it is changed, so that nested captures, ended in reverse
    // order, each put back the state they found.
    auto& s = state();
    std::lock_guard lock(s.mutex);
    m_consoleWas = s.console;
  }
  if (!keepConsole) setConsoleEnabled(false);
  addSink(m_sink);
}

ScopedCapture::~ScopedCapture() {
  removeSink(m_sink.get());
  setConsoleEnabled(m_consoleWas);
}

}  // namespace Tessarin::Log
