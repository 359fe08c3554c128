#include "Interrupt.h"

#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/Progress.h"

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace Tessarin::App {

namespace {
std::atomic<bool> g_interrupted{false};
std::atomic<Progress*> g_progress{nullptr};

void onInterrupt(int) {
  if (g_interrupted.exchange(true)) {
    IO::AtomicFileWriter::removeOpenTemporaryFiles();
    _exit(130);
  }
  if (Progress* p = g_progress.load()) p->cancel();  // only stores an atomic flag
  char const msg[] = "\nCancelling... (Ctrl-C again to quit at once)\n";
  [[maybe_unused]] auto n = write(STDERR_FILENO, msg, sizeof msg - 1);
}
}  // namespace

void installEarlyInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // What `timeout`, batch schedulers and container stops send asks for the same orderly stop as Ctrl-C.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &sa, nullptr);
}

void installInterruptHandler() {
  IO::AtomicFileWriter::setCancelFlag(&g_interrupted);
  installEarlyInterruptHandler();
}

void restoreDefaultSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &sa, nullptr);
  if (g_interrupted.load()) _exit(130);
}

bool interrupted() { return g_interrupted.load(); }

InterruptCancels::InterruptCancels(Progress& progress) {
  g_progress.store(&progress);
  if (g_interrupted.load()) progress.cancel();
}

InterruptCancels::~InterruptCancels() { g_progress.store(nullptr); }

}  // namespace Tessarin::App
