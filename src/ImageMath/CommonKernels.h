#pragma once
// The engine's own most used kernels, compiled once per pixel type in Kernels<Type>.cpp: copying one image
// into another of the same pixel type, filling with a constant, and reducing a plain image.
#include "ImageMath/Kernels.h"
#include "ImageMath/Scalar.h"

TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::ImageMath::ImageLeaf)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::ImageMath::Scalar<double>)
TESSARIN_IMAGEMATH_DECLARE_REDUCE(::Tessarin::ImageMath::ImageLeaf)
