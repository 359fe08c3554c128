// The iterative solvers' kernels for float pixels.
#include "reconstruction/solvers/IterativeKernels.h"

// Holds the float instantiations of the four assignment loops which the header declares, keeping
// their compilation in one translation unit.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::SubsetUpdateImage, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::NormalisedResidualImage, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::ProjectionRatioImage, float)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::MultiplicativeUpdateImage, float)
