// The simulation formulas for Int16 pixels.
#include "ml/SimulationKernels.h"

// Supplies the assignment of the seven simulation expressions for signed 16-bit pixels. Templates
// are instantiated per exact type, so the unsigned 16-bit list does not serve these images, and an
// expression added there has to be added here as well.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::OffsetImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::IntensityImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::LabelImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::MaskImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::NormaliseImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::ThresholdImageExpr, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::WireImageExpr, std::int16_t)
