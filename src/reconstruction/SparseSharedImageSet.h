#pragma once
// Image sets shaped like others. cloneContainer makes one new image per frame; the sparse container has
// one frame per source frame, but its frames share a small pool of images (as many as one subset selects):
// before each subset step updateSparseSharedImageSet points the selected frames at the pool images, in
// frame order, with the poses, masks and deformations of their own source frames. New images store real
// units (shift 0, scale 1); they live on the GPU where the source frame has a GPU image.
// Tests: tests/reconstruction/SparseSharedImageSetTest.
#include "reconstruction/Status.h"

#include "Lib/PixelType.h"
#include "Lib/Selection.h"
#include "Lib/SharedImageSet.h"

#include <memory>
#include <optional>
#include <vector>

namespace Tessarin::CT::detail {

struct SparseSharedImageSet {
  std::vector<std::shared_ptr<SharedImage>> pool;
  std::unique_ptr<SharedImageSet> container;  ///< null when the container could not be made
  SharedImageSet const* source = nullptr;     ///< mirrored set, borrowed (or ownedSource)
  std::unique_ptr<SharedImageSet> ownedSource;  ///< a source made for the container, kept alive with it
};

/// Frames the selection of `set` covers; an empty selection counts 0, 1 or all frames by policy.
int numSelected(SharedImageSet const* set, Selection::NonePolicy policy);
inline int numSelected(SharedImageSet const* set, int policy) {
  return numSelected(set, static_cast<Selection::NonePolicy>(policy));
}

/// New images shaped like the frames of `set` (pixel type replaced when given, channel count when > 0),
/// with its masks shared, its matrices copied and its selection.
std::unique_ptr<SharedImageSet> cloneContainer(SharedImageSet const& set, std::optional<PixelType> pixelType,
                                               int channels);

/// The shapes cloneContainer gives the new images of `set`'s frames.
std::vector<ImageDescriptor> cloneDescriptors(SharedImageSet const& set, std::optional<PixelType> pixelType,
                                              int channels);

/// New images of the given shapes (one per frame of `set`, which may have dropped its pixels since), with its
/// masks, matrices and selection; in memory only when `memory`, else where each frame of `set` is held.
std::unique_ptr<SharedImageSet> cloneContainer(SharedImageSet const& set, std::vector<ImageDescriptor> const& shapes,
                                               bool memory);

/// A container over `set` whose frames share `count` images (frame i -> pool[i mod count]). A negative
/// count or frames of different sizes give one image per frame. A count of 0 on a non-empty set is
/// rejected: the result has no container and an error is logged.
SparseSharedImageSet createSparseSharedImageSetContainer(SharedImageSet const& set, int count,
                                                         std::optional<PixelType> pixelType, int channels);

/// Points the selected frames of the container at the pool. WrongInput (and a log line) when more frames
/// are selected than the pool holds, or when there is no container.
Status updateSparseSharedImageSet(SparseSharedImageSet const& sparse);

}  // namespace Tessarin::CT::detail
