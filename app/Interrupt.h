#pragma once
// Ctrl-C while work runs cancels it through its progress object; a second Ctrl-C ends the
// program at once.
namespace Tessarin {
class Progress;
}

namespace Tessarin::App {

class InterruptCancels {
public:
  explicit InterruptCancels(Progress& progress);
  ~InterruptCancels();
  InterruptCancels(InterruptCancels const&) = delete;
  InterruptCancels& operator=(InterruptCancels const&) = delete;
};

}  // namespace Tessarin::App
