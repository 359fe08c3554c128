/*
 * Evaluates the threshold and mask formulas of the metal correction as lazy image expressions.
 * Each kernel first checks its target, then assigns an expression to it, and the assignment's
 * result tells whether the write worked. A refusal or a failed write is logged and returned as
 * false, so callers need only stop.
 */
#include "corrections/metal/MetalKernels.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT::metal {

namespace {

constexpr char kCategory[] = "CT.MetalArtifactReduction";

// An empty volume is refused together with a differing frame count, so the loop can index both
// sets alike.
bool sameType(SharedImageSet const& a, SharedImageSet const& b, char const* what) {
  if (a.empty() || b.size() != a.size()) {
    Log::error(kCategory, "{}: the target set does not match the volume's frames", what);
    return false;
  }
  for (int i = 0; i < a.size(); ++i)
    if (a.get(i)->descriptor().pixelType() != b.get(i)->descriptor().pixelType() ||
        a.get(i)->descriptor().size() != b.get(i)->descriptor().size()) {
      Log::error(kCategory, "{}: frame {} of the target differs from the volume in pixel type or size", what, i);
      return false;
    }
  return true;
}

bool typed(SharedImage const& image, PixelType type, char const* what) {
  if (image.descriptor().pixelType() == type) return true;
  Log::error(kCategory, "{}: a {} image is needed, not {}", what, pixelTypeName(type),
             pixelTypeName(image.descriptor().pixelType()));
  return false;
}

template <typename Result>
bool written(Result const& result, char const* what) {
  if (result) return true;
  Log::error(kCategory, "{}: the image could not be written", what);
  return false;
}

}  // namespace

bool metalIndicator(SharedImageSet const& volume, double t, SharedImageSet& out) {
  if (!sameType(volume, out, "Metal indicator")) return false;
  ImageMath::Array<SharedImageSet> target(out);
  return written(target = ImageMath::Array<SharedImageSet const>(volume) > t, "Metal indicator");
}

bool detectorMetalMask(SharedImage const& projection, SharedImage& mask) {
  if (!typed(projection, PixelType::Float, "Detector mask") || !typed(mask, PixelType::UByte, "Detector mask"))
    return false;
  ImageMath::Array<SharedImage, std::uint8_t> target(mask);
  // Strictly positive: a ray that crosses even a little metal marks its pixel, while a sum of
  // exactly 0 does not.
  return written(target = ImageMath::Array<SharedImage const, float>(projection) > 0.0, "Detector mask");
}

bool remapMask(SharedImage& mask, double s1, double s2) {
  if (!typed(mask, PixelType::UByte, "Mask remap")) return false;
  ImageMath::Array<SharedImage> x(mask), y(mask);
  ImageMath::Array<SharedImage, std::uint8_t> target(mask);
  // Expects a fresh 0/1 mask. With 1 and 4, a second call would turn 4 into (1 - 4) * 4 + 4 = -8,
  // which uint8 cannot hold.
  return written(target = (s1 - x) * s2 + y, "Mask remap");
}

bool nonMetalWeight(SharedImageSet const& volume, double t, double s, SharedImageSet& out) {
  if (!sameType(volume, out, "Non-metal weight")) return false;
  ImageMath::Array<SharedImageSet> target(out);
  // The cast makes the comparison a number to subtract: with s = 1, metal gives 1 - 1 = 0 and the
  // rest 1 - 0 = 1.
  return written(target = s - (ImageMath::Array<SharedImageSet const>(volume) > t).cast<float>(), "Non-metal weight");
}

}  // namespace Tessarin::CT::metal
