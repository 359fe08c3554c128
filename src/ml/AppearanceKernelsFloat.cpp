// The appearance formulas for float pixels.
#include "ml/AppearanceKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::FixtureImageExpr, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::EdgeFadeImageExpr, float)
