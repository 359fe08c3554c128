#pragma once
// A progress object standing for the part [begin, end] of a parent task: what runs on it moves the parent
// task over that part (in the parent's own steps), and a cancelled parent cancels it. Work below only
// needs a `Progress*`, so a nested algorithm reports into its share of the caller's bar.
// Tests: tests/registration/XRay2D3DRegistrationTest.cpp.
#include "Lib/Progress.h"

namespace Tessarin {

class SubProgress : public Progress, private Progress::Listener {
public:
  SubProgress(Progress::Task& parent, double begin, double end);
  ~SubProgress() override;

private:
  void progressChanged(Progress const& progress, double fraction, std::string const& text) override;
  Progress::Task& m_parent;
  double m_begin, m_end;
};

}  // namespace Tessarin
