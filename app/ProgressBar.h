#pragma once
// Draws the progress of long work on the terminal: one redrawn line. Written to a pipe or a file (logs) it
// draws nothing: a line per step there is noise, and the step times are printed anyway. While the bar is
// drawn, log lines go through it: the bar line is cleared, the log line printed and the bar drawn again below,
// so that no log line is glued to the bar.
#include "Lib/Progress.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace Tessarin::App {

class ProgressBar : public Progress::Listener {
public:
  /// Draws on `out`, by default the unguarded stderr (TerminalGuard.h).
  explicit ProgressBar(std::FILE* out = nullptr);
  ~ProgressBar() override;
  void progressChanged(Progress const& progress, double fraction, std::string const& text) override;
  /// Ends the bar's line.
  void finish();

private:
  class LogThrough;
  friend class LogThrough;
  void draw(double fraction, std::string const& text);
  void printLog(std::string const& line);

  std::FILE* m_out;
  bool m_terminal;
  bool m_drawn = false;
  double m_fraction = 0;
  std::string m_text;
  std::chrono::steady_clock::time_point m_lastDraw{};
  std::shared_ptr<LogThrough> m_log;
  std::mutex m_mutex;
};

}  // namespace Tessarin::App
