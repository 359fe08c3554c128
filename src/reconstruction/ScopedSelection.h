#pragma once
// Frame selections changed for the length of a scope. scopedSelection saves a set's selection (and, in the
// second form, sets another one at once); the guard it returns puts the saved selection back when it goes,
// on every path out of the scope. Each flag blocks the set's selection-changed signal while the selection
// is restored (restoreBlocking) or while the new one is set (applyBlocking). A null set gives a guard that
// does nothing. Tests: tests/reconstruction/IterativeSolversTest.
#include "Lib/Selection.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT::detail {

class ScopedSelectionGuard {
public:
  ScopedSelectionGuard(SharedImageSet const* set, bool restoreBlocking);
  ScopedSelectionGuard(ScopedSelectionGuard&& other) noexcept;
  ScopedSelectionGuard(ScopedSelectionGuard const&) = delete;
  ScopedSelectionGuard& operator=(ScopedSelectionGuard const&) = delete;
  ScopedSelectionGuard& operator=(ScopedSelectionGuard&&) = delete;
  ~ScopedSelectionGuard();

  Selection const& saved() const { return m_saved; }

private:
  SharedImageSet* m_set;
  Selection m_saved;
  bool m_restoreBlocking;
};

[[nodiscard]] ScopedSelectionGuard scopedSelection(SharedImageSet const* set, bool restoreBlocking);
[[nodiscard]] ScopedSelectionGuard scopedSelection(SharedImageSet const* set, Selection const& selection,
                                                   bool restoreBlocking, bool applyBlocking);

}  // namespace Tessarin::CT::detail
