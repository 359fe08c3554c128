// The preprocessing formulas for std::int32_t pixels.
#include "preprocessing/PreprocessingKernels.h"

// Provides the five CPU assignments for signed 32-bit pixels; the cast to float rounds magnitudes
// above 2^24, so 16777217 enters the stretch, flat-field and log arithmetic as 16777216.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::RangeStretchImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::FlatFieldImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::MaskedFillImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::LogConversionImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::ScaleImageExpr, std::int32_t)
