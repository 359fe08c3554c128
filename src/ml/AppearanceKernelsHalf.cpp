// The appearance formulas for half-float pixels.
#include "ml/AppearanceKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::FixtureImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::EdgeFadeImageExpr, ::Tessarin::half)
