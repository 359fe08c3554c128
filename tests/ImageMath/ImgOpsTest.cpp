// CPU formulas and GLSL texts of every operation tag, and each operation evaluated over every pixel type
// against a plain reference loop.
#include "ImageMathFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Tessarin::ImageMath::test {
namespace img_ops_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// f is a plain function pointer, so operations of different types fit into one table.
struct BinaryCase {
  char const* name;
  double (*f)(double, double);
  double a, b, expected;
};

// Gives every operation tag the same signature. Comparisons yield a truth value, which becomes 1
// or 0 here, and that is why the table expects numbers for them.
template <typename Op>
double applyOp(double a, double b) {
  return double(Op()(a, b));
}

// NaN compares unequal to itself, so two NaNs are accepted explicitly. Infinities must agree in
// sign.
bool sameValue(double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; }

TEST(ImgOps, BinaryFormulas) {
  // The NaN rows fix the operand order of min and max: the left operand stays unless the right one
  // compares smaller or larger. A comparison with NaN is false, so min(2, NaN) is 2 but min(NaN,
  // 3) is NaN. A NaN divisor is not zero, so the guarded division still divides and yields NaN.
  BinaryCase const cases[] = {
      {"add", applyOp<ImgOps::add>, 2, 3, 5},
      {"minus", applyOp<ImgOps::minus>, 2, 3, -1},
      {"mult", applyOp<ImgOps::mult>, 2, 3, 6},
      {"divide", applyOp<ImgOps::divide>, 3, 2, 1.5},
      {"divide by zero", applyOp<ImgOps::divide>, 1, 0, kInf},
      {"divide negative by zero", applyOp<ImgOps::divide>, -1, 0, -kInf},
      {"zero by zero", applyOp<ImgOps::divide>, 0, 0, kNaN},
      {"pow", applyOp<ImgOps::pow>, 2, 10, 1024},
      {"pow negative base fractional", applyOp<ImgOps::pow>, -8, 1.0 / 3.0, kNaN},
      {"min", applyOp<ImgOps::min>, 2, 3, 2},
      {"min NaN left", applyOp<ImgOps::min>, kNaN, 3, kNaN},
      {"min NaN right", applyOp<ImgOps::min>, 2, kNaN, 2},
      {"max", applyOp<ImgOps::max>, 2, 3, 3},
      {"max NaN left", applyOp<ImgOps::max>, kNaN, 3, kNaN},
      {"max NaN right", applyOp<ImgOps::max>, 2, kNaN, 2},
      {"less", applyOp<ImgOps::less>, 2, 3, 1},
      {"less equal", applyOp<ImgOps::lessEqual>, 3, 3, 1},
      {"greater", applyOp<ImgOps::greater>, 2, 3, 0},
      {"equal", applyOp<ImgOps::equal>, 3, 3, 1},
      {"notEqual", applyOp<ImgOps::notEqual>, 3, 3, 0},
      {"less NaN", applyOp<ImgOps::less>, kNaN, 3, 0},
      {"lessEqual NaN", applyOp<ImgOps::lessEqual>, kNaN, kNaN, 0},
      {"greater NaN", applyOp<ImgOps::greater>, 3, kNaN, 0},
      {"equal NaN", applyOp<ImgOps::equal>, kNaN, kNaN, 0},
      {"notEqual NaN", applyOp<ImgOps::notEqual>, kNaN, kNaN, 1},
      {"and", applyOp<ImgOps::binaryAnd>, 2, -1, 1},
      {"and zero", applyOp<ImgOps::binaryAnd>, 2, 0, 0},
      {"atan", applyOp<ImgOps::atan>, 1, -1, std::atan2(1.0, -1.0)},
      {"divideIfNotZero", applyOp<ImgOps::divideIfNotZero>, 3, 2, 1.5},
      {"divideIfNotZero zero", applyOp<ImgOps::divideIfNotZero>, 3, 0, 0},
      {"divideIfNotZero NaN divisor", applyOp<ImgOps::divideIfNotZero>, 3, kNaN, kNaN},
  };
  for (auto const& c : cases) EXPECT_PRED2(sameValue, c.f(c.a, c.b), c.expected) << c.name;
}

TEST(ImgOps, UnaryFormulas) {
  EXPECT_EQ(ImgOps::pow2()(-3.0), 9.0);
  EXPECT_EQ(ImgOps::abs()(-2.5), 2.5);
  EXPECT_EQ(ImgOps::sqrt()(16.0), 4.0);
  EXPECT_EQ(ImgOps::log()(1.0), 0.0);
  EXPECT_EQ(ImgOps::exp()(0.0), 1.0);
  EXPECT_EQ(ImgOps::sin()(0.0), 0.0);
  EXPECT_EQ(ImgOps::sign()(-4.0), -1.0);
  EXPECT_EQ(ImgOps::sign()(4.0), 1.0);
  EXPECT_EQ(ImgOps::sign()(0.0), 0.0);
  // NaN is neither above nor below zero, so it gets the same answer as zero.
  EXPECT_EQ(ImgOps::sign()(kNaN), 0.0);
  EXPECT_EQ(ImgOps::unaryMinus()(2.0), -2.0);
  EXPECT_TRUE(std::isnan(ImgOps::sqrt()(-1.0)));
}

TEST(ImgOps, IntegerConstantDivisionByZeroIsZero) {
  // With two int operands the division is done in integers, so 7 / 2 truncates to 3.
  EXPECT_EQ(ImgOps::divide()(7, 2), 3);
  // Dividing an int by zero is undefined in C++, and so is dividing the lowest int by -1, whose
  // result 2147483648 does not fit. The operation has to catch both before dividing and returns 0.
  EXPECT_EQ(ImgOps::divide()(7, 0), 0);
  EXPECT_EQ(ImgOps::divide()(std::numeric_limits<int>::lowest(), -1), 0);
}

// The texts are compared character by character, spaces included. Brackets around the operands
// keep a compound operand together: x+y times b must become (x+y)*(b). The guarded division has no
// branch: for b = 0 it computes (0 * a) / (0 + 1) = 0, for b = 2 it computes (1 * a) / (2 + 0).
TEST(ImgOps, GlslTexts) {
  struct Case {
    std::string text, expected;
  } const cases[] = {
      {ImgOps::add().evalString("a", "b"), "(a)+(b)"},
      {ImgOps::minus().evalString("a", "b"), "(a)-(b)"},
      {ImgOps::mult().evalString("a", "b"), "(a)*(b)"},
      {ImgOps::divide().evalString("a", "b"), "(a)/(b)"},
      {ImgOps::pow().evalString("a", "b"), "pow((a), (b))"},
      {ImgOps::min().evalString("a", "b"), "min((a), (b))"},
      {ImgOps::max().evalString("a", "b"), "max((a), (b))"},
      {ImgOps::less().evalString("a", "b"), "lessThan((a), (b))"},
      {ImgOps::lessEqual().evalString("a", "b"), "lessThanEqual((a), (b))"},
      {ImgOps::greater().evalString("a", "b"), "greaterThan((a), (b))"},
      {ImgOps::equal().evalString("a", "b"), "equal((a), (b))"},
      {ImgOps::notEqual().evalString("a", "b"), "not(equal((a), (b)))"},
      {ImgOps::binaryAnd().evalString("a", "b"), "(a) && (b)"},
      {ImgOps::atan().evalString("a", "b"), "atan((a), (b))"},
      {ImgOps::divideIfNotZero().evalString("a", "b"),
       "(float(length(b) != 0.0) * (a))/(b + float(length(b) == 0.0))"},
      {ImgOps::length().evalString("a", "b"), "length( a)"},
      {ImgOps::pow2().evalString("a"), "(a)*(a)"},
      {ImgOps::abs().evalString("a"), "abs(a)"},
      {ImgOps::sqrt().evalString("a"), "sqrt(a)"},
      {ImgOps::log().evalString("a"), "log(a)"},
      {ImgOps::exp().evalString("a"), "exp(a)"},
      {ImgOps::sin().evalString("a"), "sin(a)"},
      {ImgOps::sign().evalString("a"), "sign(a)"},
      {ImgOps::unaryMinus().evalString("a"), "-(a)"},
  };
  for (auto const& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Every operation assigned over images of every pixel type equals the formula applied to the real values
// and stored with the same conversion.
template <typename Op>
struct BinaryOpOverImages {
  static void check(PixelType type) {
    // Runs from -4 at (0, 2) to 30 at (4, 0), so unsigned types cannot hold every input.
    Fill fa = [](int x, int y, int, int) { return double(x * 7 - y * 3 + 2); };
    // Takes the values 0, 1 and 2, so the division and the guarded division both meet zero
    // divisors, the first at (0, 0).
    Fill fb = [](int x, int y, int, int) { return double((x + y) % 3); };
    auto a = makeImage(type, {5, 3, 1}, 1, fa);
    auto b = makeImage(type, {5, 3, 1}, 1, fb);
    auto out = makeImage(type, {5, 3, 1}, 1);
    ImageLeaf la(*a), lb(*b), lo(*out);
    // The expression node is built directly from the tag, so one template covers operations that
    // are otherwise written as operators, methods or free functions.
    EXPECT_TRUE((lo = internal::BinaryOpTpl<Op, ImageLeaf, ImageLeaf>(la, lb)));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        // The operands are read back from the images instead of calling fa and fb again, because
        // storing may have changed them: -4 does not survive in an unsigned type.
        double va = at(*a, x, y), vb = at(*b, x, y);
        double expected = double(Op()(va, vb));
        double stored = 0;
        // Turns the run-time pixel type into a compile-time one and passes the expected value
        // through the library's own store conversion. The test therefore checks the formula and
        // that this conversion is applied, not the conversion's own rules.
        visitPixelType(type, [&](auto tag) {
          stored = double(internal::storeConvert<typename decltype(tag)::Type>(expected));
        });
        EXPECT_PRED2(sameValue, at(*out, x, y), stored) << pixelTypeName(type) << " " << typeid(Op).name() << " at " << x
                                                        << "," << y;
      }
  }
};

// The list is written by hand, so a new binary operation is covered only once it gets its own line
// here.
TEST(ImgOps, EveryOperationOverEveryPixelType) {
  for (PixelType t : kAllPixelTypes) {
    BinaryOpOverImages<ImgOps::add>::check(t);
    BinaryOpOverImages<ImgOps::minus>::check(t);
    BinaryOpOverImages<ImgOps::mult>::check(t);
    BinaryOpOverImages<ImgOps::divide>::check(t);
    BinaryOpOverImages<ImgOps::pow>::check(t);
    BinaryOpOverImages<ImgOps::min>::check(t);
    BinaryOpOverImages<ImgOps::max>::check(t);
    BinaryOpOverImages<ImgOps::less>::check(t);
    BinaryOpOverImages<ImgOps::lessEqual>::check(t);
    BinaryOpOverImages<ImgOps::greater>::check(t);
    BinaryOpOverImages<ImgOps::equal>::check(t);
    BinaryOpOverImages<ImgOps::notEqual>::check(t);
    BinaryOpOverImages<ImgOps::binaryAnd>::check(t);
    BinaryOpOverImages<ImgOps::atan>::check(t);
    BinaryOpOverImages<ImgOps::divideIfNotZero>::check(t);
  }
}

TEST(ImgOps, UnaryOperationsOverEveryPixelType) {
  for (PixelType t : kAllPixelTypes) {
    bool isSigned = isSignedPixelType(t);
    // Signed types get -2 to 2 and unsigned ones 0 to 4, so each input fits its type. The results
    // need not: log(0) is minus infinity, sqrt(-2) is NaN, and negating 4 leaves the unsigned
    // range, which brings the store conversion into play.
    Fill f = [isSigned](int x, int, int, int) { return isSigned ? double(x - 2) : double(x); };
    auto a = makeImage(t, {5, 1, 1}, 1, f);
    ImageLeaf la(*a);
    // assign hides the differing expression types behind one signature, and ref is the same
    // formula written with the standard library as an independent reference.
    struct Case {
      char const* name;
      std::function<void(ImageLeaf&)> assign;
      std::function<double(double)> ref;
    } const cases[] = {
        {"pow2", [&](ImageLeaf& o) { EXPECT_TRUE((o = la.pow2())); }, [](double v) { return v * v; }},
        {"abs", [&](ImageLeaf& o) { EXPECT_TRUE((o = abs(la))); }, [](double v) { return v < 0 ? -v : v; }},
        {"sqrt", [&](ImageLeaf& o) { EXPECT_TRUE((o = sqrt(la))); }, [](double v) { return std::sqrt(v); }},
        {"log", [&](ImageLeaf& o) { EXPECT_TRUE((o = log(la))); }, [](double v) { return std::log(v); }},
        {"exp", [&](ImageLeaf& o) { EXPECT_TRUE((o = exp(la))); }, [](double v) { return std::exp(v); }},
        {"sin", [&](ImageLeaf& o) { EXPECT_TRUE((o = sin(la))); }, [](double v) { return std::sin(v); }},
        {"sign", [&](ImageLeaf& o) { EXPECT_TRUE((o = sign(la))); }, [](double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }},
        {"minus", [&](ImageLeaf& o) { EXPECT_TRUE((o = -la)); }, [](double v) { return -v; }},
    };
    for (auto const& c : cases) {
      // A fresh output for each operation, so a skipped write cannot pass with the result of the
      // previous one.
      auto out = makeImage(t, {5, 1, 1}, 1);
      ImageLeaf lo(*out);
      c.assign(lo);
      for (int x = 0; x < 5; ++x) {
        double stored = 0;
        visitPixelType(t, [&](auto tag) {
          // The reference is fed with the stored input pixel, and its result is converted like an
          // assigned value before the two are compared.
          stored = double(internal::storeConvert<typename decltype(tag)::Type>(c.ref(at(*a, x))));
        });
        EXPECT_PRED2(sameValue, at(*out, x), stored) << pixelTypeName(t) << " " << c.name << " x=" << x;
      }
    }
  }
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
