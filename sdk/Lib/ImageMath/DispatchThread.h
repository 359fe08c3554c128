#pragma once
// CPU jobs of image-expression assignments and reductions: one job per image, run on a pool that the first
// job creates (hardware concurrency threads); the caller waits until every job has run. An exception
// escaping a job is caught and logged in "ImageMath"; the job counts as done, and as failed: it clears the
// caller's status flag when one is given.
#include "Lib/ImageMath/ReductionWrapperBase.h"

#include <Eigen/Core>

#include "Core/ThreadPool.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace Tessarin::ImageMath::internal {

/// Queues the job on the holder's pool, creating the pool on first use. A job that throws sets *ok to false.
void dispatchThread(std::function<void()> job, std::unique_ptr<Threading::ThreadPool>& pool,
                    std::atomic<bool>* ok = nullptr);

/// Evaluates every job on a pool; job k writes column indices[k] of the matrix (and, when positions are
/// asked, that column of each channel's position matrix, with the image index as fourth component).
/// Returns when all jobs are done. A job returning fewer values than rows leaves the neutral values.
void reduceThreadPool(Eigen::MatrixXd& result, std::vector<int> const& indices,
                      std::vector<std::unique_ptr<ReductionWrapperBase>> const& jobs,
                      std::vector<Eigen::MatrixXi>* positions);

}  // namespace Tessarin::ImageMath::internal
