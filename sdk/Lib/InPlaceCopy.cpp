/*
 * Keeps clones of the frames and components a compute is about to rewrite, and restores them on
 * request. keep fills the two member lists and is all or nothing: a failed copy empties both.
 * putBack walks the frames first and the components second, then clears, so a kept state is
 * restored at most once. Sets are held by plain pointer, so they must outlive the kept state.
 */
#include "Lib/InPlaceCopy.h"

#include <algorithm>
#include <new>
#include <typeinfo>

#include "Lib/DataComponent.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin {

namespace {
/// The component of `list` that stands for `c`: same class and id.
DataComponentBase* counterpart(DataComponentList const& list, DataComponentBase const& c) {
  for (DataComponentBase* x : list.components())
    if (typeid(*x) == typeid(c) && x->id() == c.id()) return x;
  return nullptr;
}

// Extra components are removed first. A match on class and id is assigned to rather than replaced,
// so pointers to it stay valid; a component that has vanished from the live list returns as a
// clone, hence as a new object.
void putBackList(DataComponentList& live, DataComponentList const& kept) {
  for (DataComponentBase* c : live.components())
    if (!counterpart(kept, *c)) live.remove(c);
  for (DataComponentBase* k : kept.components()) {
    if (DataComponentBase* c = counterpart(live, *k)) c->assign(*k);
    else live.add(k->clone());
  }
}

template <typename T>
bool holds(std::vector<T> const& kept, SharedImageSet const* set) {
  return std::any_of(kept.begin(), kept.end(), [set](T const& k) { return k.set == set; });
}
}  // namespace

InPlaceCopy::InPlaceCopy() = default;
InPlaceCopy::~InPlaceCopy() = default;

void InPlaceCopy::clear() {
  m_frames.clear();
  m_components.clear();
}

bool InPlaceCopy::keep(InPlaceWrites const& writes, SharedImageSet** refused) {
  SharedImageSet* current = nullptr;
  try {
    for (SharedImageSet* set : writes.frames) {
      if (!set || holds(m_frames, set)) continue;
      // Remembered before anything is cloned, so that the handler below can name the set whose
      // copy failed.
      current = set;
      Frames kept;
      kept.set = set;
      for (int i = 0; i < set->size(); ++i) {
        std::shared_ptr<SharedImage> frame = set->getShared(i);
        std::unique_ptr<SharedImage> copy = frame ? frame->clone() : nullptr;
        // A null frame and a failed clone take the same exit as a real allocation failure.
        if (!copy) throw std::bad_alloc();
        // Shared ownership keeps the original frame object alive even if the compute drops it from
        // the set.
        kept.frames.push_back(std::move(frame));
        kept.copies.push_back(std::move(copy));
      }
      m_frames.push_back(std::move(kept));
    }
    for (SharedImageSet* set : writes.components) {
      if (!set || holds(m_components, set)) continue;
      current = set;
      Components kept;
      kept.set = set;
      kept.own = std::make_unique<DataComponentList>(set->components());
      ElementwiseDataComponentList const& elements = set->elementwiseComponents();
      for (int i = 0; i < elements.size(); ++i) kept.perFrame.push_back(std::make_unique<DataComponentList>(elements.element(i)));
      m_components.push_back(std::move(kept));
    }
  } catch (std::bad_alloc const&) {
    clear();
    if (refused) *refused = current;
    return false;
  }
  return true;
}

void InPlaceCopy::putBack() {
  // The pixels go back into the same frame objects (an algorithm or a view may hold them), and the frames
  // into the set where the compute replaced, added or removed some.
  for (Frames& kept : m_frames) {
    SharedImageSet& set = *kept.set;
    for (std::size_t i = 0; i < kept.frames.size(); ++i) {
      SharedImage& frame = *kept.frames[i];
      SharedImage& copy = *kept.copies[i];
      if (copy.hasGl()) frame.assign(copy.sharedGpuImage());
      else if (copy.hasMem()) frame.assign(copy.sharedMem());
      else frame.assign(nullptr);
      frame.setMatrixToWorld(copy.matrixToWorld());
      int const at = static_cast<int>(i);
      // With three kept frames and one left in the set, index 0 is compared and replaced if it is
      // another object, while 1 and 2 are appended. Surplus frames are cut from the end
      // afterwards.
      if (at < set.size()) {
        if (set.get(at) != &frame) set.replace(at, kept.frames[i]);
      } else {
        set.add(kept.frames[i]);
      }
    }
    while (set.size() > static_cast<int>(kept.frames.size())) set.remove(set.size() - 1);
  }
  // Per-frame components are reached by index, so the original frames must be back in their places
  // by now.
  for (Components& kept : m_components) {
    SharedImageSet& set = *kept.set;
    putBackList(set.components(), *kept.own);
    int const frames = std::min(set.elementwiseComponents().size(), static_cast<int>(kept.perFrame.size()));
    for (int i = 0; i < frames; ++i) putBackList(set.mutableComponents(i), *kept.perFrame[static_cast<std::size_t>(i)]);
  }
  clear();
}

}  // namespace Tessarin
