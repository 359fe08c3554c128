/*
 * Draws progress as one line that is overwritten in place, and takes over console logging while
 * the bar exists on a terminal. Progress calls and log lines meet at m_mutex, so their output does
 * not mix. Without a terminal no sink is installed and progress calls return at once.
 */
#include "ProgressBar.h"
#include "TerminalGuard.h"

#include "Core/Log.h"
#include "Core/TerminalText.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace Tessarin::App {

namespace {
constexpr int kWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

class ProgressBar::LogThrough : public Log::Sink {
public:
  explicit LogThrough(ProgressBar& bar) : m_bar(bar) {}
  void write(Log::Record const& r) override {
    m_bar.printLog("[" + std::string(Log::levelName(r.level)) + "] " + (r.category.empty() ? "" : r.category + ": ") +
                   r.message);
  }

private:
  ProgressBar& m_bar;
};

ProgressBar::ProgressBar(std::FILE* out)
    : m_out(out ? out : terminalControlStream()), m_terminal(isatty(fileno(m_out)) != 0) {
  if (!m_terminal) return;
  m_log = std::make_shared<LogThrough>(*this);
  Log::setConsoleEnabled(false);
  Log::addSink(m_log);
}

ProgressBar::~ProgressBar() {
  finish();
  // The sink holds a reference to this bar, so it must be removed before the bar is gone.
  if (m_log) {
    Log::removeSink(m_log.get());
    Log::setConsoleEnabled(true);
  }
}

void ProgressBar::progressChanged(Progress const& progress, double fraction, std::string const& text) {
  if (!m_terminal) return;
  if (progress.depth() == 0) return;  // the last task just closed
  // clamp would let NaN through, and converting that to int in draw() is undefined.
  if (!std::isfinite(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  std::lock_guard lock(m_mutex);
  auto now = std::chrono::steady_clock::now();
  // Stored before the time check, so a redraw after a log line shows the latest state even if this
  // call draws nothing.
  m_fraction = fraction;
  m_text = text;
  if (fraction < 1.0 && m_drawn && now - m_lastDraw < kRedrawInterval) return;
  m_lastDraw = now;
  draw(fraction, text);
}

// The caller holds m_mutex. Nothing in here may log: the line would come back through printLog()
// and wait for the same mutex.
void ProgressBar::draw(double fraction, std::string const& text) {
  // Cells are rounded but the percentage is cut: 0.999 fills all 30 cells and shows 99%.
  int filled = static_cast<int>(fraction * kWidth + 0.5);
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  // The label may name a file: it is written to the unguarded stream, so it is made safe here.
  std::string const label = String::terminalSafe(text.size() > 40 ? text.substr(0, 37) + "..." : text);
  std::fprintf(m_out, "\r[%s] %3d%% %-40s", bar.c_str(), static_cast<int>(fraction * 100), label.c_str());
  std::fflush(m_out);
  m_drawn = true;
}

void ProgressBar::printLog(std::string const& line) {
  std::lock_guard lock(m_mutex);
  // "\r\033[K" clears the bar's line; the bar comes back below the log line.
  std::fprintf(m_out, "%s%s\n", m_drawn ? "\r\033[K" : "", line.c_str());
  if (m_drawn) draw(m_fraction, m_text);
  else std::fflush(m_out);
}

// Clearing m_drawn lets the destructor call this again without a second newline.
void ProgressBar::finish() {
  std::lock_guard lock(m_mutex);
  if (m_terminal && m_drawn) std::fputc('\n', m_out);
  m_drawn = false;
}

}  // namespace Tessarin::App
