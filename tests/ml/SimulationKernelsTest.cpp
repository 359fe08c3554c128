// The simulation formulas over the eight CPU pixel types against scalar formulas written here (stored by
// the saturating store rule), worked values, the joint extremes, and the GPU against the CPU where the
// pixel type has a GPU path.
#include "ml/AppearanceFixtures.h"
#include "ml/SimulationKernels.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace Tessarin::CT {
namespace simulation_kernels_test {

// Evaluates an ImageMath expression into the target through a leaf bound to it. The assignment's
// own result is the checked condition, so a refused assignment is reported here and not only as
// wrong pixels later. The inner parentheses mark the single = as an intended assignment.
template <typename E>
void assignTo(SharedImageSet& target, E const& e) {
  ImageMath::SetLeaf leaf(target);
  EXPECT_TRUE((leaf = e));
}

using namespace SimulationKernels;
using ML::test::kEightTypes;
using ML::test::storedAs;
using ML::test::storedValues;

// Gives a repeatable pattern from -4 to 6 that stays representable in the pixel type: the unsigned
// types take the absolute value, the floating ones are scaled to -3 to 4.5. Voxel (1, 1, 0),
// channel 0, gives 12 % 11 - 4 = -3, stored as 3 in a UByte and as -2.25 in a Float. The label
// value 3 is within reach of every type, since 4 * 0.75 is 3.
double sample(PixelType type, int x, int y, int z, int c) {
  double v = double((x * 7 + y * 5 + z * 3 + c) % 11) - 4.0;
  if (type == PixelType::UByte || type == PixelType::UShort || type == PixelType::UInt) v = std::abs(v);
  if (type == PixelType::Float || type == PixelType::Double) v *= 0.75;
  return v;
}
// The second operand: the same pattern with the coordinates rotated and the channel moved by one,
// so that swapped operands show. At the origin, sample gives -4 and this gives -3 for a signed
// integer type.
double other(PixelType type, int x, int y, int z, int c) { return sample(type, y, z, x, c + 1); }

using Assign = std::function<void(SharedImageSet& target, SharedImageSet& a, SharedImageSet& b)>;
using Reference = std::function<double(double a, double b)>;

// Pairs the expression under test with its scalar counterpart. The reference receives values
// already stored in the pixel type and returns an unrounded double; the caller applies the store
// rule. One-operand formulas ignore b.
struct Formula {
  char const* name;
  Assign assign;
  Reference reference;
};

// The constants put the pattern on both sides of each branch. Results may leave the range of the
// type: an unsigned 1 less 2.5 is -1.5, which has to saturate to 0. Division by a zero range is
// expected to give 0 everywhere, not infinity or NaN. In the integer types the smallest M above
// 0.5 is 1, which makes the wire formula 3 * P.
std::vector<Formula> const kFormulas = {
    {"offset", [](auto& t, auto& a, auto&) { assignTo(t, offsetExpr(ImageMath::SetLeaf(a), 2.5)); },
     [](double a, double) { return a - 2.5; }},
    {"intensity", [](auto& t, auto& a, auto&) { assignTo(t, intensityExpr(ImageMath::SetLeaf(a), 7.0)); },
     [](double a, double) { return std::exp(-a / 7.0); }},
    {"label", [](auto& t, auto& a, auto&) { assignTo(t, labelIndicatorExpr(ImageMath::SetLeaf(a), 3.0)); },
     [](double a, double) { return std::abs(a - 3.0) == 0.0 ? 1.0 : 0.0; }},
    {"mask", [](auto& t, auto& a, auto&) { assignTo(t, positiveMaskExpr(ImageMath::SetLeaf(a))); },
     [](double a, double) { return a > 0.0 ? 1.0 : 0.0; }},
    {"normalise", [](auto& t, auto& a, auto&) { assignTo(t, normaliseExpr(ImageMath::SetLeaf(a), -3.0, 8.0)); },
     [](double a, double) { return (a + 3.0) / 8.0; }},
    {"normalise by 0", [](auto& t, auto& a, auto&) { assignTo(t, normaliseExpr(ImageMath::SetLeaf(a), -3.0, 0.0)); },
     [](double, double) { return 0.0; }},
    {"threshold",
     [](auto& t, auto& a, auto& b) { assignTo(t, thresholdExpr(ImageMath::SetLeaf(a), 0.0, ImageMath::SetLeaf(b), 2.5)); },
     [](double a, double b) { return a > 0.0 ? b : 2.5; }},
    {"wire",
     [](auto& t, auto& p, auto& m) { assignTo(t, wireImprintExpr(ImageMath::SetLeaf(p), ImageMath::SetLeaf(m))); },
     [](double p, double m) { return m > 0.5 ? (p * 2.0) * (m + 0.5) : p; }},
};

// One single-channel image of 3 x 2 pixels per slice; the slice count is left to the caller
// because it selects the loop that runs.
std::shared_ptr<SharedImageSet> makeSet(PixelType type, int slices, ImageMath::test::Fill const& f) {
  return ML::test::set({ML::test::image(type, Eigen::Vector3i(3, 2, slices), 1, f)});
}

TEST(SimulationKernelsTest, EveryFormulaOnEveryPixelTypeMatchesItsScalarFormula) {
  for (PixelType type : kEightTypes)
    for (int slices : {8, 9})  // a serial and an OpenMP loop
      for (Formula const& f : kFormulas) {
        // The OpenMP form once per type is enough: the loops differ only in their slice schedule.
        if (slices == 9 && std::string(f.name) != "wire") continue;
        SCOPED_TRACE(std::string(f.name) + " " + std::string(pixelTypeName(type)) + " " + std::to_string(slices));
        auto a = makeSet(type, slices, [&](int x, int y, int z, int c) { return sample(type, x, y, z, c); });
        auto b = makeSet(type, slices, [&](int x, int y, int z, int c) { return other(type, x, y, z, c); });
        auto t = makeSet(type, slices, [](int, int, int, int) { return 0.0; });
        f.assign(*t, *a, *b);
        // The operands are read back from the images, so the reference starts from the same
        // converted values that the expression read.
        auto av = storedValues(*a->get(0)), bv = storedValues(*b->get(0)), tv = storedValues(*t->get(0));
        ASSERT_EQ(tv.size(), av.size());
        // Exact equality holds because the reference passes through the same store rule as the
        // target. The first mismatch ends the whole test, not just this formula.
        for (std::size_t i = 0; i < tv.size(); ++i) ASSERT_EQ(tv[i], storedAs(type, f.reference(av[i], bv[i]))) << i;
      }
}

// The expected numbers are worked by hand, so an error shared by an expression and its reference
// in kFormulas would still show here.
TEST(SimulationKernelsTest, WorkedValues) {
  auto one = [](PixelType type, double v) { return makeSet(type, 1, [=](int, int, int, int) { return v; }); };
  auto result = [](SharedImageSet const& s) { return storedValues(*s.get(0)).front(); };
  struct Case {
    char const* what;
    double p, m, expected;
  };
  // Above the threshold the result is 2P * (M + 0.5): 0.8 * 1.3 = 1.04 for M 0.8 and 0.8 * 1.5 =
  // 1.2 for M 1. The comparison is strict, so M 0.5 leaves P alone, and a NaN M compares false and
  // does the same.
  for (Case c : {Case{"P 0.4, M 0.8", 0.4, 0.8, 1.04}, Case{"M 0.5 keeps P", 0.4, 0.5, 0.4}, Case{"M 1 triples", 0.4, 1.0, 1.2},
                 Case{"NaN M keeps P", 0.4, std::nan(""), 0.4}, Case{"P 0 stays", 0.0, 1.0, 0.0}}) {
    SCOPED_TRACE(c.what);
    auto p = one(PixelType::Double, c.p), m = one(PixelType::Double, c.m), t = one(PixelType::Double, 0);
    assignTo(*t, wireImprintExpr(ImageMath::SetLeaf(*p), ImageMath::SetLeaf(*m)));
    EXPECT_NEAR(result(*t), c.expected, 1e-12);
  }
  // exp(-pmax / pmax) stored as a float.
  auto p = one(PixelType::Float, 5.0), t = one(PixelType::Float, 0);
  assignTo(*t, intensityExpr(ImageMath::SetLeaf(*p), 5.0));
  // The reader widens the stored float to double, so the expected value is narrowed to float
  // first; the plain double literal would not compare equal.
  EXPECT_EQ(result(*t), double(float(0.36787944117144233)));
  // Exact label equality: a float next to 2 is no 2; -0 is 0.
  auto near2 = one(PixelType::Float, double(std::nextafter(2.0f, 3.0f)));
  // The neighbour of 2 is about 2.4e-7 away, so a comparison with a small tolerance would wrongly
  // give 1.
  assignTo(*t, labelIndicatorExpr(ImageMath::SetLeaf(*near2), 2.0));
  EXPECT_EQ(result(*t), 0.0);
  auto minusZero = one(PixelType::Float, -0.0);
  assignTo(*t, labelIndicatorExpr(ImageMath::SetLeaf(*minusZero), 0.0));
  EXPECT_EQ(result(*t), 1.0);
  // The smallest positive float is positive; NaN is not.
  auto tiny = one(PixelType::Float, double(std::numeric_limits<float>::denorm_min()));
  // Flushing denormals to zero would turn this input, about 1.4e-45, into 0 and the mask with it.
  assignTo(*t, positiveMaskExpr(ImageMath::SetLeaf(*tiny)));
  EXPECT_EQ(result(*t), 1.0);
  auto nan = one(PixelType::Float, std::nan(""));
  // The target still holds 1 from the previous case, so the 0 below can only come from this
  // assignment.
  assignTo(*t, positiveMaskExpr(ImageMath::SetLeaf(*nan)));
  EXPECT_EQ(result(*t), 0.0);
}

// Channel 0 spans -2 to 2 in the first image (x - 2y) and 5 to 7 in the second, so the joint range
// needs both. The other channels hold 100, 200 and -100, which would take over an extreme if they
// were read.
TEST(SimulationKernelsTest, JointExtremesReadChannelZeroOfEveryImage) {
  auto a = ML::test::image(PixelType::Float, Eigen::Vector3i(3, 2, 1), 3,
                           [](int x, int y, int, int c) { return c == 0 ? x - y * 2.0 : 100.0 * c; });
  auto b = ML::test::image(PixelType::Float, Eigen::Vector3i(3, 2, 1), 3,
                           [](int x, int, int, int c) { return c == 0 ? 5.0 + x : -100.0; });
  auto set = ML::test::set({a, b});
  auto [min, max] = jointExtremes(ImageMath::SetLeaf(*set));
  EXPECT_EQ(min, -2.0);
  EXPECT_EQ(max, 7.0);
  auto nan = ML::test::set({ML::test::image(PixelType::Float, Eigen::Vector3i(2, 1, 1), 1,
                                            [](int, int, int, int) { return std::nan(""); })});
  // With nothing but NaN to read, the result is an inverted range, min above max, which a caller
  // can tell from a real one.
  auto [nmin, nmax] = jointExtremes(ImageMath::SetLeaf(*nan));
  EXPECT_GT(nmin, nmax);
}

// Puts the GPU comparison in its own suite on the GL fixture, so that the CPU tests above do not
// depend on it.
class SimulationKernelsGlTest : public Tessarin::Test::GlTest {};

// Runs each formula twice on equal inputs, with separate sets for the two runs so that uploading
// one leaves the CPU run's images untouched.
TEST_F(SimulationKernelsGlTest, GpuAgreesWithCpu) {
  TESSARIN_REQUIRE_GL();
  for (PixelType type : {PixelType::Byte, PixelType::UByte, PixelType::Short, PixelType::UShort, PixelType::Float})
    for (Formula const& f : kFormulas) {
      SCOPED_TRACE(std::string(f.name) + " " + std::string(pixelTypeName(type)));
      auto fill = [&](int x, int y, int z, int c) { return sample(type, x, y, z, c); };
      auto fill2 = [&](int x, int y, int z, int c) { return other(type, x, y, z, c); };
      auto a = makeSet(type, 4, fill), b = makeSet(type, 4, fill2);
      auto cpu = makeSet(type, 4, [](int, int, int, int) { return 0.0; });
      f.assign(*cpu, *a, *b);
      auto ga = makeSet(type, 4, fill), gb = makeSet(type, 4, fill2);
      auto gpu = makeSet(type, 4, [](int, int, int, int) { return 0.0; });
      ga->uploadGl(), gb->uploadGl(), gpu->uploadGl();
      // Follows the upload, which gives the target its GPU copy; the inputs are only uploaded and
      // not made exclusive.
      gpu->get(0)->makeExclusive(Image::Location::Gpu);
      f.assign(*gpu, *ga, *gb);
      auto cv = storedValues(*cpu->get(0)), gv = storedValues(*gpu->get(0));
      ASSERT_EQ(cv.size(), gv.size());
      // The tolerance grows with the value: 1e-5 at 0, 7e-5 at 6. Integer results differ by at
      // least 1 or not at all, so for those types this demands equality.
      for (std::size_t i = 0; i < cv.size(); ++i) EXPECT_NEAR(gv[i], cv[i], 1e-5 * (1 + std::abs(cv[i]))) << i;
    }
}

}  // namespace simulation_kernels_test
}  // namespace Tessarin::CT
