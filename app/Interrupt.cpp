#include "Interrupt.h"

#include "Lib/Progress.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace Tessarin::App {

namespace {
std::atomic<Progress*> g_progress{nullptr};
struct sigaction g_previous {};

void onInterrupt(int) {
  Progress* p = g_progress.load();
  if (p && !p->isCancelled()) {
    p->cancel();  // only stores an atomic flag
    char const msg[] = "\nCancelling...\n";
    [[maybe_unused]] auto n = write(STDERR_FILENO, msg, sizeof msg - 1);
    return;
  }
  _exit(130);
}
}  // namespace

InterruptCancels::InterruptCancels(Progress& progress) {
  g_progress.store(&progress);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &g_previous);
}

InterruptCancels::~InterruptCancels() {
  sigaction(SIGINT, &g_previous, nullptr);
  g_progress.store(nullptr);
}

}  // namespace Tessarin::App
