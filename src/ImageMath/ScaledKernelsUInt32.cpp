// The scaled copy and accumulation kernels (ScaledKernels.h) for std::uint32_t pixels.
#include "ImageMath/ScaledKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledCopyImage, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledAccumulationImage, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::InPlaceAccumulationImage, std::uint32_t)
