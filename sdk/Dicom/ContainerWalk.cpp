/*
 * Forwards each step to the library's own successor call, adding it to one process-wide atomic
 * count.
 */
#include "Dicom/ContainerWalk.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcobject.h>

#include <atomic>

namespace Tessarin::Dicom {

namespace {
std::atomic<std::uint64_t> g_steps{0};
}

DcmObject* nextIn(DcmObject& container, DcmObject* entry) {
  // Counted before the result is known, so walking three entries to the closing null adds four.
  g_steps.fetch_add(1, std::memory_order_relaxed);
  return container.nextInContainer(entry);
}

std::uint64_t containerSteps() { return g_steps.load(std::memory_order_relaxed); }

}  // namespace Tessarin::Dicom
