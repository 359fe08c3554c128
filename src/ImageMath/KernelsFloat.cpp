// The common kernels (CommonKernels.h) for float pixels.
#include "ImageMath/CommonKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::ImageLeaf, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::Scalar<double>, float)
TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(::Tessarin::ImageMath::ImageLeaf, float)
