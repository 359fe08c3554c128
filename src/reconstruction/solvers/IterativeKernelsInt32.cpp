// The iterative solvers' kernels for std::int32_t pixels.
#include "reconstruction/solvers/IterativeKernels.h"

// Instantiates the four forms' CPU assignment for signed 32-bit pixels, one translation unit per
// type so that they compile separately.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::SubsetUpdateImage, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::NormalisedResidualImage, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::ProjectionRatioImage, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::MultiplicativeUpdateImage, std::int32_t)
