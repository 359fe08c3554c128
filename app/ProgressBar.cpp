#include "ProgressBar.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace Tessarin::App {

namespace {
constexpr int kWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
}  // namespace

ProgressBar::ProgressBar(std::FILE* out) : m_out(out), m_terminal(isatty(fileno(out)) != 0) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::progressChanged(Progress const& progress, double fraction, std::string const& text) {
  if (progress.depth() == 0) return;  // the last task just closed
  if (!std::isfinite(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  std::lock_guard lock(m_mutex);
  if (m_terminal) {
    auto now = std::chrono::steady_clock::now();
    if (fraction < 1.0 && m_drawn && now - m_lastDraw < kRedrawInterval) return;
    m_lastDraw = now;
    draw(fraction, text);
  } else {
    int tenth = static_cast<int>(fraction * 10);
    if (tenth == m_lastTenth) return;
    m_lastTenth = tenth;
    draw(fraction, text);
  }
}

void ProgressBar::draw(double fraction, std::string const& text) {
  int filled = static_cast<int>(fraction * kWidth + 0.5);
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  std::string label = text.size() > 40 ? text.substr(0, 37) + "..." : text;
  if (m_terminal)
    std::fprintf(m_out, "\r[%s] %3d%% %-40s", bar.c_str(), static_cast<int>(fraction * 100), label.c_str());
  else
    std::fprintf(m_out, "[%s] %3d%% %s\n", bar.c_str(), static_cast<int>(fraction * 100), label.c_str());
  std::fflush(m_out);
  m_drawn = true;
}

void ProgressBar::finish() {
  std::lock_guard lock(m_mutex);
  if (m_terminal && m_drawn) std::fputc('\n', m_out);
  m_drawn = false;
}

}  // namespace Tessarin::App
