#pragma once
// The DRR zero mask: a DRR pixel counts where the shot's own mask lets it count and where the DRR itself
// is not zero (a ray that missed the volume). It is an image-expression mask,
//   MaskLeaf(v, shotMask) * float(v != 0.0),
// over the DRR pixel value v held as the shot's pixel type T (integer T truncates toward zero, so a DRR
// value in (-1, 1) counts as zero there), usable on the CPU and, when the shot mask has a GPU form, on the
// GPU. The shot mask is shared, not copied: later edits of it show through.
//
// With DRRs at 1/divisor of the shot resolution the shot mask is asked at the shot pixel that the DRR
// pixel covers (x * divisor, y * divisor), not at the DRR pixel's own coordinates.
// Tests: tests/registration/DrrZeroMaskTest.cpp.
#include "Lib/PixelType.h"

#include <memory>

namespace Tessarin {
class Mask;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

/// The zero mask for a shot of pixel type `shotType` with `channels` channels; null for pixel types that
/// have none (packed types, unknown values).
std::shared_ptr<Mask> makeDrrZeroMask(PixelType shotType, int channels, std::shared_ptr<Mask> shotMask, int divisor = 1);

/// Whether `mask` is the zero mask of that pixel type over that very shot mask object and divisor.
bool isDrrZeroMaskOf(Mask const* mask, PixelType shotType, Mask const* shotMask, int divisor = 1);

/// Gives the DRR set the zero mask, keeping the one it has when that is already the zero mask of the same
/// pixel type over the same shot mask object. False (mask left as it was) for a type without a zero mask.
bool applyDrrZeroMask(SharedImageSet& drr, PixelType shotType, int channels, std::shared_ptr<Mask> const& shotMask,
                      int divisor = 1);

}  // namespace Tessarin::CT
