// The weighted least-squares kernels (cost sum and gradient product of exp(-p)) for std::int16_t pixels.
#include "reconstruction/WeightedL2Pow2.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::WeightedProductImage, std::int16_t)
TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(::Tessarin::CT::WeightedSquareImage, std::int16_t)
