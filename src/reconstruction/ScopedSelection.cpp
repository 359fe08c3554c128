#include "reconstruction/ScopedSelection.h"

#include "Core/Signal.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT::detail {

// The selection belongs to the set's observable state, not to its pixels: a guard over a const set may
// put it back, as the solvers that borrow their projections read-only must.
ScopedSelectionGuard::ScopedSelectionGuard(SharedImageSet const* set, bool restoreBlocking)
    : m_set(const_cast<SharedImageSet*>(set)), m_restoreBlocking(restoreBlocking) {
  if (m_set) m_saved = m_set->selection();
}

ScopedSelectionGuard::ScopedSelectionGuard(ScopedSelectionGuard&& other) noexcept
    : m_set(other.m_set), m_saved(std::move(other.m_saved)), m_restoreBlocking(other.m_restoreBlocking) {
  other.m_set = nullptr;
}

ScopedSelectionGuard::~ScopedSelectionGuard() {
  if (!m_set || m_set->selection() == m_saved) return;
  if (m_restoreBlocking) {
    SignalBlocker block(m_set->signalSelectionChanged);
    m_set->setSelection(m_saved);
  } else {
    m_set->setSelection(m_saved);
  }
}

ScopedSelectionGuard scopedSelection(SharedImageSet const* set, bool restoreBlocking) {
  return ScopedSelectionGuard(set, restoreBlocking);
}

ScopedSelectionGuard scopedSelection(SharedImageSet const* set, Selection const& selection, bool restoreBlocking,
                                     bool applyBlocking) {
  ScopedSelectionGuard guard(set, restoreBlocking);
  if (auto* s = const_cast<SharedImageSet*>(set)) {
    if (applyBlocking) {
      SignalBlocker block(s->signalSelectionChanged);
      s->setSelection(selection);
    } else {
      s->setSelection(selection);
    }
  }
  return guard;
}

}  // namespace Tessarin::CT::detail
