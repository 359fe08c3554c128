/*
 * Keeps one process-wide function pointer in a lock-free atomic, so that a signal handler can
 * fetch and call it without taking a lock.
 */
#include "Core/InterruptHook.h"

#include <atomic>

namespace Tessarin {

namespace {
std::atomic<void (*)()> g_hook{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free, "read inside a signal handler");
}  // namespace

void setInterruptHook(void (*hook)()) { g_hook.store(hook); }

void clearInterruptHook(void (*hook)()) {
  // The exchange overwrites its first argument on a mismatch, hence the copy; a hook registered
  // later by other code stays.
  void (*expected)() = hook;
  g_hook.compare_exchange_strong(expected, nullptr);
}

void callInterruptHook() {
  if (void (*hook)() = g_hook.load()) hook();
}

}  // namespace Tessarin
