// The common kernels (CommonKernels.h) for double pixels.
#include "ImageMath/CommonKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::ImageLeaf, double)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::Scalar<double>, double)
TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(::Tessarin::ImageMath::ImageLeaf, double)
