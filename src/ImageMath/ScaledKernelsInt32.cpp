// The scaled copy and accumulation kernels (ScaledKernels.h) for std::int32_t pixels.
#include "ImageMath/ScaledKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledCopyImage, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledAccumulationImage, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::InPlaceAccumulationImage, std::int32_t)
