#pragma once
// Draws the progress of long work on the terminal: one redrawn line on a terminal, a line per
// tenth of the work otherwise (logs, pipes).
#include "Lib/Progress.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace Tessarin::App {

class ProgressBar : public Progress::Listener {
public:
  explicit ProgressBar(std::FILE* out = stderr);
  ~ProgressBar() override;
  void progressChanged(Progress const& progress, double fraction, std::string const& text) override;
  /// Ends the bar's line.
  void finish();

private:
  void draw(double fraction, std::string const& text);

  std::FILE* m_out;
  bool m_terminal;
  bool m_drawn = false;
  int m_lastTenth = -1;
  std::chrono::steady_clock::time_point m_lastDraw{};
  std::mutex m_mutex;
};

}  // namespace Tessarin::App
