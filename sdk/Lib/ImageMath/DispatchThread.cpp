#include "Lib/ImageMath/DispatchThread.h"

#include "Core/Log.h"

#include <algorithm>
#include <exception>

namespace Tessarin::ImageMath::internal {

JobPool::JobPool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  m_threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { work(); });
}

JobPool::~JobPool() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (std::thread& t : m_threads) t.join();
}

void JobPool::add(std::function<void()> job) {
  {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
}

void JobPool::waitUntilFinished() {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_jobs.empty() && m_running == 0; });
}

void JobPool::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
    if (m_jobs.empty()) return;
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    ++m_running;
    lock.unlock();
    try {
      job();
    } catch (std::exception const& e) {
      Log::error("ImageMath", "An image expression job failed: {}", e.what());
    } catch (...) {
      Log::error("ImageMath", "An image expression job failed");
    }
    lock.lock();
    --m_running;
    if (m_jobs.empty() && m_running == 0) m_idle.notify_all();
  }
}

void dispatchThread(std::function<void()> job, std::unique_ptr<JobPool>& pool) {
  if (!pool) pool = std::make_unique<JobPool>();
  pool->add(std::move(job));
}

void reduceThreadPool(Eigen::MatrixXd& result, std::vector<int> const& indices,
                      std::vector<std::unique_ptr<ReductionWrapperBase>> const& jobs,
                      std::vector<Eigen::MatrixXi>* positions) {
  std::unique_ptr<JobPool> pool;
  for (std::size_t k = 0; k < jobs.size() && k < indices.size(); ++k) {
    ReductionWrapperBase const* job = jobs[k].get();
    int column = indices[k];
    if (!job || column < 0 || column >= result.cols()) continue;
    dispatchThread(
        [&result, positions, job, column] {
          std::vector<Eigen::Vector4i> local;
          Eigen::VectorXd values = job->eval(positions ? &local : nullptr);
          // Each job writes only its own column.
          if (values.size() != result.rows()) return;
          result.col(column) = values;
          if (!positions) return;
          for (std::size_t ch = 0; ch < positions->size() && ch < local.size(); ++ch) {
            Eigen::Vector4i p = local[ch];
            if (p[0] >= 0) p[3] = column;
            (*positions)[ch].col(column) = p;
          }
        },
        pool);
  }
  if (pool) pool->waitUntilFinished();
}

}  // namespace Tessarin::ImageMath::internal
