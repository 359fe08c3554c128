// The iterative solvers' kernels for std::int8_t pixels.
#include "reconstruction/solvers/IterativeKernels.h"

// Compiles the loops that evaluate the four update and residual forms on the CPU for signed 8-bit
// pixels.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::SubsetUpdateImage, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::NormalisedResidualImage, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::ProjectionRatioImage, std::int8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::MultiplicativeUpdateImage, std::int8_t)
