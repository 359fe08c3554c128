// The iterative solvers' kernels for std::uint8_t pixels.
#include "reconstruction/solvers/IterativeKernels.h"

// Emits the CPU assignment code of the four bound expressions for unsigned 8-bit pixels, for other
// files to link against.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::SubsetUpdateImage, std::uint8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::NormalisedResidualImage, std::uint8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::ProjectionRatioImage, std::uint8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::MultiplicativeUpdateImage, std::uint8_t)
