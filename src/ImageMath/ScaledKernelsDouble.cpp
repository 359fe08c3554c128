// The scaled copy and accumulation kernels (ScaledKernels.h) for double pixels.
#include "ImageMath/ScaledKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledCopyImage, double)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledAccumulationImage, double)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::InPlaceAccumulationImage, double)
