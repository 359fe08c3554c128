// The preprocessing formulas for double pixels.
#include "preprocessing/PreprocessingKernels.h"

// Instantiates the CPU assignment of the five declared expressions for double; stretch, flat field
// and log cast the pixel to float first, so digits beyond float precision are lost there.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::RangeStretchImageExpr, double)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::FlatFieldImageExpr, double)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::MaskedFillImageExpr, double)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::LogConversionImageExpr, double)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::Preprocessing::ScaleImageExpr, double)
