#pragma once
// The operation tags of image expressions: each carries its CPU formula (applied to operand values in the
// type the usual arithmetic conversions give, in practice double) and its GLSL text (the operands' texts
// inserted between fixed pieces, every operand in its own parentheses).
//
// Comparisons and the conjunction give 1 or 0. min/max return one operand unchanged, chosen by a single
// comparison, so a NaN on the left wins and a NaN on the right loses. Tested in tests/ImageMath/ImgOpsTest.
#include "Lib/ImageMath/ImgOpsGl.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

namespace Tessarin::ImageMath::ImgOps {

namespace detail {
template <typename A, typename B>
using Common = std::common_type_t<A, B>;
}

#define TESSARIN_IMGOP_BINARY(Name, Form, Text)                                                       \
  std::string evalString(std::string const& a, std::string const& b) const override { return Text; } \
  GlslForm glslForm() const override { return GlslForm::Form; }

struct add : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(add, Operator, "(" + a + ")+(" + b + ")")
  template <typename A, typename B>
  auto operator()(A a, B b) const { return a + b; }
  static constexpr double neutral() { return 0.0; }
};

struct minus : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(minus, Operator, "(" + a + ")-(" + b + ")")
  template <typename A, typename B>
  auto operator()(A a, B b) const { return a - b; }
};

struct mult : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(mult, Operator, "(" + a + ")*(" + b + ")")
  template <typename A, typename B>
  auto operator()(A a, B b) const { return a * b; }
};

struct divide : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(divide, Operator, "(" + a + ")/(" + b + ")")
  template <typename A, typename B>
  auto operator()(A a, B b) const {
    using C = detail::Common<A, B>;
    if constexpr (std::is_integral_v<C>) {
      // Two integer constants: integer division as in C++, but a zero divisor (or the one overflowing
      // quotient) gives 0 instead of undefined behaviour.
      if (b == 0) return C(0);
      if constexpr (std::is_signed_v<C>)
        if (C(a) == std::numeric_limits<C>::lowest() && C(b) == C(-1)) return C(0);
      return C(a) / C(b);
    } else {
      return C(a) / C(b);
    }
  }
};

struct pow : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(pow, Function, "pow((" + a + "), (" + b + "))")
  template <typename A, typename B>
  double operator()(A a, B b) const { return std::pow(double(a), double(b)); }
};

struct min : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(min, Function, "min((" + a + "), (" + b + "))")
  template <typename A, typename B>
  auto operator()(A a, B b) const {
    using C = detail::Common<A, B>;
    return a > b ? C(b) : C(a);
  }
  static constexpr double neutral() { return std::numeric_limits<double>::max(); }
};

struct max : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(max, Function, "max((" + a + "), (" + b + "))")
  template <typename A, typename B>
  auto operator()(A a, B b) const {
    using C = detail::Common<A, B>;
    return a < b ? C(b) : C(a);
  }
  static constexpr double neutral() { return -std::numeric_limits<double>::max(); }
};

struct less : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(less, Comparison, "lessThan((" + a + "), (" + b + "))")
  template <typename A, typename B>
  double operator()(A a, B b) const { return a < b ? 1.0 : 0.0; }
};

struct lessEqual : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(lessEqual, Comparison, "lessThanEqual((" + a + "), (" + b + "))")
  template <typename A, typename B>
  double operator()(A a, B b) const { return a <= b ? 1.0 : 0.0; }
};

struct greater : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(greater, Comparison, "greaterThan((" + a + "), (" + b + "))")
  template <typename A, typename B>
  double operator()(A a, B b) const { return a > b ? 1.0 : 0.0; }
};

struct equal : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(equal, Comparison, "equal((" + a + "), (" + b + "))")
  template <typename A, typename B>
  double operator()(A a, B b) const { return a == b ? 1.0 : 0.0; }
};

struct notEqual : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(notEqual, Comparison, "not(equal((" + a + "), (" + b + ")))")
  template <typename A, typename B>
  double operator()(A a, B b) const { return a != b ? 1.0 : 0.0; }
};

struct binaryAnd : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(binaryAnd, Conjunction, "(" + a + ") && (" + b + ")")
  template <typename A, typename B>
  double operator()(A a, B b) const {
    bool x = a != A(0);
    bool y = b != B(0);
    return (x && y) ? 1.0 : 0.0;
  }
};

/// Two-argument arc tangent of a over b.
struct atan : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(atan, Function, "atan((" + a + "), (" + b + "))")
  template <typename A, typename B>
  double operator()(A a, B b) const { return std::atan2(double(a), double(b)); }
};

/// a / b, and 0 where b is 0 (per channel); a NaN divisor gives NaN.
struct divideIfNotZero : BinaryImgOpGl {
  TESSARIN_IMGOP_BINARY(divideIfNotZero, DivideIfNotZero,
                        "(float(length(" + b + ") != 0.0) * (" + a + "))/(" + b + " + float(length(" + b +
                            ") == 0.0))")
  template <typename A, typename B>
  auto operator()(A a, B b) const {
    using C = std::conditional_t<std::is_integral_v<detail::Common<A, B>>, double, detail::Common<A, B>>;
    return b != B(0) ? C(a) / C(b) : C(0);
  }
};

/// Channel folding only (the second text is ignored).
struct length : BinaryImgOpGl {
  std::string evalString(std::string const& a, std::string const&) const override { return "length( " + a + ")"; }
  GlslForm glslForm() const override { return GlslForm::Function; }
};

#undef TESSARIN_IMGOP_BINARY

#define TESSARIN_IMGOP_UNARY(Text) \
  std::string evalString(std::string const& a) const override { return Text; }

struct pow2 : UnaryImgOpGl {
  TESSARIN_IMGOP_UNARY("(" + a + ")*(" + a + ")")
  template <typename A>
  auto operator()(A a) const { return a * a; }
};

struct abs : UnaryImgOpGl {
  TESSARIN_IMGOP_UNARY("abs(" + a + ")")
  template <typename A>
  A operator()(A a) const { return a < A(0) ? A(-a) : a; }
};

struct sqrt : UnaryImgOpGl {
  TESSARIN_IMGOP_UNARY("sqrt(" + a + ")")
  template <typename A>
  double operator()(A a) const { return std::sqrt(double(a)); }
};

struct log : UnaryImgOpGl {
  TESSARIN_IMGOP_UNARY("log(" + a + ")")
  template <typename A>
  double operator()(A a) const { return std::log(double(a)); }
};

struct exp : UnaryImgOpGl {
  TESSARIN_IMGOP_UNARY("exp(" + a + ")")
  template <typename A>
  double operator()(A a) const { return std::exp(double(a)); }
};

struct sin : UnaryImgOpGl {
  TESSARIN_IMGOP_UNARY("sin(" + a + ")")
  template <typename A>
  double operator()(A a) const { return std::sin(double(a)); }
};

/// 1, -1 or 0; NaN gives 0.
struct sign : UnaryImgOpGl {
  TESSARIN_IMGOP_UNARY("sign(" + a + ")")
  template <typename A>
  A operator()(A a) const { return a > A(0) ? A(1) : (a < A(0) ? A(-1) : A(0)); }
};

struct unaryMinus : UnaryImgOpGl {
  TESSARIN_IMGOP_UNARY("-(" + a + ")")
  template <typename A>
  auto operator()(A a) const { return -a; }
};

#undef TESSARIN_IMGOP_UNARY

}  // namespace Tessarin::ImageMath::ImgOps
