/*
 * Writes the solver's start value into the volume image by image when a solve starts. An image
 * without a mask is filled whole, one with a mask goes through a per-pixel select, and the first
 * failure ends the loop through fail().
 */
#include "reconstruction/handlers/Initializer.h"

#include "reconstruction/Solver.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"

namespace Tessarin::CT {

Initializer::Initializer(Solver const& solver) : m_solver(solver) {
  registerParameter(&p_initialization);
  p_initialization.setParamType(8);
  p_initialization.setAttribute("values", "Default,None");
  p_initialization.setAttribute("tooltip", "the volume at the start of a solve: the solver's start value (Default) "
                                           "or as it is (None)");
}

void Initializer::startImpl(SharedImageSet& x, Event, Progress*) {
  float const v = m_solver.defaultInitValue();
  if (p_initialization.value() != Default) return;
  Selection const selection = x.selection();
  for (int i = 0; i < x.size(); ++i) {
    // An empty selection counts as all images, so a set without a selection is initialized
    // completely.
    if (!selection.isSelected(i, Selection::EmptyIsAll)) continue;
    SharedImage& image = *x.get(i);
    ImageMath::Array<SharedImage> leaf(image);
    std::shared_ptr<Mask> mask = image.mask();
    bool written = false;
    if (!mask) {
      written = (leaf = ImageMath::Scalar<float>(v)).ok();
    } else if (image.descriptor().channels() > 4) {
      // The mask sees a pixel's first four channels; more could not be decided together.
      Log::error("CT.Initializer", "Image {} has {} channels; a masked initialization takes at most 4", i,
                 image.descriptor().channels());
      // Selected images before this one have already been overwritten when the loop stops here.
      fail(WrongInput);
      return;
    } else {
      // The image is also the source of the select: pixels outside the mask are written back with
      // their own value.
      ImageMath::Array<SharedImage> value(image);
      written = (leaf = ImageMath::select(ImageMath::MaskLeaf(value, mask).cast<bool>(), ImageMath::Scalar<float>(v),
                                          value)).ok();
    }
    if (!written) {
      Log::error("CT.Initializer", "The start value could not be written into image {}", i);
      fail(ProcessingError);
      return;
    }
  }
}

}  // namespace Tessarin::CT
