// The preprocessing formulas for std::int16_t pixels.
#include "preprocessing/PreprocessingKernels.h"

// Provides the five CPU assignments for signed 16-bit pixels; float holds each such value exactly,
// negatives included, and x == x always holds, so keepNaN always takes the formula.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::RangeStretchImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::FlatFieldImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::MaskedFillImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::LogConversionImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::ScaleImageExpr, std::int16_t)
