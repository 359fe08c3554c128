// The appearance formulas for std::uint32_t pixels.
#include "ml/AppearanceKernels.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::FixtureImageExpr, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::AppearanceKernels::EdgeFadeImageExpr, std::uint32_t)
