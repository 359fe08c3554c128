#pragma once
// Wall-clock timers on the steady clock.
#include <chrono>
#include <string>

namespace Tessarin {

class Timer {
public:
  Timer() : m_start(Clock::now()) {}
  void reset() { m_start = Clock::now(); }
  double getPassedMs() const { return std::chrono::duration<double, std::milli>(Clock::now() - m_start).count(); }
  double getPassedMsAndReset() {
    auto now = Clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - m_start).count();
    m_start = now;
    return ms;
  }
  double getPassedSeconds() const { return getPassedMs() / 1000.0; }

private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point m_start;
};

/// Logs "<name>: <ms> ms" in its category when it ends (destruction or stop), at the given level.
class LoggingTimer {
public:
  /// start: begin timing now (else at start()); logOnEnd: write the line when destroyed.
  LoggingTimer(std::string name, std::string category, bool start = true, int level = 1, bool logOnEnd = true);
  ~LoggingTimer();
  LoggingTimer(LoggingTimer const&) = delete;
  LoggingTimer& operator=(LoggingTimer const&) = delete;

  void start();
  /// Ends timing, logs (once) and returns the elapsed milliseconds.
  double stop();
  double getPassedMs() const { return m_running ? m_timer.getPassedMs() : m_elapsed; }

private:
  std::string m_name;
  std::string m_category;
  int m_level;
  bool m_logOnEnd;
  bool m_running = false;
  bool m_logged = false;
  double m_elapsed = 0.0;
  Timer m_timer;
};

}  // namespace Tessarin
