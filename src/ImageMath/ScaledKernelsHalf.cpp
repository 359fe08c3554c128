// The scaled copy and accumulation kernels (ScaledKernels.h) for ::Tessarin::half pixels.
#include "ImageMath/ScaledKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledCopyImage, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::ScaledAccumulationImage, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::ImageMath::internal::InPlaceAccumulationImage, ::Tessarin::half)
