// The preprocessing formulas for std::uint8_t pixels.
#include "preprocessing/PreprocessingKernels.h"

// Provides the five CPU assignments for unsigned 8-bit pixels; zeros are ordinary input here, and
// with gain 1, offset 0 and threshold 0 the log conversion gives them top, not an infinite
// logarithm.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::RangeStretchImageExpr, std::uint8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::FlatFieldImageExpr, std::uint8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::MaskedFillImageExpr, std::uint8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::LogConversionImageExpr, std::uint8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::ScaleImageExpr, std::uint8_t)
