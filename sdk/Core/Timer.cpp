/*
 * Times a named span and writes one log line, if its level is enabled, when a running timer is
 * ended by stop, or by the destructor with m_logOnEnd set.
 */
#include "Core/Timer.h"

#include "Core/Log.h"
#include "Core/String.h"

namespace Tessarin {

LoggingTimer::LoggingTimer(std::string name, std::string category, bool start, int level, bool logOnEnd)
    : m_name(std::move(name)), m_category(std::move(category)), m_level(level), m_logOnEnd(logOnEnd) {
  if (start) this->start();
}

LoggingTimer::~LoggingTimer() {
  if (m_running && m_logOnEnd) stop();
}

void LoggingTimer::start() {
  m_timer.reset();
  m_running = true;
  m_logged = false;
}

double LoggingTimer::stop() {
  // A repeated stop returns the last measurement, 0 before the first one, and logs nothing.
  if (!m_running) return m_elapsed;
  m_elapsed = m_timer.getPassedMs();
  m_running = false;
  if (!m_logged && Log::enabled(m_level, m_category)) {
    m_logged = true;
    Log::log(m_level, m_category, m_name + ": " + String::formatFixed(m_elapsed, 3) + " ms");
  }
  return m_elapsed;
}

}  // namespace Tessarin
