#pragma once
// x^k for an integer exponent k: the GLSL of ImgOps::pow, and on the CPU repeated multiplication for
// |k| <= 16 (a pow call per pixel costs more than the rest of a correction polynomial). Within an ulp or two
// of std::pow; x^0 is 1 also for 0 and NaN, a negative k divides 1 by the power (0^-k is inf).
// Tests: tests/corrections/BeamHardeningKernelsTest.
#include "ImageMath/ExprBaseTpl.h"
#include "ImageMath/OperatorNodes.h"
#include "ImageMath/Scalar.h"

#include <cmath>

namespace Tessarin::ImageMath {

namespace ImgOps {
struct integerPow : pow {
  template <typename A, typename B>
  double operator()(A a, B b) const {
    double x = double(a), k = double(b);
    // The usual exponents spelled out: branches on a loop constant, which the element loop predicts.
    if (k == 2.0) return x * x;
    if (k == 3.0) return x * x * x;
    if (k == 4.0) return (x * x) * (x * x);
    if (k == 5.0) return (x * x) * (x * x) * x;
    if (!(k == std::trunc(k) && k >= -16.0 && k <= 16.0)) return std::pow(x, k);
    unsigned n = static_cast<unsigned>(k < 0 ? -k : k);
    double r = 1.0, f = x;
    for (; n; n >>= 1) {
      if (n & 1u) r *= f;
      if (n > 1) f *= f;
    }
    return k < 0 ? 1.0 / r : r;
  }
};
}  // namespace ImgOps

/// e^k with an int constant k.
template <Expression E>
auto integerPow(E const& e, int k) {
  return e.template binary<ImgOps::integerPow>(Scalar<int>(k));
}

}  // namespace Tessarin::ImageMath
