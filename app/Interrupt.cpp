#include "Interrupt.h"

#include "Core/InterruptHook.h"
#include "Core/StagingFolder.h"
#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/Progress.h"

#include <cerrno>
#include <climits>
#include <atomic>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <sys/syscall.h>
#include <unistd.h>

namespace Tessarin::App {

namespace {
std::atomic<bool> g_interrupted{false};
std::atomic<Progress*> g_progress{nullptr};

// Read by the handler: written only while g_quitFoldersReady is false.
constexpr std::size_t kQuitFolders = 16;
char g_quitFolders[kQuitFolders][PATH_MAX];
std::size_t g_quitFolderCount = 0;
std::atomic<bool> g_quitFoldersReady{false};

void onInterrupt(int signal) {
  // A signal sent to the process may land on any thread that does not block it: a BLAS, OpenMP or llvmpipe
  // worker. An embedded interpreter acts on an interruption only when the hook runs on the main thread, so the
  // signal is handed on to it (the main thread's id is the process id), and counted there once.
  // The code the signal interrupted may be about to read errno.
  int const saved = errno;
  if (pid_t const pid = ::getpid(); ::syscall(SYS_gettid) != pid) {
    ::syscall(SYS_tgkill, pid, pid, signal);
    errno = saved;
    return;
  }
  if (g_interrupted.exchange(true)) {
    IO::AtomicFileWriter::removeOpenTemporaryFiles();
    if (g_quitFoldersReady.load())
      for (std::size_t i = 0; i < g_quitFolderCount; ++i) ::rmdir(g_quitFolders[i]);  // only an empty one goes
    _exit(130);
  }
  if (Progress* p = g_progress.load()) p->cancel();  // only stores an atomic flag
  callInterruptHook();  // a script blocked in the interpreter is interrupted too
  char const msg[] = "\nCancelling... (Ctrl-C again to quit at once)\n";
  [[maybe_unused]] auto n = write(STDERR_FILENO, msg, sizeof msg - 1);
  errno = saved;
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
  Filesystem::StagingFolder::setCancelFlag(&g_interrupted);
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

void endCancelledRun() {
  std::fflush(nullptr);
  // A library's finaliser (a threaded BLAS joining its workers, an interpreter joining a script's threads) may
  // wait for a thread the cancel left stuck: none of them runs. The outputs are gone and the message is out.
  _exit(130);
}

void removeOnQuit(std::vector<std::string> const& folders) {
  g_quitFoldersReady.store(false);
  g_quitFolderCount = 0;
  for (std::string const& folder : folders) {
    if (g_quitFolderCount == kQuitFolders || folder.size() >= PATH_MAX) break;
    std::memcpy(g_quitFolders[g_quitFolderCount], folder.c_str(), folder.size() + 1);
    ++g_quitFolderCount;
  }
  g_quitFoldersReady.store(g_quitFolderCount > 0);
}

InterruptCancels::InterruptCancels(Progress& progress) {
  g_progress.store(&progress);
  if (g_interrupted.load()) progress.cancel();
}

InterruptCancels::~InterruptCancels() { g_progress.store(nullptr); }

}  // namespace Tessarin::App
