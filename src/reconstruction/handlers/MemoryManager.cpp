/*
 * Moves the projections between main memory and the GPU around the steps of a solve. The option's
 * signal only sets a flag, the start event reads and clears it, and the two subset events stream
 * frames in and out. Each event first asks projections(), and a null answer, as from a missing
 * context, data term or residual, makes it return without touching a frame.
 */
#include "reconstruction/handlers/MemoryManager.h"

#include "reconstruction/ScopedSelection.h"
#include "reconstruction/Solver.h"

#include "GL/Context.h"

namespace Tessarin::CT {

MemoryManager::MemoryManager(Solver const& solver) : m_solver(solver) {
  registerParameter(&p_memoryManagement);
  p_memoryManagement.setParamType(8);
  p_memoryManagement.setAttribute("values", "AlwaysUploadToGL,StreamToGL");
  p_memoryManagement.setAttribute("tooltip", "keep every projection on the GPU for the whole solve, or upload each "
                                             "block of frames only while it is used (less GPU memory)");
  p_memoryManagement.signalValueChanged.connect(this, [this] { m_pendingChange = true; });
}

SharedImageSet const* MemoryManager::projections() const {
  // GPU copies are made and released only where a context is current; without one there is nothing to manage.
  if (!GL::Context::current()) return nullptr;
  Functional const* data = m_solver.problem().dataTermPtr();
  return data && data->residual() ? data->residual()->b() : nullptr;
}

// One frame without a GPU copy is enough to upload the whole set; if all have one, nothing
// happens.
void MemoryManager::uploadIfMissing(SharedImageSet const& b) const {
  for (SharedImage* image : b.images())
    if (!image->hasGl()) {
      b.uploadGl();
      return;
    }
}

void MemoryManager::startImpl(SharedImageSet&, Event, Progress*) {
  SharedImageSet const* b = projections();
  bool const changed = m_pendingChange;
  m_pendingChange = false;
  if (!b) return;
  if (p_memoryManagement.value() == AlwaysUploadToGL) {
    if (!m_solver.readsProjectionsOnce()) uploadIfMissing(*b);
  } else if (changed) {
    for (SharedImage* image : b->images()) image->makeExclusive(Image::Memory);
  }
}

void MemoryManager::preSubIterationImpl(SharedImageSet&, Event, Progress*, Selection const& subset) {
  SharedImageSet const* b = projections();
  if (!b || p_memoryManagement.value() != StreamToGL) return;
  // The guard puts the subset on b so that selectedImages() returns just its frames; an empty
  // subset means all of them.
  auto guard = detail::scopedSelection(b, subset, false, true);
  for (SharedImage* image : b->selectedImages(Selection::EmptyIsAll))
    if (!image->hasGl()) image->gl();
}

void MemoryManager::postSubIterationImpl(SharedImageSet&, Event, Progress*, Selection const& subset) {
  SharedImageSet const* b = projections();
  if (!b || p_memoryManagement.value() != StreamToGL) return;
  auto guard = detail::scopedSelection(b, subset, false, true);
  // Frames that had a GPU copy before the step lose it here too.
  for (SharedImage* image : b->selectedImages(Selection::EmptyIsAll)) image->makeExclusive(Image::Memory);
}

}  // namespace Tessarin::CT
