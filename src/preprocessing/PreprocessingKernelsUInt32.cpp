// The preprocessing formulas for std::uint32_t pixels.
#include "preprocessing/PreprocessingKernels.h"

// Provides the five CPU assignments for unsigned 32-bit pixels; values above 2^24 may round in the
// cast to float, the largest, 4294967295, becoming 4294967296 before the stretch, flat-field or
// log arithmetic.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::RangeStretchImageExpr, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::FlatFieldImageExpr, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::MaskedFillImageExpr, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::LogConversionImageExpr, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::ScaleImageExpr, std::uint32_t)
