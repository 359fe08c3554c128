// The simulation formulas for Int32 pixels.
#include "ml/SimulationKernels.h"

// Supplies the assignment of the seven simulation expressions for signed 32-bit pixels. Each line
// stands alone and their order carries no meaning; what matters is that the set of expressions
// stays the same as for the other pixel types.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::OffsetImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::IntensityImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::LabelImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::MaskImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::NormaliseImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::ThresholdImageExpr, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::WireImageExpr, std::int32_t)
