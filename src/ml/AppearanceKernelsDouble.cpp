// The appearance formulas for double pixels.
#include "ml/AppearanceKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::FixtureImageExpr, double)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::EdgeFadeImageExpr, double)
