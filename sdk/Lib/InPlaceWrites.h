#pragma once
// What a compute changes of data it does not hand over (its inputs, or data it keeps and rewrites), declared
// by the algorithm: a host that gives the user back what was there after a cancelled or failed compute keeps a
// copy of these first and puts it back (Lib/InPlaceCopy.h). Every algorithm that may still fail or be
// cancelled after it wrote into data it did not make is an InPlaceWriter; one that writes only as the last
// step of a success need not be.
#include <vector>

namespace Tessarin {

class SharedImageSet;

struct InPlaceWrites {
  std::vector<SharedImageSet*> frames;      ///< sets whose frames it rewrites (pixels, poses, frames added or removed)
  std::vector<SharedImageSet*> components;  ///< sets whose data components it rewrites (a scan geometry), the frames' own included
  bool empty() const { return frames.empty() && components.empty(); }
};

class InPlaceWriter {
public:
  virtual ~InPlaceWriter() = default;
  /// What the next compute writes in place, as the algorithm is configured now. Sets may be null or named twice.
  virtual InPlaceWrites writtenInPlace() const = 0;
};

}  // namespace Tessarin
