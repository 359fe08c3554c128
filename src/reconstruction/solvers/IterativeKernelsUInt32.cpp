// The iterative solvers' kernels for std::uint32_t pixels.
#include "reconstruction/solvers/IterativeKernels.h"

// Supplies the unsigned 32-bit instantiations of the four assignment loops that the header
// declares but does not define for this type.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::SubsetUpdateImage, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::NormalisedResidualImage, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::ProjectionRatioImage, std::uint32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::MultiplicativeUpdateImage, std::uint32_t)
