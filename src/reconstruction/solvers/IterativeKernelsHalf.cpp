// The iterative solvers' kernels for ::Tessarin::half pixels.
#include "reconstruction/solvers/IterativeKernels.h"

// Provides the half-precision versions of the four assignment loops, compiled here once for all
// the solvers that use the header's expressions.
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::SubsetUpdateImage, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::NormalisedResidualImage, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::ProjectionRatioImage, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::kernels::MultiplicativeUpdateImage, ::Tessarin::half)
