// The preprocessing formulas for std::uint16_t pixels.
#include "preprocessing/PreprocessingKernels.h"

// Provides the five CPU assignments for unsigned 16-bit pixels; flat field subtracts in float, so
// pixel 100 under dark 300 gives -200 without wrapping, and the x > dark test deselects the
// quotient.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::RangeStretchImageExpr, std::uint16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::FlatFieldImageExpr, std::uint16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::MaskedFillImageExpr, std::uint16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::LogConversionImageExpr, std::uint16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::ScaleImageExpr, std::uint16_t)
