// The weighted least-squares kernels (cost sum and gradient product of exp(-p)) for std::int32_t pixels.
#include "reconstruction/WeightedL2Pow2.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::WeightedProductImage, std::int32_t)
TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(::Tessarin::CT::WeightedSquareImage, std::int32_t)
