// The preprocessing formulas for std::int8_t pixels.
#include "preprocessing/PreprocessingKernels.h"

// Provides the five CPU assignments for signed 8-bit pixels; the stretch subtracts in floating
// point, so pixel 100 with low -100 gives 200, although that exceeds the type's maximum of 127.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::RangeStretchImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::FlatFieldImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::MaskedFillImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::LogConversionImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::ScaleImageExpr, std::int8_t)
