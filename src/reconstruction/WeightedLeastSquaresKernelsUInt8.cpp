// The weighted least-squares kernels (cost sum and gradient product of exp(-p)) for std::uint8_t pixels.
#include "reconstruction/WeightedL2Pow2.h"

TESSARIN_IMAGEMATH_INSTANTIATE_ASSIGN(::Tessarin::CT::WeightedProductImage, std::uint8_t)
TESSARIN_IMAGEMATH_INSTANTIATE_REDUCE(::Tessarin::CT::WeightedSquareImage, std::uint8_t)
