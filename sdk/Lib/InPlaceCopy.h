#pragma once
// Copies of what a compute writes in place (InPlaceWriter::writtenInPlace), kept before it runs and put back
// when it does not succeed, so that a cancelled or failed compute leaves the user's data as it was, bit for
// bit. Frames go back into the same frame objects and components into the same component objects
// (DataComponentBase::assign), since views, controllers and the algorithm itself may hold them; a frame or
// component the compute added is removed, one it removed comes back.
// Tests: tests/sdk/Lib/InPlaceCopyTest.cpp.
#include <memory>
#include <vector>

#include "Lib/InPlaceWrites.h"

namespace Tessarin {

class DataComponentList;
class SharedImage;
class SharedImageSet;

class InPlaceCopy {
public:
  InPlaceCopy();
  ~InPlaceCopy();
  InPlaceCopy(InPlaceCopy const&) = delete;
  InPlaceCopy& operator=(InPlaceCopy const&) = delete;

  /// Keeps copies of what `writes` names (null sets skipped, each set once). False when a copy could not be
  /// made (no memory): nothing is kept then, and `refused` (when given) names the set.
  bool keep(InPlaceWrites const& writes, SharedImageSet** refused = nullptr);
  /// Puts everything kept back (components after frames, the set's own before its frames'); keeps nothing
  /// afterwards.
  void putBack();
  /// Drops the copies (the compute succeeded).
  void clear();
  bool empty() const { return m_frames.empty() && m_components.empty(); }

private:
  struct Frames {
    SharedImageSet* set = nullptr;
    std::vector<std::shared_ptr<SharedImage>> frames;
    std::vector<std::unique_ptr<SharedImage>> copies;
  };
  struct Components {
    SharedImageSet* set = nullptr;
    std::unique_ptr<DataComponentList> own;
    std::vector<std::unique_ptr<DataComponentList>> perFrame;
  };
  std::vector<Frames> m_frames;
  std::vector<Components> m_components;
};

}  // namespace Tessarin
