#pragma once
// CPU jobs of image-expression assignments and reductions: one job per image, run on a pool that the first
// job creates; the caller waits until every job has run. Jobs must not throw (they are wrapped: an escaping
// exception is logged in "ImageMath" and the job counts as done).
#include "Lib/ImageMath/ReductionWrapperBase.h"

#include <Eigen/Core>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tessarin::ImageMath::internal {

/// Worker threads (hardware concurrency, at least 1) running queued jobs in order of arrival.
class JobPool {
public:
  explicit JobPool(unsigned threads = 0);
  ~JobPool();
  JobPool(JobPool const&) = delete;
  JobPool& operator=(JobPool const&) = delete;
  void add(std::function<void()> job);
  /// Returns when every queued job has finished.
  void waitUntilFinished();

private:
  void work();
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_jobs;
  int m_running = 0;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

/// Queues the job on the holder's pool, creating the pool on first use.
void dispatchThread(std::function<void()> job, std::unique_ptr<JobPool>& pool);

/// Evaluates every job on a pool; job k writes column indices[k] of the matrix (and, when positions are
/// asked, that column of each channel's position matrix, with the image index as fourth component).
/// Returns when all jobs are done. A job returning fewer values than rows leaves the neutral values.
void reduceThreadPool(Eigen::MatrixXd& result, std::vector<int> const& indices,
                      std::vector<std::unique_ptr<ReductionWrapperBase>> const& jobs,
                      std::vector<Eigen::MatrixXi>* positions);

}  // namespace Tessarin::ImageMath::internal
