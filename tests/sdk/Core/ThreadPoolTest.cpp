#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    pool.waitUntilFinished();
    EXPECT_EQ(inner.load(), 10);
  });
  EXPECT_TRUE(pool.waitUntilFinished());
  EXPECT_EQ(inner.load(), 10);
}

TEST(ThreadPool, SizeAndStop) {
  Log::ScopedCapture capture;
  ThreadPool pool(1);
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
