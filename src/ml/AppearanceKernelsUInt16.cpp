// The appearance formulas for std::uint16_t pixels.
#include "ml/AppearanceKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::FixtureImageExpr, std::uint16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::EdgeFadeImageExpr, std::uint16_t)
