/*
 * Runs jobs on a lazily created thread pool and builds the column-wise reduction on top of it.
 * Exceptions end inside the queued wrapper, so a failing job does not stop the others.
 */
#include "Lib/ImageMath/DispatchThread.h"

#include "Core/Log.h"

#include <algorithm>
#include <exception>

namespace Tessarin::ImageMath::internal {

void dispatchThread(std::function<void()> job, std::unique_ptr<Threading::ThreadPool>& pool,
                    std::atomic<bool>* ok) {
  if (!pool) pool = std::make_unique<Threading::ThreadPool>(0);
  pool->addJob([job = std::move(job), ok] {
    try {
      job();
      return;
    } catch (std::exception const& e) {
      Log::error("ImageMath", "An image expression job failed: {}", e.what());
    } catch (...) {
      Log::error("ImageMath", "An image expression job failed");
    }
    // The flag is only ever cleared here, so one failure persists whatever later jobs do; the
    // caller sets it to true beforehand.
    if (ok) *ok = false;
  });
}

// Column indices must differ between jobs, as the columns are written concurrently without a lock.
// No status flag is passed on, so a job that throws is only logged and its column keeps its
// earlier values.
void reduceThreadPool(Eigen::MatrixXd& result, std::vector<int> const& indices,
                      std::vector<std::unique_ptr<ReductionWrapperBase>> const& jobs,
                      std::vector<Eigen::MatrixXi>* positions) {
  std::unique_ptr<Threading::ThreadPool> pool;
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
            // A position whose first component is negative is stored without the image index.
            if (p[0] >= 0) p[3] = column;
            (*positions)[ch].col(column) = p;
          }
        },
        pool);
  }
  // The jobs refer to the caller's matrices and wrappers, so returning earlier would leave them
  // dangling. The pool is null when every job was skipped.
  if (pool) pool->waitUntilFinished(0);
}

}  // namespace Tessarin::ImageMath::internal
