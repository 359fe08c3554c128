// The weighted least-squares kernels (cost sum and gradient product of exp(-p)) for ::Tessarin::half pixels.
#include "reconstruction/WeightedL2Pow2.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::WeightedProductImage, ::Tessarin::half)
TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(::Tessarin::CT::WeightedSquareImage, ::Tessarin::half)
