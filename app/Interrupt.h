#pragma once
// Ctrl-C while the command line works: the first one asks the work to stop (the running progress task is
// cancelled, file writes in progress fail and remove their temporary files), a second one ends the program at
// once.
namespace Tessarin {
class Progress;
}

namespace Tessarin::App {

/// Installs the SIGINT handler for the rest of the process and hands its flag to the file writers.
void installInterruptHandler();
/// Whether Ctrl-C was pressed since installInterruptHandler.
bool interrupted();

/// While alive, Ctrl-C also cancels this progress object (at once, when it was pressed before).
class InterruptCancels {
public:
  explicit InterruptCancels(Progress& progress);
  ~InterruptCancels();
  InterruptCancels(InterruptCancels const&) = delete;
  InterruptCancels& operator=(InterruptCancels const&) = delete;
};

}  // namespace Tessarin::App
