// The beam-hardening formulas and the scaled copies against plain double arithmetic written out here, for
// every target pixel type, on the CPU and on llvmpipe. Integer stores are expected to saturate (round half
// away from zero, clamp, NaN to 0). Also: the threshold mask per input type, the normalise / threshold /
// slab / complement chain on a sphere, the total-variation image against a brute-force loop, the masked
// squared deviation, broadcast of one-image operands, serial against OpenMP loops and operand checks.
#include "corrections/beamhardening/BeamHardeningKernels.h"

#include "GL/GlImage.h"
#include "GL/GlReduction.h"
#include "ImageMath/ImageMathFixtures.h"
#include "ImageMath/ScaledKernels.h"
#include "Lib/CroppingMask.h"
#include "Lib/ExplicitMask.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace Tessarin::CT::BeamHardening {
namespace beam_hardening_kernels_test {

using ImageMath::test::Fill;
using ImageMath::test::makeImage;
using ImageMath::test::makeSet;
using Tessarin::Test::GlTest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes one voxel through the CPU copy and leaves the image unmarked. The caller calls
// setDirtyMem() once after its last write, as MaskedSquaredDeviation does after its two calls.
void setAt(SharedImage& img, int x, int y, int z, double v) {
  MemImage* m = img.mem();
  m->setElementFromDouble(m->elementIndex(x, y, z), v);
}

/// What a target of type t holds after storing v.
double stored(PixelType t, double v) {
  // Floating targets leave the function here, so neither rounding nor clamping applies to them and
  // a NaN stays a NaN. HalfFloat goes through float first, which rounds twice.
  switch (t) {
    case PixelType::Float: return double(float(v));
    case PixelType::Double: return v;
    case PixelType::HalfFloat: return double(float(half(float(v))));
    default: break;
  }
  // This has to come before the clamp. std::max(lo, NaN) returns lo, so without this line a NaN
  // would be expected as -128 in a Byte target instead of 0.
  if (std::isnan(v)) return 0.0;
  double lo = 0, hi = 0;
  // The limits are held as doubles, which represent every 32-bit integer exactly. The default
  // branch serves UInt, since the floating types have already returned.
  switch (t) {
    case PixelType::Byte: lo = -128, hi = 127; break;
    case PixelType::UByte: lo = 0, hi = 255; break;
    case PixelType::Short: lo = -32768, hi = 32767; break;
    case PixelType::UShort: lo = 0, hi = 65535; break;
    case PixelType::Int: lo = -2147483648.0, hi = 2147483647.0; break;
    default: lo = 0, hi = 4294967295.0; break;
  }
  // Negative values are mirrored before the floor so that halves move away from zero on both
  // sides: 2.5 gives 3, -2.5 gives -floor(3.0) = -3, and -7.25 gives -floor(7.75) = -7.
  double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
  // The value is clamped in double, before any integer conversion could overflow: for UShort 1e10
  // ends at 65535 and -1e10 at 0.
  return std::min(hi, std::max(lo, r));
}

bool isFloating(PixelType t) { return t == PixelType::Float || t == PixelType::Double || t == PixelType::HalfFloat; }

/// The target types the engine renders into (signed, 32-bit integer and double targets stay on the CPU).
bool gpuTarget(PixelType t) {
  // checkFormula demands a result that is current on the GPU, so a type may be listed here only if
  // the kernels really render into it.
  return t == PixelType::UByte || t == PixelType::UShort || t == PixelType::Float;
}

PixelType const kTargets[] = {PixelType::Byte,  PixelType::UByte, PixelType::Short, PixelType::UShort,
                              PixelType::Int,   PixelType::UInt,  PixelType::Float, PixelType::Double};

// The three extents differ, so a mix-up of axes changes the values instead of passing unnoticed.
// Three slices also keep these images on the serial loop.
Eigen::Vector3i const kSize(5, 4, 3);

/// Operand values at element i: p0 + (i mod 3) and x0 + dx (i mod 2).
double pAt(double p0, int i) { return p0 + i % 3; }
// The periods 2 here and 3 in pAt are coprime, so all six pairs of p and x turn up within six
// elements. With p0 = 20, x0 = 1 and dx = 2, element 4 has p = 21 and x = 1, element 5 has p = 22
// and x = 3.
double xAt(double x0, double dx, int i) { return x0 + dx * (i % 2); }

// Owns the three one-image sets of a formula run. The kernels get references to them, so the
// struct has to outlive the call and the reading of the result.
struct Operands {
  std::unique_ptr<SharedImageSet> target, p, x;
};

// x is stored in the target's type and may therefore saturate, while p keeps its own type. A p of
// 1000 is thus exact even when the target is a Byte.
Operands makeOperands(PixelType t, double p0, double x0, double dx, PixelType pType = PixelType::UShort) {
  // x runs fastest, then y, then z, the order in which checkFormula walks the flat elements. The
  // two must agree, or pAt would be evaluated for the wrong voxel.
  auto index = [](int x, int y, int z) { return (z * kSize[1] + y) * kSize[0] + x; };
  Operands o;
  o.target = makeSet({makeImage(t, kSize, 1)});
  o.p = makeSet({makeImage(pType, kSize, 1, [&](int x, int y, int z, int) { return pAt(p0, index(x, y, z)); })});
  o.x = makeSet({makeImage(t, kSize, 1, [&](int x, int y, int z, int) { return xAt(x0, dx, index(x, y, z)); })});
  return o;
}

// Asks for the GL copy of every operand before the kernel runs. The ASSERT returns from this
// function alone, so the caller has to test for a fatal failure itself.
void uploadAll(Operands& o) {
  for (SharedImageSet* s : {o.target.get(), o.p.get(), o.x.get()})
    for (int i = 0; i < s->size(); ++i) ASSERT_NE(s->img(i)->gl(), nullptr);
}

// One row of the formula table. run writes the formula into target and reports success; expected
// computes the same value in double from one p and one x, before the conversion to the target type
// that stored() models.
struct FormulaCase {
  char const* name;
  double p0, x0, dx;
  // x stands for the second operand of whichever formula the row tests: the bone projections f in
  // the dual rows, the source image in the copy rows. Rows that don't need p or x leave it
  // unnamed.
  std::function<bool(SharedImageSet& target, SharedImageSet& p, SharedImageSet& x)> run;
  std::function<double(double p, double x)> expected;
  bool gpu = true;  // GLSL pow is undefined for negative bases and 0^0
};

// The length of the list matters as much as its values: the correction kernels choose their
// polynomial by the number of coefficients. Trailing zeros are therefore kept, as in the order 6
// row with c4 = c5 = 0.
Eigen::VectorXd vec(std::initializer_list<double> v) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double d : v) out[i++] = d;
  return out;
}

// The table is built on the first call and shared by the CPU and GPU tests. The helpers below
// return closures that hold their own copy of the monomial or the coefficients, because the table
// outlives this first call.
std::vector<FormulaCase> const& formulaCases() {
  using M = Monomial;
  auto monomial = [](M m) {
    return [m](SharedImageSet& t, SharedImageSet& p, SharedImageSet& x) { return writeMonomial(m, t, p, x); };
  };
  auto single = [](Eigen::VectorXd c) {
    return [c](SharedImageSet& t, SharedImageSet& p, SharedImageSet&) { return writeSingleMaterialCorrection(t, p, c); };
  };
  // f is the x operand here and has the target's type, so the rows use small whole values such as
  // 2 and 3, which each target type holds exactly.
  auto dual = [](Eigen::VectorXd c) {
    return [c](SharedImageSet& t, SharedImageSet& p, SharedImageSet& f) { return writeDualMaterialCorrection(t, p, f, c); };
  };
  // The CPU check compares for equality in all types but Double, so the grouping of the terms in
  // the expected lambdas is part of the test. Regrouping a sum can change its last bit, and with
  // it the rounded result.
  static std::vector<FormulaCase> const table = {
      {"p x", 300, 1, 1, monomial(M::ProjectionTimes), [](double p, double x) { return p * x; }},
      {"p x^2", 1000, 3, 1, monomial(M::ProjectionTimesSquare), [](double p, double x) { return p * (x * x); }},
      {"p^2 x", 200, 2, 1, monomial(M::SquaredProjectionTimes), [](double p, double x) { return (p * p) * x; }},
      {"x^2", 0, 12, -1, monomial(M::Square), [](double, double x) { return x * x; }},
      {"x^3 of a negative base", 0, -3, 1, monomial(M::Cube), [](double, double x) { return x * x * x; }, false},
      {"x^3", 0, 3, 2, monomial(M::Cube), [](double, double x) { return x * x * x; }},
      {"x^0 of 0", 0, 0, 0, [](SharedImageSet& t, SharedImageSet&, SharedImageSet& x) { return writePower(t, x, 0); },
       [](double, double) { return 1.0; }, false},
      {"x^0", 0, 2, 3, [](SharedImageSet& t, SharedImageSet&, SharedImageSet& x) { return writePower(t, x, 0); },
       [](double, double) { return 1.0; }},
      {"order 4, identity", 1234, 0, 0, single(vec({0, 1, 0, 0})), [](double p, double) { return p; }},
      {"order 4", 10, 0, 0, single(vec({1, 2, 0.5, 0.25})),
       [](double p, double) { return ((1 + 2 * p) + 0.5 * (p * p)) + 0.25 * (p * p * p); }},
      {"order 4, p = 0 gives c0", 0, 0, 0, single(vec({-7.25, 2, 0.5, 0.25})),
       [](double p, double) { return ((-7.25 + 2 * p) + 0.5 * (p * p)) + 0.25 * (p * p * p); }},
      {"order 6 with c4 = c5 = 0", 10, 0, 0, single(vec({1, 2, 0.5, 0.25, 0, 0})),
       [](double p, double) { return ((1 + 2 * p) + 0.5 * (p * p)) + 0.25 * (p * p * p); }},
      {"order 6", 10, 0, 0, single(vec({1, 2, 0.5, 0.25, 0.01, 0.001})),
       [](double p, double) {
         // At p = 10 the terms are 1 + 20 + 50 + 250 + 100 + 100 = 521, which a UShort holds,
         // while a UByte saturates at 255 and a Byte at 127.
         return (((1 + 2 * p) + 0.5 * (p * p)) + 0.25 * (p * p * p) + 0.01 * std::pow(p, 4)) + 0.001 * std::pow(p, 5);
       }},
      {"dual, 2 terms", 1000, 3, 0, dual(vec({1, 0.5})), [](double p, double f) { return p + 0.5 * f * f; }},
      {"dual, 4 terms", 100, 2, 0, dual(vec({1, 2, 0.5, -1})),
       [](double p, double f) { return ((p + 2 * f) + (0.5 * f) * p) - f * f; }},
      {"dual, 3 terms", 1000, 3, 0, dual(vec({1, 0.5, 0.25})),
       [](double p, double f) { return (p + 0.5 * f * f) + (0.25 * f) * (f * f); }},
      {"dual, 7 terms", 10, 3, 0, dual(vec({1, .5, .25, -1, .125, .0625, .5})),
       [](double p, double f) {
         // For p = 10 and f = 3 this part is 10 + 1.5 + 7.5 - 9 = 10.
         double four = ((p + 0.5 * f) + (0.25 * f) * p) - f * f;
         // The third-order terms add 11.25, 18.75 and 13.5 to that 10, which gives 53.5. Integer
         // targets wide enough for it store 54, so the row also covers the rounding of a half.
         return ((four + (0.125 * p) * (f * f)) + (0.0625 * (p * p)) * f) + (0.5 * f) * (f * f);
       }},
      {"dual, 2 terms, large", 10, 3, 0, dual(vec({0, 1e10 / 9})), [](double, double f) { return 1e10 / 9 * (f * f); }},
      {"dual, 2 terms, large negative", 10, 3, 0, dual(vec({0, -1e10 / 9})),
       [](double, double f) { return -1e10 / 9 * (f * f); }},
      {"dual, varying p and f", 20, 1, 2, dual(vec({2, 0.5, 0.25, -0.5})),
       [](double p, double f) { return ((2 * p + 0.5 * f) + (0.25 * f) * p) - 0.5 * (f * f); }},
      {"scaled copy, s = 0", 0, 3, 1,
       [](SharedImageSet& t, SharedImageSet&, SharedImageSet& x) {
         // Assigning to the wrapper evaluates the expression into t, and the result of the
         // assignment tells whether it worked. A failure is reported by the EXPECT, which is why
         // the lambda itself can return true.
         ImageMath::Array<SharedImageSet> out(t);
         EXPECT_TRUE((out = ImageMath::scaledCopy(0.0, x)));
         return true;
       },
       [](double, double) { return 0.0; }},
      {"scaled copy", 0, 3, 2,
       [](SharedImageSet& t, SharedImageSet&, SharedImageSet& x) {
         // x is 3 or 5 here, so the products 7.5 and 12.5 are both halves and must be stored as 8
         // and 13 in the integer types.
         ImageMath::Array<SharedImageSet> out(t);
         EXPECT_TRUE((out = ImageMath::scaledCopy(2.5, x)));
         return true;
       },
       [](double, double x) { return 2.5 * x; }},
      {"accumulation, s = 0", 0, 3, 1,
       [](SharedImageSet& t, SharedImageSet&, SharedImageSet& x) {
         // With s = 0 the sum must reproduce x unchanged. The same image serves as both operands,
         // which the expression has to allow.
         ImageMath::Array<SharedImageSet> out(t);
         EXPECT_TRUE((out = ImageMath::scaledAccumulation(x, 0.0, x)));
         return true;
       },
       [](double, double x) { return x; }},
      {"accumulation", 0, 3, 4,
       [](SharedImageSet& t, SharedImageSet&, SharedImageSet& x) {
         // The result is -1.5 x: for x = 3 that is -4.5, stored as -5 in signed types and as 0 in
         // unsigned ones.
         ImageMath::Array<SharedImageSet> out(t);
         EXPECT_TRUE((out = ImageMath::scaledAccumulation(x, -2.5, x)));
         return true;
       },
       [](double, double x) { return x + -2.5 * x; }},
      {"in place, s = 1, x = z", 0, 3, 2,
       [](SharedImageSet& t, SharedImageSet&, SharedImageSet& x) {
         // The image is both source and destination, so each element must be read before it is
         // overwritten: 3 becomes 6 and 5 becomes 10. The sum is then copied into t, because
         // checkFormula looks at the target alone.
         if (!ImageMath::accumulateScaled(x, 1.0, x)) return false;
         ImageMath::Array<SharedImageSet> out(t);
         EXPECT_TRUE((out = ImageMath::Array<SharedImageSet const>(x)));
         return true;
       },
       [](double, double x) { return x + x; }},
      {"mask product", 0, 20, -35,
       [](SharedImageSet& t, SharedImageSet&, SharedImageSet& x) {
         // multiplyMask changes its first operand, so x is copied into the target first and then
         // serves as the factor. For x = 20 the product 400 saturates to 255 in UByte and to 127
         // in Byte.
         ImageMath::Array<SharedImageSet> out(t);
         EXPECT_TRUE((out = ImageMath::Array<SharedImageSet const>(x)));
         return multiplyMask(*t.img(0), *x.img(0));
       },
       [](double, double x) { return x * x; }},
      {"complement", 0, 3, -3,
       [](SharedImageSet& t, SharedImageSet&, SharedImageSet& x) { return writeComplement(*t.img(0), *x.img(0)); },
       [](double, double x) { return 1 - x; }},
  };
  return table;
}

// Runs one table row for one target type. Fresh operands are built, optionally put on the GPU, the
// row writes the target, and each element is compared with the double formula after stored() has
// converted it. The tolerance depends on where the row ran and on the type.
void checkFormula(FormulaCase const& c, PixelType t, bool gpu) {
  // The mask product squares x in place; keep x representable in the smaller types.
  Operands o = makeOperands(t, c.p0, c.x0, c.dx);
  if (gpu) {
    uploadAll(o);
    // A failed ASSERT in uploadAll has merely ended uploadAll. Without this return the row would
    // run on operands that may lack a GL copy.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The expected values use x as it was really stored: the mask row's -15 is 0 in a UByte image.
  // The copy is taken before the run because the in-place row overwrites x.
  std::vector<double> xs(o.x->img(0)->mem()->elementCount());
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = o.x->img(0)->mem()->elementAsDouble(i);
  if (gpu) o.x->img(0)->gl();  // reading the CPU copy leaves the GPU copy current
  ASSERT_TRUE(c.run(*o.target, *o.p, *o.x));
  SharedImage& out = *o.target->img(0);
  if (gpu) {
    // Proves that the row was computed on the GPU and not by a CPU fallback. It has to be asked
    // before out.mem() below, which fetches the result to the CPU.
    EXPECT_FALSE(out.isMemCurrent()) << "the GPU did not take the formula";
  }
  MemImage const* mem = out.mem();
  for (std::size_t i = 0; i < mem->elementCount(); ++i) {
    // p can be recomputed instead of read back, since the table's p values are whole numbers
    // within the UShort range and so are stored exactly.
    double want = stored(t, c.expected(pAt(c.p0, int(i)), xs[i]));
    double got = mem->elementAsDouble(i);
    if (!gpu) {
      // Double results may differ in the last bits, so they get a tolerance that is relative above
      // 1 and absolute below. The other types must match exactly, as both sides round the same
      // double result once.
      if (t == PixelType::Double) ASSERT_NEAR(got, want, 1e-12 * std::max(1.0, std::abs(want))) << "element " << i;
      else ASSERT_EQ(got, want) << "element " << i;
    } else if (isFloating(t)) {
      // About 17 float epsilons, relative above 1 and absolute below, which leaves room for a
      // formula evaluated in single precision throughout.
      ASSERT_NEAR(got, want, 2e-6 * std::max(1.0, std::abs(want))) << "element " << i;
    } else {
      // Float arithmetic and normalised stores: within one stored unit of the CPU's double result.
      ASSERT_LE(std::abs(got - want), 1.0) << "element " << i << ": " << got << " for " << want;
    }
  }
}

// No GL copy is requested here, and the rows marked as unfit for the GPU run too, so zero to the
// power 0 and the cube of a negative base are covered by this test.
TEST(BeamHardeningFormulas, EveryTargetTypeOnTheCpu) {
  for (FormulaCase const& c : formulaCases())
    {
    for (PixelType t : kTargets) {
      SCOPED_TRACE(::testing::Message() << c.name << " into " << pixelTypeName(t));
      checkFormula(c, t, false);
    }
  }
}

class BeamHardeningFormulasGpu : public GlTest {};

TEST_F(BeamHardeningFormulasGpu, AgreeWithTheCpuWithinSinglePrecision) {
  TESSARIN_REQUIRE_GL();
  for (FormulaCase const& c : formulaCases()) {
    if (!c.gpu) continue;
    for (PixelType t : kTargets) {
      // A target that stays on the CPU would fail the check for a GPU result in checkFormula,
      // although its values may be right.
      if (!gpuTarget(t)) continue;
      SCOPED_TRACE(::testing::Message() << c.name << " into " << pixelTypeName(t) << " on the GPU");
      checkFormula(c, t, true);
    }
  }
}

TEST(BeamHardeningFormulas, WorkedValues) {
  // The stored results the users check by hand.
  struct Case {
    char const* name;
    Eigen::VectorXd c;
    double p, f, want;
  };
  // By hand: 1000 + 4.5 = 1004.5 rounds to 1005; 100 + 4 + 100 - 4 = 200; 1000 + 4.5 + 6.75 =
  // 1011.25 rounds to 1011. The large rows hit the two ends of the uint16 range, and a NaN in f
  // must end as 0 rather than as an arbitrary integer.
  Case const cases[] = {{"2 terms", vec({1, 0.5}), 1000, 3, 1005},
                        {"4 terms", vec({1, 2, 0.5, -1}), 100, 2, 200},
                        {"3 terms", vec({1, 0.5, 0.25}), 1000, 3, 1011},
                        {"7 terms", vec({1, .5, .25, -1, .125, .0625, .5}), 10, 3, 54},
                        {"large", vec({0, 1e10}), 10, 1, 65535},
                        {"large negative", vec({0, -1e10}), 10, 1, 0},
                        {"NaN bone projection", vec({1, 0.5}), 10, kNaN, 0}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makeSet({makeImage(PixelType::UShort, {2, 2, 1}, 1, [&](int, int, int, int) { return c.p; })});
    auto f = makeSet({makeImage(PixelType::Float, {2, 2, 1}, 1, [&](int, int, int, int) { return c.f; })});
    // In place into the uint16 projections, from float bone projections.
    ASSERT_TRUE(writeDualMaterialCorrection(*p, *p, *f, c.c));
    // All four elements have the same operands, so the last one stands for the rest and also shows
    // that the loop reached the end of the image.
    EXPECT_EQ(p->img(0)->mem()->elementAsDouble(3), c.want);
  }
}

TEST(BeamHardeningFormulas, DualCorrectionIntoFloatIsNotRounded) {
  auto target = makeSet({makeImage(PixelType::Float, {3, 2, 1}, 1)});
  auto p = makeSet({makeImage(PixelType::UShort, {3, 2, 1}, 1, [](int, int, int, int) { return 1000; })});
  auto f = makeSet({makeImage(PixelType::Float, {3, 2, 1}, 1, [](int, int, int, int) { return 3; })});
  ASSERT_TRUE(writeDualMaterialCorrection(*target, *p, *f, vec({1, 0.5, 0.25})));
  // 1000 + 0.5 * 9 + 0.25 * 27 = 1011.25 is exact in float, so equality is the right check. The
  // uint16 target of WorkedValues holds 1011 for the same operands.
  EXPECT_EQ(target->img(0)->mem()->elementAsDouble(5), 1011.25);
}

TEST(BeamHardeningFormulas, PowerOfZeroIsOneAlsoForNan) {
  for (PixelType t : {PixelType::Float, PixelType::Double}) {
    // The three elements are 0, NaN and -5. Order 0 must give 1 for each of them, so a kernel must
    // not multiply by x or otherwise let the NaN through.
    auto x = makeSet({makeImage(t, {3, 1, 1}, 1, [](int i, int, int, int) { return i == 0 ? 0.0 : i == 1 ? kNaN : -5.0; })});
    auto target = makeSet({makeImage(t, {3, 1, 1}, 1)});
    ASSERT_TRUE(writePower(*target, *x, 0));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(target->img(0)->mem()->elementAsDouble(i), 1.0) << pixelTypeName(t) << " " << i;
    }
  }
}

TEST(BeamHardeningFormulas, ProjectionsAreReadInTheirOwnType) {
  // float and half projections give what uint16 ones of the same values give; half goes through a float copy.
  Eigen::VectorXd c = vec({0.5, 1, 0.01, 0.001});
  std::vector<double> reference;
  for (PixelType pType : {PixelType::UShort, PixelType::Float, PixelType::HalfFloat, PixelType::Short}) {
    SCOPED_TRACE(pixelTypeName(pType));
    Operands o = makeOperands(PixelType::Float, 40, 0, 0, pType);
    ASSERT_TRUE(writeSingleMaterialCorrection(*o.target, *o.p, c));
    MemImage const* m = o.target->img(0)->mem();
    for (std::size_t i = 0; i < m->elementCount(); ++i) {
      double p = pAt(40, int(i));
      // The sum is formed in double and rounded to float once, at the store. A kernel that worked
      // in float would round at each step and could miss this exact comparison.
      double want = double(float(((0.5 + p) + 0.01 * (p * p)) + 0.001 * (p * p * p)));
      ASSERT_EQ(m->elementAsDouble(i), want) << i;
    }
  }
}

TEST(BeamHardeningFormulas, MappedProjectionsAndTargets) {
  // p stored 100 at scale 2 reads 50; a target of scale 2 stores twice the value.
  auto target = makeSet({makeImage(PixelType::UShort, {2, 1, 1}, 1)});
  // The scale is set after the image was filled and leaves the stored numbers alone. It changes
  // how they are read: value = stored / 2, and a store multiplies by 2.
  target->img(0)->setShiftAndScale(0.0, 2.0);
  auto p = makeSet({makeImage(PixelType::UShort, {2, 1, 1}, 1, [](int, int, int, int) { return 100; })});
  p->img(0)->setShiftAndScale(0.0, 2.0);
  auto f = makeSet({makeImage(PixelType::UShort, {2, 1, 1}, 1, [](int, int, int, int) { return 8; })});
  f->img(0)->setShiftAndScale(0.0, 2.0);
  ASSERT_TRUE(writeDualMaterialCorrection(*target, *p, *f, vec({1, 0.5, 0.25, -1})));
  // p = 50, f = 4: 50 + 2 + 50 - 16 = 86, stored 172.
  EXPECT_EQ(target->img(0)->mem()->elementAsDouble(0), 172);
}

// A single projection image serves all three frames of the target. Two images for three frames are
// refused instead, as UnfitOperandsAreRefusedAndNothingIsWritten checks.
TEST(BeamHardeningFormulas, OneImageOperandsAreBroadcast) {
  auto target = makeSet({makeImage(PixelType::Float, kSize, 1), makeImage(PixelType::Float, kSize, 1),
                         makeImage(PixelType::Float, kSize, 1)});
  auto p = makeSet({makeImage(PixelType::UShort, kSize, 1, [](int x, int y, int, int) { return 10 * x + y; })});
  // The target does not vary between frames: at x = 4, y = 3 each one must hold 1 + 2 * 43 = 87.
  ASSERT_TRUE(writeSingleMaterialCorrection(*target, *p, vec({1, 2, 0, 0})));
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < kSize[1]; ++y)
      for (int x = 0; x < kSize[0]; ++x)
        ASSERT_EQ(target->img(k)->mem()->valueAt(x, y, 2), 1 + 2 * (10 * x + y)) << "frame " << k;
}

TEST(BeamHardeningFormulas, EightAndNineSlicesGiveTheSameValues) {
  // Below 9 slices the loop is serial, from 9 on OpenMP over slices.
  auto fill = [](int x, int y, int z, int) { return 17 * x + 5 * y + 3 * z; };
  Eigen::VectorXd c = vec({1, 0.5, 0.25, -0.5, 0.125, 0.0625, 0.5});
  std::vector<std::unique_ptr<SharedImageSet>> out;
  // Both sizes share width and height, so a flat index names the same voxel in both volumes and
  // the results can be compared element by element.
  for (int slices : {8, 9}) {
    Eigen::Vector3i size(7, 6, slices);
    auto p = makeSet({makeImage(PixelType::UShort, size, 1, fill)});
    auto f = makeSet({makeImage(PixelType::Float, size, 1, [](int x, int, int z, int) { return 0.25 * x + z; })});
    out.push_back(makeSet({makeImage(PixelType::Float, size, 1)}));
    ASSERT_TRUE(writeDualMaterialCorrection(*out.back(), *p, *f, c));
  }
  MemImage const* a = out[0]->img(0)->mem();
  MemImage const* b = out[1]->img(0)->mem();
  // The loop covers the eight slices that both volumes have; the ninth slice has no counterpart
  // and is left out.
  for (std::size_t i = 0; i < a->elementCount(); ++i) {
    ASSERT_EQ(a->elementAsDouble(i), b->elementAsDouble(i)) << i;
  }
}

// A kernel must check its operands before it writes the first element. The target starts at -1, a
// value that would give away a partial write at the start of any of its three images.
TEST(BeamHardeningFormulas, UnfitOperandsAreRefusedAndNothingIsWritten) {
  struct Case {
    char const* name;
    std::function<bool(SharedImageSet& target)> run;
  };
  auto p = makeSet({makeImage(PixelType::UShort, kSize, 1, [](int, int, int, int) { return 7; })});
  // Just the width differs from kSize, 4 instead of 5, so a check that compares height and slices
  // alone would let this image through.
  auto pSmall = makeSet({makeImage(PixelType::UShort, {4, 4, 3}, 1)});
  auto pTwo = makeSet({makeImage(PixelType::UShort, kSize, 1), makeImage(PixelType::UShort, kSize, 1)});
  auto empty = std::make_unique<SharedImageSet>();
  Case const cases[] = {
      {"smaller projections", [&](SharedImageSet& t) { return writeSingleMaterialCorrection(t, *pSmall, vec({1, 1, 0, 0})); }},
      {"two projections for three frames",
       [&](SharedImageSet& t) { return writeSingleMaterialCorrection(t, *pTwo, vec({1, 1, 0, 0})); }},
      {"no projections", [&](SharedImageSet& t) { return writeSingleMaterialCorrection(t, *empty, vec({1, 1, 0, 0})); }},
      {"order 3", [&](SharedImageSet& t) { return writeSingleMaterialCorrection(t, *p, vec({1, 1, 0})); }},
      {"bone projections of another size",
       [&](SharedImageSet& t) { return writeDualMaterialCorrection(t, *p, *pSmall, vec({1, 1})); }},
      {"five dual coefficients",
       [&](SharedImageSet& t) { return writeDualMaterialCorrection(t, *p, *p, vec({1, 1, 1, 1, 1})); }},
      {"accumulation of a smaller image", [&](SharedImageSet& t) { return ImageMath::accumulateScaled(t, 2.0, *pSmall); }},
      {"accumulation of two images into three",
       [&](SharedImageSet& t) { return ImageMath::accumulateScaled(t, 2.0, *pTwo); }},
      {"accumulation of no image", [&](SharedImageSet& t) { return ImageMath::accumulateScaled(t, 2.0, *empty); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new target, so a write by one case cannot be blamed on the next.
    auto target = makeSet({makeImage(PixelType::Float, kSize, 1, [](int, int, int, int) { return -1; }),
                           makeImage(PixelType::Float, kSize, 1, [](int, int, int, int) { return -1; }),
                           makeImage(PixelType::Float, kSize, 1, [](int, int, int, int) { return -1; })});
    EXPECT_FALSE(c.run(*target));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(target->img(k)->mem()->elementAsDouble(0), -1.0);
  }
}

// --- threshold masks -------------------------------------------------------------------------------------

TEST(BeamHardeningThreshold, StrictPerInputTypeAndNanIsOutside) {
  // The limit is the float 0.1f, slightly above the decimal 0.1. As doubles, 0.1 is therefore
  // below it and gives 1, while double(0.1f) equals it and gives 0, because the comparison is
  // strict.
  struct Case {
    PixelType type;
    std::vector<double> values;
    std::vector<double> want;
    double scale = 1.0;
  };
  Case const cases[] = {
      {PixelType::Float, {0.0, float(0.1f), 0.05, 0.2, kNaN, -3}, {1, 0, 1, 0, 0, 1}},
      {PixelType::Double, {0.0, 0.1, double(0.1f), 0.2, kNaN, -3}, {1, 1, 0, 0, 0, 1}},
      {PixelType::HalfFloat, {0.0, 0.5, 0.0625, 0.2, kNaN, -3}, {1, 0, 1, 0, 0, 1}},
      {PixelType::UByte, {25, 26, 0, 255}, {1, 0, 1, 0}, 255.0},
      {PixelType::Byte, {-128, 0, 1, 127}, {1, 1, 0, 0}},
      {PixelType::Short, {-5, 0, 1}, {1, 1, 0}},
      {PixelType::UShort, {0, 1, 65535}, {1, 0, 0}},
      {PixelType::Int, {-7, 0, 1}, {1, 1, 0}},
      {PixelType::UInt, {0, 1, 4000000000.0}, {1, 0, 0}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(pixelTypeName(c.type));
    int n = int(c.values.size());
    auto x = makeImage(c.type, {n, 1, 1}, 1, [&](int i, int, int, int) { return c.values[i]; });
    // The comparison uses the mapped value: at scale 255 a stored 25 reads 0.098 and is inside,
    // and 26 reads 0.102 and is outside. At scale 1 the limit falls between 0 and 1 for the
    // integer types.
    x->setShiftAndScale(0.0, c.scale);
    ExplicitMask mask(Eigen::Vector3i(n, 1, 1), 7);
    ASSERT_TRUE(writeThresholdMask(*mask.maskImage(), *x, 0.1f));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(mask.maskImage()->mem()->elementAsDouble(i), c.want[i]) << "value " << c.values[i];
    }
  }
}

// --- normalisation, threshold, slab and complement on a sphere ---------------------------------------------

class BeamHardeningMasks : public GlTest {};

// Runs the whole mask chain, on the CPU and, if there is a context, on the GPU: extremes inside
// the slab, normalisation with them, threshold, product with the slab, complement. Each step uses
// the output of the one before, so the order is fixed.
TEST_F(BeamHardeningMasks, SphereNormalisedInsideTheSlab) {
  Eigen::Vector3i const size(16, 16, 20);
  int const k = 4;
  // A sphere of radius 6 with values from about 2.09 to 2.59 in a background that rises by 0.05
  // per slice. The background makes the extremes depend on the slab: slice 0 holds 0, but the
  // lowest value inside the slab is 0.2, in slice 4.
  auto fill = [](int x, int y, int z, int) {
    double r = std::sqrt((x - 7.5) * (x - 7.5) + (y - 7.5) * (y - 7.5) + (z - 9.5) * (z - 9.5));
    return r < 6 ? 2.0 + 0.1 * r : 0.05 * z;
  };
  for (bool gpu : {false, true}) {
    if (gpu && !::Tessarin::Test::glContext()) continue;
    SCOPED_TRACE(gpu ? "GPU" : "CPU");
    auto E = makeSet({makeImage(PixelType::Float, size, 1, fill)});
    CroppingMask crop(size);
    // Four slices are cut at each end of z and nothing in x or y, which leaves slices 4 to 15. The
    // sphere just fits into them.
    crop.setBorder(Eigen::Vector3i(0, 0, k), Eigen::Vector3i(0, 0, k));
    std::shared_ptr<SharedImage> slab = crop.createExplicitMask(*E->img(0));
    ASSERT_NE(slab, nullptr);

    // Hand-computed extremes inside the slab.
    double lo = 1e30, hi = -1e30;
    for (int z = k; z < size[2] - k; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x) {
          // E holds floats, so the extremes are taken over values rounded to float. The unrounded
          // doubles would differ slightly from what the GPU reductions find.
          double v = double(float(fill(x, y, z, 0)));
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
    double a = lo, b = hi - lo;
    if (gpu) {
      // The reductions take the cropping mask, so slices outside the slab must not contribute.
      // Their results are checked against the loop and then replace a and b, which feeds the chain
      // with the GPU's own extremes.
      std::vector<double> mn = GlMinReduction::get()->reduce(*E->img(0), &crop);
      std::vector<double> mx = GlMaxReduction::get()->reduce(*E->img(0), &crop);
      ASSERT_EQ(mn.size(), 1u);
      ASSERT_EQ(mx.size(), 1u);
      EXPECT_DOUBLE_EQ(mn[0], lo);
      EXPECT_DOUBLE_EQ(mx[0], hi);
      a = mn[0], b = mx[0] - mn[0];
    }
    // Maps E to (E - a) / b in place over the whole volume, slices outside the slab included.
    // Slice 0 thus becomes negative, about -0.2 / 2.39 = -0.084.
    ASSERT_TRUE(normalise(*E, a, b));
    if (gpu) { EXPECT_FALSE(E->img(0)->isMemCurrent()); }

    ExplicitMask threshold(size, 0), complementMask(size, 0);
    if (gpu) {
      // The GL copies of both masks are requested before the writes, as for the operands of the
      // formula tests.
      threshold.maskImage()->gl();
      complementMask.maskImage()->gl();
    }
    ASSERT_TRUE(writeThresholdMask(*threshold.maskImage(), *E->img(0), 0.1f));
    // The slab product must come between threshold and complement. Slice 0 is below the threshold
    // after normalisation, so this step is what clears it, and the complement then holds 1 there.
    ASSERT_TRUE(multiplyMask(*threshold.maskImage(), *slab));
    ASSERT_TRUE(writeComplement(*complementMask.maskImage(), *threshold.maskImage()));

    double nMin = 1e30, nMax = -1e30;
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x) {
          double e = E->img(0)->mem()->valueAt(x, y, z);
          bool inSlab = z >= k && z < size[2] - k;
          // The range 0 to 1 is guaranteed for the slab alone, since a and b come from it. Slices
          // outside may fall below 0.
          if (inSlab) nMin = std::min(nMin, e), nMax = std::max(nMax, e);
          double want = (double(float(fill(x, y, z, 0))) - lo) / (hi - lo);
          ASSERT_NEAR(e, want, 1e-6);
          // With a range of about 2.39 the limit 0.1 corresponds to 0.44 in the original values.
          // The background passes in slices 4 to 8 (slice 8 holds 0.40) and fails from slice 9 on
          // (0.45).
          double m = inSlab && float(want) < 0.1f ? 1.0 : 0.0;
          if (std::abs(float(want) - 0.1f) < 1e-5) continue;  // float rounding decides at the threshold
          ASSERT_EQ(threshold.maskImage()->mem()->valueAt(x, y, z), m) << x << " " << y << " " << z;
          ASSERT_EQ(complementMask.maskImage()->mem()->valueAt(x, y, z), 1.0 - m);
        }
    EXPECT_NEAR(nMin, 0.0, 1e-7);
    EXPECT_NEAR(nMax, 1.0, 1e-6);
  }
}

TEST(BeamHardeningMasksCpu, FlatVolumeIsNotNormalised) {
  auto E = makeSet({makeImage(PixelType::Float, {4, 4, 4}, 1, [](int, int, int, int) { return 3.0; })});
  EXPECT_FALSE(normalise(*E, 3.0, 0.0));
  EXPECT_FALSE(normalise(*E, 3.0, -1.0));
  // A NaN range needs its own case: a test written as b <= 0 is false for NaN and would let the
  // division spoil the volume.
  EXPECT_FALSE(normalise(*E, 3.0, kNaN));
  EXPECT_EQ(E->img(0)->mem()->valueAt(1, 2, 3), 3.0);
}

TEST(BeamHardeningMasksCpu, ProductAndComplementSaturate) {
  struct Case {
    PixelType type;
    double a, b, product, complement;
  };
  // 1 - x of 2 in uint8 is 0 (never 255); -128 in int8 gives 127 (saturated from 129).
  Case const cases[] = {{PixelType::UByte, 20, 15, 255, 0},     {PixelType::Byte, -3, 5, -15, 4},
                        {PixelType::UByte, 2, 1, 2, 0},         {PixelType::Byte, -128, 1, -128, 127},
                        {PixelType::UInt, 3, 3, 9, 0},          {PixelType::Short, 300, 300, 32767, -299}};
  for (Case const& c : cases) {
    SCOPED_TRACE(::testing::Message() << pixelTypeName(c.type) << " " << c.a);
    auto a = makeImage(c.type, {2, 1, 1}, 1, [&](int, int, int, int) { return c.a; });
    auto b = makeImage(c.type, {2, 1, 1}, 1, [&](int, int, int, int) { return c.b; });
    auto m = makeImage(c.type, {2, 1, 1}, 1);
    // The complement is taken first because multiplyMask then overwrites a with the product.
    ASSERT_TRUE(writeComplement(*m, *a));
    EXPECT_EQ(m->mem()->elementAsDouble(1), c.complement);
    ASSERT_TRUE(multiplyMask(*a, *b));
    EXPECT_EQ(a->mem()->elementAsDouble(1), c.product);
  }
}

// --- cost images -----------------------------------------------------------------------------------------

/// The total-variation image by a loop over the neighbours (0 outside).
std::vector<double> bruteForceTv(MemImage const& x, MemImage const& m) {
  int W = x.width(), H = x.height(), D = x.slices();
  // Zero outside is checked at the upper ends alone, because the loop asks for no neighbour below
  // the current voxel.
  auto v = [&](int i, int j, int k) { return i < W && j < H && k < D ? x.valueAt(i, j, k) : 0.0; };
  std::vector<double> out;
  for (int k = 0; k < D; ++k)
    for (int j = 0; j < H; ++j)
      for (int i = 0; i < W; ++i) {
        double c = v(i, j, k);
        // The sum of the three absolute forward differences is weighted by the mask at the voxel
        // itself. A neighbour that is masked out still enters the differences of its unmasked
        // neighbours.
        out.push_back((std::abs(v(i + 1, j, k) - c) + std::abs(v(i, j + 1, k) - c) + std::abs(v(i, j, k + 1) - c)) *
                      m.valueAt(i, j, k));
      }
  return out;
}

class BeamHardeningCost : public GlTest {};

TEST_F(BeamHardeningCost, TotalVariationImage) {
  Eigen::Vector3i const size(6, 5, 4);
  // The fixed seed makes each run of the test draw the same sequence. The generator is shared by
  // the image and mask fills, so the CPU and GPU passes see different random data.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-2, 3);
  struct Case {
    char const* name;
    Fill fill, mask;
  };
  Fill constant = [](int, int, int, int) { return 2.5; };
  Fill all = [](int, int, int, int) { return 1; };
  Fill random = [&](int, int, int, int) { return u(rng); };
  Fill someMasked = [&](int, int, int, int) { return rng() % 4 == 0 ? 0 : 1; };
  for (bool gpu : {false, true}) {
    if (gpu && !::Tessarin::Test::glContext()) continue;
    // Case 0 is a constant volume, case 1 a random one, both with a full mask; case 2 is random
    // with roughly a quarter of the voxels masked out.
    for (int c = 0; c < 3; ++c) {
      Fill f = c == 0 ? constant : random;
      Fill m = c == 2 ? someMasked : all;
      SCOPED_TRACE(::testing::Message() << (gpu ? "GPU " : "CPU ") << c);
      auto x = makeSet({makeImage(PixelType::Float, size, 1, f)});
      auto mask = makeImage(PixelType::UByte, size, 1, m);
      auto target = makeSet({makeImage(PixelType::Float, size, 1)});
      if (gpu) {
        target->img(0)->gl();
        x->img(0)->gl();
        mask->gl();
      }
      ASSERT_TRUE(writeTotalVariation(*target, *x, *mask));
      if (gpu) { EXPECT_FALSE(target->img(0)->isMemCurrent()); }
      // The reference is computed from the stored images and not from the fill functions, which
      // would draw new random numbers if called again.
      std::vector<double> want = bruteForceTv(*x->img(0)->mem(), *mask->mem());
      MemImage const* got = target->img(0)->mem();
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got->elementAsDouble(i), want[i], 1e-5) << i;
      }
      // In a constant volume the differences come from the zero outside: none in the interior, one
      // 2.5 on the upper x face, two on the edge where x and y end, and three in the corner.
      if (c == 0) {
        EXPECT_EQ(got->valueAt(2, 2, 1), 0.0);
        EXPECT_FLOAT_EQ(float(got->valueAt(5, 2, 1)), 2.5f);
        EXPECT_FLOAT_EQ(float(got->valueAt(5, 4, 1)), 5.0f);
        EXPECT_FLOAT_EQ(float(got->valueAt(5, 4, 3)), 7.5f);
      }
      double l1 = 0;
      for (double w : want) l1 += std::abs(w);
      // The sum of this image is what serves as the cost, so the library's norm is compared with
      // the plain sum too. The tolerance is relative, as float errors add up over the voxels.
      EXPECT_NEAR(ImageMath::Array<SharedImageSet const>(*target).l1Norm()[0], l1, 1e-4 * l1);
    }
  }
}

TEST(BeamHardeningCostCpu, MaskedSquaredDeviation) {
  // x = a + 2 on 10 masked voxels: 10 * 4.
  double const a = 1.75;
  // Voxels with i >= 2 lie outside the mask and deviate by 9, so each one counted by mistake would
  // add 81 to the sum.
  auto x = makeSet({makeImage(PixelType::Float, {5, 4, 2}, 1, [&](int i, int, int, int) { return i < 2 ? a + 2 : a + 9; })});
  // Two columns times the four pairs (j, k) with an even sum give 8 voxels. The two set below have
  // j + k = 1 and were 0, which makes 10.
  auto mask = makeImage(PixelType::UByte, {5, 4, 2}, 1, [](int i, int j, int k, int) { return i < 2 && (j + k) % 2 == 0 ? 1 : 0; });
  double count = 0;
  for (std::size_t i = 0; i < mask->mem()->elementCount(); ++i) count += mask->mem()->elementAsDouble(i);
  ASSERT_EQ(count, 8.0);
  setAt(*mask, 0, 1, 0, 1.0);
  setAt(*mask, 1, 1, 0, 1.0);
  // Both voxels were changed through the CPU copy, so the image is marked before the expression
  // below reads the mask.
  mask->setDirtyMem();
  EXPECT_DOUBLE_EQ(maskedSquaredDeviation(*x, a, *mask).sum()[0], 40.0);
}

}  // namespace
}  // namespace Tessarin::CT::BeamHardening
