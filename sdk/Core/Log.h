#pragma once
// Host log: numbered levels, dotted categories, a global level and pluggable sinks.
//
// Levels: 1 debug, 2 info, 3 warning, 4 error, 5 fatal. A message is composed only when
// g_globalLevel <= level and isAccepted(level, category) agrees; the helpers below do both tests.
// Category thresholds are inherited along dots: a threshold on "CT" applies to "CT.Solver.FDK"
// unless a longer prefix has its own.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Tessarin::Log {

enum Level : int { Debug = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

/// Messages below this level are never composed.
extern std::atomic<int> g_globalLevel;

struct Record {
  int level = Info;
  std::string category;
  std::string message;
  std::string file;
  int line = -1;
};

class Sink {
public:
  virtual ~Sink() = default;
  virtual void write(Record const& record) = 0;
};

/// Whether a message of this level and category passes the per-category thresholds.
bool isAccepted(int level, std::string_view category);
/// Sets the threshold of a category and everything below it; level 0 removes the entry.
void setCategoryLevel(std::string const& category, int level);
void clearCategoryLevels();

/// Delivers a record to every sink (the default stderr sink included unless disabled).
void log(int level, std::string const& category, std::string const& message, std::string const& file = {},
         int line = -1);

void addSink(std::shared_ptr<Sink> sink);
void removeSink(Sink const* sink);
/// The built-in sink printing "[level] category: message" to stderr.
void setConsoleEnabled(bool enabled);

char const* levelName(int level);

/// Keeps every record in memory while alive; tests use it to check messages.
class CapturingSink : public Sink, public std::enable_shared_from_this<CapturingSink> {
public:
  void write(Record const& record) override;
  std::vector<Record> records() const;
  /// True when a record of this level and category contains the text.
  bool contains(int level, std::string_view category, std::string_view text) const;
  bool containsText(std::string_view text) const;
  void clear();

private:
  mutable std::mutex m_mutex;
  std::vector<Record> m_records;
};

/// Installs a CapturingSink for its lifetime and silences the console meanwhile.
class ScopedCapture {
public:
  explicit ScopedCapture(bool keepConsole = false);
  ~ScopedCapture();
  ScopedCapture(ScopedCapture const&) = delete;
  ScopedCapture& operator=(ScopedCapture const&) = delete;
  CapturingSink& sink() { return *m_sink; }
  CapturingSink* operator->() { return m_sink.get(); }

private:
  std::shared_ptr<CapturingSink> m_sink;
  bool m_consoleWas;
};

/// Copies the records this thread logs at `level` or above while it lives; they are delivered as usual. A caller
/// that reports the failure of code it called names the reason that code logged, instead of a generic one.
class ThreadRecords {
public:
  explicit ThreadRecords(int level = Error);
  ~ThreadRecords();
  ThreadRecords(ThreadRecords const&) = delete;
  ThreadRecords& operator=(ThreadRecords const&) = delete;
  std::vector<Record> const& records() const { return m_records; }
  /// The messages, joined with "; "; empty when there are none.
  std::string messages() const;
  /// Called by log() for every record of this thread, with every ThreadRecords alive on it.
  static void observe(Record const& record);

private:
  int m_level;
  std::vector<Record> m_records;
  ThreadRecords* m_outer;
};

inline bool enabled(int level, std::string_view category) {
  return g_globalLevel.load(std::memory_order_relaxed) <= level && isAccepted(level, category);
}

template <typename... Args>
void write(int level, std::string const& category, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, category)) log(level, category, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string const& category, fmt::format_string<Args...> f, Args&&... args) {
  write(Debug, category, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string const& category, fmt::format_string<Args...> f, Args&&... args) {
  write(Info, category, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string const& category, fmt::format_string<Args...> f, Args&&... args) {
  write(Warning, category, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string const& category, fmt::format_string<Args...> f, Args&&... args) {
  write(Error, category, f, std::forward<Args>(args)...);
}

}  // namespace Tessarin::Log
