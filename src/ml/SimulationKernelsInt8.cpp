// The simulation formulas for Int8 pixels.
#include "ml/SimulationKernels.h"

// Supplies the assignment of the seven simulation expressions for signed 8-bit pixels. std::int8_t
// and std::uint8_t are different types to the compiler, so each needs its own list even though
// both fill one byte.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::OffsetImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::IntensityImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::LabelImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::MaskImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::NormaliseImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::ThresholdImageExpr, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::WireImageExpr, std::int8_t)
