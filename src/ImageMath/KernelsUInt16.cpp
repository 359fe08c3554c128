// The common kernels (CommonKernels.h) for std::uint16_t pixels.
#include "ImageMath/CommonKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::ImageLeaf, std::uint16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::Scalar<double>, std::uint16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(::Tessarin::ImageMath::ImageLeaf, std::uint16_t)
