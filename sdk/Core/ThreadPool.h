#pragma once
// A fixed set of worker threads running queued jobs first in, first out.
//
// Exceptions never cross the pool: a job queued with addJob that throws is caught, counted and
// logged as an error in "Core.ThreadPool"; a job queued with enqueue keeps its exception in the
// returned future. waitUntilFinished returns when every job queued so far has finished; called
// from inside one of the pool's own jobs it helps running the queue and waits for all other jobs.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace Tessarin::Threading {

class ThreadPool {
public:
  /// numThreads <= 0 uses the number of hardware threads (at least 1).
  explicit ThreadPool(int numThreads = 0);
  /// Runs every queued job to its end, then stops the workers.
  ~ThreadPool();
  ThreadPool(ThreadPool const&) = delete;
  ThreadPool& operator=(ThreadPool const&) = delete;

  int numThreads() const;
  /// Waits for the queued jobs, then restarts with n workers; n <= 0 is refused with an error log.
  bool setNumThreads(int n);

  /// Queues a job; its exceptions are caught and reported.
  void addJob(std::function<void()> job);
  /// Queues f(args...) and returns its future (exceptions are stored in it).
  template <typename F, typename... A>
  auto enqueue(F&& f, A&&... args) -> std::future<std::invoke_result_t<F, A...>> {
    using R = std::invoke_result_t<F, A...>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        [f = std::forward<F>(f), ... args = std::forward<A>(args)]() mutable { return std::invoke(f, args...); });
    std::future<R> future = task->get_future();
    push([task] { (*task)(); }, true);
    return future;
  }

  /// True when every queued job has finished; false when timeoutMs (> 0) passed first.
  bool waitUntilFinished(int timeoutMs = 0);
  void join() { waitUntilFinished(0); }
  /// Stops accepting jobs, runs what is queued and ends the workers.
  void stop();
  bool isStopped() const;

  std::size_t numQueuedJobs() const;
  /// Jobs queued with addJob that ended by an exception since construction.
  std::size_t numFailedJobs() const { return m_failed.load(); }
  /// Whether the calling thread is one of this pool's workers.
  bool isWorkerThread() const;

  /// The process-wide pool (hardware threads), created on first use.
  static ThreadPool& global();
  /// Sets the size of the global pool; n <= 0 is refused.
  static bool setGlobalSize(int n);

private:
  void push(std::function<void()> job, bool throwIfStopped);
  void start(int n);
  void shutdown();
  void workerLoop();
  void runJob(std::function<void()>& job);

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<std::function<void()>> m_queue;
  std::vector<std::thread> m_workers;
  std::size_t m_active = 0;
  std::size_t m_nestedWaiters = 0;
  bool m_stopping = false;
  bool m_stopped = false;
  std::atomic<std::size_t> m_failed{0};
};

}  // namespace Tessarin::Threading
