#pragma once
// Process-wide counts of the steps that cost time and memory in proportion to the data: frames resampled,
// projections and backprojections, solves, whole images copied and images moved to the GPU. Creating or
// configuring an algorithm does none of them (that is compute's work); the tests read the counts to show it.
// Counting is one relaxed atomic increment per step.
// Tests: tests/plugin/AlgorithmCreationTest.cpp.
#include <cstdint>

namespace Tessarin {

enum class Work : int { Resampling, Projection, Solve, ImageCopy, Upload };
inline constexpr int kWorkKinds = 5;

/// Counts one step (or `n`) of that kind.
void countWork(Work kind, std::int64_t n = 1);
/// The steps of that kind since the process started.
std::int64_t workCount(Work kind);
/// The name of a kind ("resampling", "projection", "solve", "image copy", "upload").
char const* workName(Work kind);

}  // namespace Tessarin
