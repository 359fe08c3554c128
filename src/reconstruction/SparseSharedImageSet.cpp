/*
 * Makes image sets laid out like a source set but with newly made images, none of its pixels
 * copied. A full clone gives every frame its own image, while a sparse container lets many frames
 * take turns on a small pool. After each change of a sparse container's selection,
 * updateSparseSharedImageSet must run before its frames are used, since only then does each
 * selected frame have a pool image to itself.
 */
#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "Lib/MemImage.h"

namespace Tessarin::CT::detail {

namespace {

// Shift 0 and scale 1 replace the source's mapping, so stored numbers are the values themselves. A
// channel count of 0 or less keeps the source's.
ImageDescriptor frameDescriptor(SharedImage const& src, std::optional<PixelType> pixelType, int channels) {
  ImageDescriptor d = src.descriptor();
  d.setShiftAndScale(0.0, 1.0);
  if (pixelType) d.setPixelType(*pixelType);
  if (channels > 0) d.setChannels(channels);
  return d;
}

std::shared_ptr<Image> newImage(ImageDescriptor const& d, bool gpu) {
  if (gpu) return std::make_shared<GlImage>(d);
  return std::shared_ptr<Image>(MemImage::create(d));
}

}  // namespace

// With 10 frames and nothing selected, the result is 1 for EmptyIsFocus, 10 for EmptyIsAll and 0
// otherwise.
int numSelected(SharedImageSet const* set, Selection::NonePolicy policy) {
  if (!set || set->empty()) return 0;
  Selection const& s = set->selection();
  if (!s.isNone()) return s.size();
  switch (policy) {
    case Selection::EmptyIsFocus: return 1;
    case Selection::EmptyIsAll: return set->size();
    default: return 0;
  }
}

std::vector<ImageDescriptor> cloneDescriptors(SharedImageSet const& set, std::optional<PixelType> pixelType,
                                              int channels) {
  std::vector<ImageDescriptor> shapes;
  shapes.reserve(static_cast<std::size_t>(set.size()));
  for (int i = 0; i < set.size(); ++i) shapes.push_back(frameDescriptor(*set.get(i), pixelType, channels));
  return shapes;
}

std::unique_ptr<SharedImageSet> cloneContainer(SharedImageSet const& set, std::vector<ImageDescriptor> const& shapes,
                                               bool memory) {
  // Needs one shape per frame; a mismatch gives null, which the caller must check.
  if (shapes.size() != static_cast<std::size_t>(set.size())) return nullptr;
  auto out = set.clone(SharedImageSet::NoImages);
  for (int i = 0; i < set.size(); ++i) {
    SharedImage const* src = set.get(i);
    out->add(newImage(shapes[static_cast<std::size_t>(i)], !memory && set.hasGl(i)));
    if (src->mask()) out->get(i)->setMask(src->mask());
    out->setMatrix(i, set.getMatrix(i), false);
  }
  out->setSelection(set.selection());
  return out;
}

std::unique_ptr<SharedImageSet> cloneContainer(SharedImageSet const& set, std::optional<PixelType> pixelType,
                                               int channels) {
  return cloneContainer(set, cloneDescriptors(set, pixelType, channels), false);
}

SparseSharedImageSet createSparseSharedImageSetContainer(SharedImageSet const& set, int count,
                                                         std::optional<PixelType> pixelType, int channels) {
  SparseSharedImageSet result;
  result.source = &set;
  int const n = set.size();
  bool uniform = true;
  for (int i = 1; i < n && uniform; ++i)
    uniform = set.get(i)->descriptor().isApprox(set.get(0)->descriptor(), 96);
  // A pool image may stand in for any frame, so frames of differing shape force one image each, as
  // does a negative count.
  if (count < 0 || !uniform) count = n;
  if (count == 0 && n > 0) {
    Log::error("CT.Utils", "Cannot create a subset container with a pool of 0 images for {} frames", n);
    return result;
  }
  result.pool.resize(static_cast<std::size_t>(std::min(count, n)));
  result.container = set.clone(SharedImageSet::NoImages);
  for (int i = 0; i < n; ++i) {
    if (i < count) {
      SharedImage const* src = set.get(i);
      auto img = std::make_shared<SharedImage>(newImage(frameDescriptor(*src, pixelType, channels), src->hasGl()));
      img->setMatrix(src->matrix());
      if (src->mask()) img->setMask(src->mask());
      if (src->deformation()) img->setDeformation(src->deformation());
      result.pool[static_cast<std::size_t>(i)] = std::move(img);
    }
    // The first frames fill the pool, later ones wrap round: with 3 images, frames 0, 3 and 6
    // share image 0. An empty set never gets here, so the modulo has no zero divisor.
    result.container->add(result.pool[static_cast<std::size_t>(i % static_cast<int>(result.pool.size()))]);
  }
  return result;
}

Status updateSparseSharedImageSet(SparseSharedImageSet const& sparse) {
  if (!sparse.container || !sparse.source) {
    Log::error("CT.Utils", "Subset container missing");
    return WrongInput;
  }
  SharedImageSet& c = *sparse.container;
  if (static_cast<std::size_t>(c.size()) == sparse.pool.size()) return Success;
  Selection const sel = c.selection();
  int selected = 0;
  for (int i = 0; i < c.size(); ++i)
    if (sel.isSelected(i, Selection::EmptyIsAll)) ++selected;
  // Checked before any frame is rebound, so a refusal leaves the container as it was. No selection
  // counts as all frames and is refused here.
  if (static_cast<std::size_t>(selected) > sparse.pool.size()) {
    Log::error("CT.Utils", "{} frames selected on a subset container holding {} images", selected,
               sparse.pool.size());
    return WrongInput;
  }
  // Pool images go out in frame order: selecting 4, 7 and 9 binds them to images 0, 1 and 2.
  // Unselected frames keep their old binding and may alias these; pixels are not cleared.
  std::size_t j = 0;
  for (int i = 0; i < c.size(); ++i) {
    if (!sel.isSelected(i, Selection::EmptyIsAll)) continue;
    c.replace(i, sparse.pool[j]);
    c.setMatrix(i, sparse.source->getMatrix(i), false);
    SharedImage* src = sparse.source->get(i);
    // The pool image still carries the mask and deformation of the frame it last served, so both
    // are overwritten, with null too.
    c.get(i)->setMask(src ? src->mask() : nullptr);
    c.get(i)->setDeformation(src ? src->deformation() : nullptr);
    ++j;
  }
  return Success;
}

}  // namespace Tessarin::CT::detail
