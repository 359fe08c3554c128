// The simulation formulas for half-float pixels.
#include "ml/SimulationKernels.h"

// Generates the assignment of the seven simulation expressions for Tessarin's own half type. It is
// a class of its own rather than a standard integer or float type, so neither the float nor the
// 16-bit integer lists cover it, and its name is fully qualified.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::OffsetImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::IntensityImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::LabelImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::MaskImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::NormaliseImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::ThresholdImageExpr, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::WireImageExpr, ::Tessarin::half)
