/*
 * Keeps one atomic counter for each kind of work, which countWork raises and workCount reads from
 * any thread.
 */
#include "Core/WorkCounts.h"

#include <atomic>

namespace Tessarin {

namespace {
// Indexed by the value of Work, so kWorkKinds must grow with the enumeration.
std::atomic<std::int64_t> g_counts[kWorkKinds];
}  // namespace

void countWork(Work kind, std::int64_t n) { g_counts[int(kind)].fetch_add(n, std::memory_order_relaxed); }

std::int64_t workCount(Work kind) { return g_counts[int(kind)].load(std::memory_order_relaxed); }

char const* workName(Work kind) {
  switch (kind) {
    case Work::Resampling: return "resampling";
    case Work::Projection: return "projection";
    case Work::Solve: return "solve";
    case Work::ImageCopy: return "image copy";
    case Work::Upload: return "upload";
  }
  return "";
}

}  // namespace Tessarin
