// The difference operators' kernels for std::uint16_t pixels.
#include "reconstruction/operators/StencilKernels.h"

#define TESSARIN_CT_INSTANTIATE_STENCIL(Expr, P) TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(Expr, P)
TESSARIN_CT_STENCIL_KERNELS(TESSARIN_CT_INSTANTIATE_STENCIL, std::uint16_t)
