// The scaled copy and accumulation kernels (ScaledKernels.h) for float pixels.
#include "ImageMath/ScaledKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledCopyImage, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledAccumulationImage, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::InPlaceAccumulationImage, float)
