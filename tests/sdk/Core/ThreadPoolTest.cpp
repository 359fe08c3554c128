/*
 * These tests drive the thread pool from outside: work enters through addJob, or through enqueue,
 * whose future carries the result or the exception, and waitUntilFinished is the barrier before
 * results are read. Jobs share atomics captured by reference. Those are declared after the pool
 * and so die before it, which is why a test waits or stops the pool before it ends: a late job
 * would write to a dead counter. The last test changes the process's environment and puts it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>

#include "Core/Log.h"
#include "Core/ThreadPool.h"

using namespace Tessarin;
using Threading::ThreadPool;

TEST(ThreadPool, RunsEveryJobOnceAndWaitReallyWaits) {
  ThreadPool pool(3);
  EXPECT_EQ(pool.numThreads(), 3);
  constexpr int kJobs = 200;
  std::vector<std::atomic<int>> runs(kJobs);
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i)
    pool.addJob([&, i] {
      // Jobs 0, 50, 100 and 150 are slow, so a wait that only watched the queue run empty could
      // return with finished below 200.
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++runs[i];
      ++finished;
    });
  EXPECT_TRUE(pool.waitUntilFinished());
  EXPECT_EQ(finished.load(), kJobs);  // nothing is still running once the wait returns
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(pool.numQueuedJobs(), 0u);
}

TEST(ThreadPool, TimeoutReturnsFalseWhileJobsRun) {
  ThreadPool pool(1);
  std::atomic<bool> release{false};
  pool.addJob([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_FALSE(pool.waitUntilFinished(20));
  // The only worker spins until this is set; an untimed wait before it would never return.
  release = true;
  EXPECT_TRUE(pool.waitUntilFinished());
}

TEST(ThreadPool, ExceptionsStayInsideThePool) {
  Log::ScopedCapture capture;
  ThreadPool pool(2);
  std::atomic<int> after{0};
  pool.addJob([] { throw std::runtime_error("job exploded"); });
  pool.addJob([&] { ++after; });
  auto future = pool.enqueue([](int x) -> int { if (x > 0) throw std::logic_error("bad"); return x; }, 1);
  auto fine = pool.enqueue([](int a, int b) { return a + b; }, 2, 3);
  pool.waitUntilFinished();
  EXPECT_EQ(after.load(), 1);
  // Two jobs throw but one failure is counted: addJob has no future, so its exception goes to the
  // log and this counter, while the enqueued one is kept for future.get().
  EXPECT_EQ(pool.numFailedJobs(), 1u);
  EXPECT_TRUE(capture->contains(Log::Error, "Core.ThreadPool", "job exploded"));
  EXPECT_THROW(future.get(), std::logic_error);
  EXPECT_EQ(fine.get(), 5);
}

TEST(ThreadPool, WaitFromInsideAJobDoesNotDeadlock) {
  ThreadPool pool(2);
  std::atomic<int> inner{0};
  pool.addJob([&] {
    for (int i = 0; i < 10; ++i) pool.addJob([&] { ++inner; });
    // The waiting job is itself unfinished and holds one of the two workers, so the wait must not
    // count its own caller.
    pool.waitUntilFinished();
    EXPECT_EQ(inner.load(), 10);
  });
  EXPECT_TRUE(pool.waitUntilFinished());
  EXPECT_EQ(inner.load(), 10);
}

TEST(ThreadPool, SizeAndStop) {
  Log::ScopedCapture capture;
  ThreadPool pool(1);
  // Zero is refused here, whereas the constructor takes 0 as a request for the default size.
  EXPECT_FALSE(pool.setNumThreads(0));
  EXPECT_TRUE(capture->contains(Log::Error, "Core.ThreadPool", "at least 1"));
  EXPECT_TRUE(pool.setNumThreads(4));
  EXPECT_EQ(pool.numThreads(), 4);
  std::atomic<int> n{0};
  for (int i = 0; i < 20; ++i) pool.addJob([&] { ++n; });
  pool.stop();  // queued jobs still run
  EXPECT_EQ(n.load(), 20);
  EXPECT_THROW(pool.enqueue([] {}), std::runtime_error);
  EXPECT_GE(ThreadPool::global().numThreads(), 1);
}

namespace {
// Threads of this process, as the kernel lists them.
int processThreads() {
  int n = 0;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
  return n;
}
}  // namespace

// A pool sized by default (the expression engine's, the global one) starts no more workers than
// OMP_NUM_THREADS gives the process, counted as the kernel counts them.
TEST(ThreadPool, DefaultSizeFollowsOmpNumThreads) {
  char const* old = std::getenv("OMP_NUM_THREADS");
  // Copied because setenv and unsetenv may invalidate the pointer getenv returned.
  std::optional<std::string> const saved = old ? std::optional<std::string>(old) : std::nullopt;
  int const cores = std::max(1, int(std::thread::hardware_concurrency()));
  struct Case {
    char const* value;
    int expected;
  };
  // A list counts by its first number, "3,1" giving 3; zero, words and trailing letters fall back
  // to the core count.
  for (Case const c : {Case{"1", 1}, Case{"2", 2}, Case{"3,1", 3}, Case{nullptr, cores}, Case{"0", cores},
                       Case{"many", cores}, Case{"2x", cores}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("OMP_NUM_THREADS", c.value, 1);
    else unsetenv("OMP_NUM_THREADS");
    // Threads of earlier tests may still be ending: a count is taken again when the process's other
    // threads changed while the pool lived.
    int before = 0, during = 0, after = -1;
    for (int attempt = 0; attempt < 5 && after != before; ++attempt) {
      before = processThreads();
      {
        ThreadPool pool(0);
        EXPECT_EQ(pool.numThreads(), c.expected);
        during = processThreads();
      }
      after = processThreads();
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(during - before, c.expected);
  }
  if (saved) setenv("OMP_NUM_THREADS", saved->c_str(), 1);
  else unsetenv("OMP_NUM_THREADS");
}
