// The simulation formulas for Float pixels.
#include "ml/SimulationKernels.h"

// Pairs each of the seven simulation expressions with float through the assignment macro. The
// names are written from the global namespace because the macro is used outside any namespace
// here; the list must match the other pixel types.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::OffsetImageExpr, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::IntensityImageExpr, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::LabelImageExpr, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::MaskImageExpr, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::NormaliseImageExpr, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::ThresholdImageExpr, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::SimulationKernels::WireImageExpr, float)
