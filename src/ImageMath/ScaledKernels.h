#pragma once
// Scaled copies and accumulations, shared by the solvers and corrections that combine image sets linearly
// (beam-hardening combination volume, conjugate gradients, ASD-POCS, MLEM, the ML simulation):
//   scaledCopy(s, z)              s·z        (the constant is the left factor)
//   scaledAccumulation(x, s, z)   x + s·z    (the image operand is the left summand)
//   accumulateScaled(x, s, z)     x += s·z   (in place; z may be x itself)
// Operands are read at the target's element indices; a one-image operand set is broadcast to every target
// image. On the GPU s is a float uniform. Their CPU loops are compiled once per pixel type in
// ScaledKernels<Type>.cpp. Tests: tests/corrections/BeamHardeningKernelsTest.
#include "ImageMath/Kernels.h"
#include "ImageMath/Scalar.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::ImageMath {

inline auto scaledCopy(double s, SharedImageSet const& z) {
  return Scalar<double>(s) * Array<SharedImageSet const>(z);
}

inline auto scaledAccumulation(SharedImageSet const& x, double s, SharedImageSet const& z) {
  return Array<SharedImageSet const>(x) + scaledCopy(s, z);
}

/// x += s·z on every selected image of x. False (logged, nothing written) when x holds no image, z holds
/// neither one image nor one per image of x, or an image is missing or differs in size or channels.
inline bool accumulateScaled(SharedImageSet& x, double s, SharedImageSet const& z) {
  int const n = x.size(), k = z.size();
  if (n == 0 || k == 0 || (k != 1 && k < n)) {
    Log::error("ImageMath", "Cannot accumulate a set of {} images into one of {}", k, n);
    return false;
  }
  for (int i = 0; i < n; ++i) {
    SharedImage const* t = x.get(i);
    SharedImage const* o = z.get(k == 1 ? 0 : i);
    if (!t || !o) {
      Log::error("ImageMath", "Cannot accumulate: image {} is missing", i);
      return false;
    }
    if (t->descriptor().size() != o->descriptor().size() || t->descriptor().channels() != o->descriptor().channels()) {
      Log::error("ImageMath", "Cannot accumulate {} into image {} of {}", o->descriptor().toString(), i,
                 t->descriptor().toString());
      return false;
    }
  }
  Array<SharedImageSet> target(x);
  return (target += scaledCopy(s, z)).ok();
}

namespace internal {
template <typename E>
using SetImageForm = decltype(std::declval<E const&>().convertToSharedImgExpr(0));
using ScaledCopyImage = SetImageForm<decltype(scaledCopy(0.0, std::declval<SharedImageSet const&>()))>;
using ScaledAccumulationImage = SetImageForm<decltype(scaledAccumulation(
    std::declval<SharedImageSet const&>(), 0.0, std::declval<SharedImageSet const&>()))>;
using InPlaceAccumulationImage = SetImageForm<decltype(std::declval<Array<SharedImageSet> const&>() +
                                                       scaledCopy(0.0, std::declval<SharedImageSet const&>()))>;
}  // namespace internal

}  // namespace Tessarin::ImageMath

TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::ImageMath::internal::ScaledCopyImage)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::ImageMath::internal::ScaledAccumulationImage)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::ImageMath::internal::InPlaceAccumulationImage)
