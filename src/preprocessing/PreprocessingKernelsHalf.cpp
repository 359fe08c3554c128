// The preprocessing formulas for ::Tessarin::half pixels.
#include "preprocessing/PreprocessingKernels.h"

// Provides the five CPU assignments for half pixels; stretch, flat field and log widen the pixel
// to float before subtracting or scaling, so intermediate values are not limited to half's range
// and precision.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::RangeStretchImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::FlatFieldImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::MaskedFillImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::LogConversionImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::ScaleImageExpr, ::Tessarin::half)
