/*
 * Hands jobs from push through m_queue to workerLoop, or to a job waiting in waitUntilFinished,
 * and runs them in runJob with the mutex released. m_mutex guards the queue, the counts of active
 * and waiting jobs and both stop flags; m_wake rouses workers, m_done rouses those who wait for
 * jobs to finish. shutdown ends the workers behind m_stopping, which start clears again, so
 * setNumThreads resizes by calling one after the other. m_stopped is set by stop and stays set.
 */
#include "Core/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "Core/Log.h"

namespace Tessarin::Threading {

namespace {
constexpr char const* kCategory = "Core.ThreadPool";
// The pool whose workerLoop runs on this thread, null on other threads; a worker of another pool
// therefore counts as an outside thread here.
thread_local ThreadPool const* t_currentPool = nullptr;

// The CPU share the user set (OMP_NUM_THREADS, its first level when it lists several), by default every core:
// a pool sized by default never starts more workers than the OpenMP parts would use.
int defaultThreads() {
  int const cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  char const* value = std::getenv("OMP_NUM_THREADS");
  if (!value) return cores;
  char* end = nullptr;
  long const n = std::strtol(value, &end, 10);
  // "8,4" gives 8, while "8x", "0" and an empty value fall back to every core.
  if (end == value || n <= 0 || (*end != '\0' && *end != ',')) return cores;
  return static_cast<int>(std::min<long>(n, 4096));
}
}  // namespace

ThreadPool::ThreadPool(int numThreads) { start(numThreads > 0 ? numThreads : defaultThreads()); }

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::start(int n) {
  std::lock_guard lock(m_mutex);
  m_stopping = false;
  m_workers.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) m_workers.emplace_back([this] { workerLoop(); });
}

void ThreadPool::shutdown() {
  {
    // Setting the flag under the mutex keeps a worker from missing the wake-up between testing its
    // condition and going to sleep. The joins below run without the mutex, since the workers need
    // it to drain the queue.
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  for (auto& t : m_workers)
    if (t.joinable()) t.join();
  m_workers.clear();
}

int ThreadPool::numThreads() const {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(m_workers.size());
}

bool ThreadPool::setNumThreads(int n) {
  if (n <= 0) {
    Log::log(Log::Error, kCategory, "Refusing a thread-pool size of " + std::to_string(n) + "; it must be at least 1.");
    return false;
  }
  if (isWorkerThread()) {
    Log::log(Log::Error, kCategory, "A thread-pool job cannot resize its own pool.");
    return false;
  }
  if (isStopped()) return false;
  waitUntilFinished(0);
  if (numThreads() == n) return true;
  shutdown();
  start(n);
  return true;
}

void ThreadPool::push(std::function<void()> job, bool throwIfStopped) {
  if (!job) return;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped || m_stopping) {
      if (throwIfStopped) throw std::runtime_error("Called enqueue() on stopped ThreadPool");
      Log::log(Log::Error, kCategory, "A job was queued on a stopped thread pool; it is dropped.");
      return;
    }
    m_queue.push_back(std::move(job));
    // Workers in a nested wait sleep on m_done, not on m_wake; without this call a job queued
    // while all of them wait there would find nobody to run it.
    if (m_nestedWaiters > 0) m_done.notify_all();
  }
  m_wake.notify_one();
}

void ThreadPool::addJob(std::function<void()> job) { push(std::move(job), false); }

void ThreadPool::runJob(std::function<void()>& job) {
  try {
    job();
  } catch (std::exception const& e) {
    ++m_failed;
    Log::log(Log::Error, kCategory, std::string("A thread-pool job failed: ") + e.what());
  } catch (...) {
    ++m_failed;
    Log::log(Log::Error, kCategory, "A thread-pool job failed with an unknown exception.");
  }
}

void ThreadPool::workerLoop() {
  t_currentPool = this;
  std::unique_lock lock(m_mutex);
  while (true) {
    m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) {
      if (m_stopping) break;
      continue;
    }
    std::function<void()> job = std::move(m_queue.front());
    m_queue.pop_front();
    // Counted before the mutex is released, so no waiter sees an empty queue and no active job
    // while this one is in hand.
    ++m_active;
    lock.unlock();
    runJob(job);
    job = nullptr;  // captured state dies before the job counts as finished
    lock.lock();
    --m_active;
    if (m_queue.empty()) m_done.notify_all();
  }
  t_currentPool = nullptr;
}

bool ThreadPool::waitUntilFinished(int timeoutMs) {
  std::unique_lock lock(m_mutex);
  if (t_currentPool == this) {
    // Inside one of our jobs: help running the queue, then wait for the other jobs (not for
    // ourselves). Jobs waiting here count as finished for each other, so they cannot deadlock.
    ++m_nestedWaiters;
    // One more waiter can satisfy those already asleep: when two active jobs both wait, m_active
    // and m_nestedWaiters are both 2 and both may return.
    m_done.notify_all();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool done = true;
    while (true) {
      while (!m_queue.empty()) {
        std::function<void()> job = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_active;
        lock.unlock();
        runJob(job);
        job = nullptr;
        lock.lock();
        --m_active;
      }
      if (m_active <= m_nestedWaiters) break;
      auto ready = [this] { return !m_queue.empty() || m_active <= m_nestedWaiters; };
      // The deadline limits the sleep, not the jobs run above: a job taken from the queue is
      // finished even if the time passes meanwhile.
      if (timeoutMs > 0) {
        if (!m_done.wait_until(lock, deadline, ready)) {
          done = false;
          break;
        }
      } else {
        m_done.wait(lock, ready);
      }
    }
    --m_nestedWaiters;
    return done;
  }
  auto allDone = [this] { return m_queue.empty() && m_active == 0; };
  if (timeoutMs > 0) return m_done.wait_for(lock, std::chrono::milliseconds(timeoutMs), allDone);
  m_done.wait(lock, allDone);
  return true;
}

void ThreadPool::stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return;
  }
  if (isWorkerThread()) {
    Log::log(Log::Error, kCategory, "A thread-pool job cannot stop its own pool.");
    return;
  }
  shutdown();  // workers drain the queue before they end
  std::lock_guard lock(m_mutex);
  m_stopped = true;
}

bool ThreadPool::isStopped() const {
  std::lock_guard lock(m_mutex);
  return m_stopped;
}

std::size_t ThreadPool::numQueuedJobs() const {
  std::lock_guard lock(m_mutex);
  return m_queue.size();
}

bool ThreadPool::isWorkerThread() const { return t_currentPool == this; }

ThreadPool& ThreadPool::global() {
  // Built by the first caller; other threads arriving meanwhile are held until it is ready.
  static ThreadPool pool(0);
  return pool;
}

bool ThreadPool::setGlobalSize(int n) { return global().setNumThreads(n); }

}  // namespace Tessarin::Threading
