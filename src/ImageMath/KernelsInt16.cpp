// The common kernels (CommonKernels.h) for std::int16_t pixels.
#include "ImageMath/CommonKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::ImageLeaf, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::Scalar<double>, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(::Tessarin::ImageMath::ImageLeaf, std::int16_t)
