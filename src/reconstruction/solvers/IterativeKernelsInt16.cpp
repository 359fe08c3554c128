// The iterative solvers' kernels for std::int16_t pixels.
#include "reconstruction/solvers/IterativeKernels.h"

// Generates the assignment loops of the four bound forms for signed 16-bit pixels, matching the
// declarations at the header's end.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::SubsetUpdateImage, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::NormalisedResidualImage, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::ProjectionRatioImage, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::MultiplicativeUpdateImage, std::int16_t)
