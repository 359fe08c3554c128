/*
 * Listens to its own progress, maps each fraction onto the parent task's steps and takes over the
 * parent's cancellation, at construction and on each report.
 */
#include "Lib/SubProgress.h"

#include <algorithm>
#include <cmath>

namespace Tessarin {

SubProgress::SubProgress(Progress::Task& parent, double begin, double end)
    : m_parent(parent), m_begin(begin), m_end(end) {
  addListener(this);
  if (parent.wasCanceled()) cancel();
}

SubProgress::~SubProgress() { removeListener(this); }

void SubProgress::progressChanged(Progress const&, double fraction, std::string const&) {
  if (m_parent.wasCanceled()) cancel();
  int const steps = m_parent.steps();
  if (steps <= 0) return;
  double const f = std::clamp(m_begin + fraction * (m_end - m_begin), 0.0, 1.0);
  // For the part [0.5, 1] of 10 steps, fraction 0.4 gives f = 0.7 and step 7; the 1e-9 keeps
  // rounding error from flooring that to 6.
  int const step = int(std::floor(f * steps + 1e-9));
  if (step > m_parent.currentStep()) m_parent.setCurrentStep(step);
}

}  // namespace Tessarin
