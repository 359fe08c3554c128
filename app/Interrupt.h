#pragma once
// Ctrl-C (SIGINT), SIGTERM or SIGHUP while the command line works: the first one asks the work to stop (the
// running progress task is cancelled, file writes in progress fail and remove their temporary files), a second
// one removes the temporary files of the writes in progress and ends the program at once. A signal that lands on
// another thread is handed on to the main thread and counted there.
#include <string>
#include <vector>

namespace Tessarin {
class Progress;
}

namespace Tessarin::App {

/// Installs the SIGINT, SIGTERM and SIGHUP handler for the rest of the process and hands its flag to the file writers.
void installInterruptHandler();
/// Only the handler, with no call into a library: safe before any library initialiser has run.
void installEarlyInterruptHandler();
/// The default actions again (commands that do no work to stop); a signal that came already ends the process.
void restoreDefaultSignals();
/// Whether Ctrl-C was pressed (or SIGTERM, SIGHUP came) since installInterruptHandler.
bool interrupted();
/// Ends a cancelled run (exit code 130) once its outputs are removed and its message printed: streams flushed,
/// and no library finaliser or static destructor run, since one may wait for a thread that will never end.
[[noreturn]] void endCancelledRun();
/// The folders (deepest first) that a second signal, which ends the program at once, removes as far as they are
/// empty: the output folders the run made. An empty list: none.
void removeOnQuit(std::vector<std::string> const& folders);

/// While alive, Ctrl-C also cancels this progress object (at once, when it was pressed before).
class InterruptCancels {
public:
  explicit InterruptCancels(Progress& progress);
  ~InterruptCancels();
  InterruptCancels(InterruptCancels const&) = delete;
  InterruptCancels& operator=(InterruptCancels const&) = delete;
};

}  // namespace Tessarin::App
