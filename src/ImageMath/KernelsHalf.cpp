// The common kernels (CommonKernels.h) for ::Tessarin::half pixels.
#include "ImageMath/CommonKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::ImageLeaf, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::Scalar<double>, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(::Tessarin::ImageMath::ImageLeaf, ::Tessarin::half)
