// The Laplacian against a loop over its formula (edge pixels standing in for missing neighbours) on every
// shape, its symmetry, stores into integer images, the error rules, in-place use and GPU against CPU.
#include "reconstruction/operators/LaplaceOperator.h"

#include "ReconFixtures.h"
#include "support/GlContext.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace Tessarin::CT {
namespace {

using test::floatSet;

// The caller passes the seed, so a failing comparison can be repeated on the same values, drawn
// uniformly from -1 to 1.
std::unique_ptr<SharedImageSet> randomSet(Eigen::Vector3i const& size, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> v(std::size_t(size.prod()));
  for (float& e : v) e = u(rng);
  return floatSet({size}, v);
}

// Expected values in double precision, read from frame 0 only. The last axis longer than one pixel
// decides how many axes are summed, so {17, 1, 11} counts as 3-D although y has a single pixel.
std::vector<double> referenceLaplace(SharedImageSet const& set, Eigen::Vector3i const& n) {
  MemImage const* m = set.mem(0);
  int const dims = n[2] > 1 ? 3 : (n[1] > 1 ? 2 : 1);
  // Coordinates arrive by value and are clamped here, so callers may step one pixel outside the
  // image and read the nearest edge pixel instead.
  auto u = [&](int x, int y, int z) {
    x = std::clamp(x, 0, n[0] - 1);
    y = std::clamp(y, 0, n[1] - 1);
    z = std::clamp(z, 0, n[2] - 1);
    // x runs fastest, then y, then z. The cast comes first so that the whole index is computed as
    // std::size_t.
    return m->elementAsDouble((std::size_t(z) * n[1] + y) * n[0] + x);
  };
  std::vector<double> out;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        double s = 0;
        for (int d = 0; d < dims; ++d) {
          int e[3] = {0, 0, 0};
          e[d] = 1;
          // At an edge the clamped neighbour cancels one of the two centre terms: values 0, 2 at
          // the left end give 2 - 2 * 0 + 0 = 2. On an axis of one pixel both neighbours are the
          // centre itself, and the term is zero.
          s += u(x + e[0], y + e[1], z + e[2]) - 2 * u(x, y, z) + u(x - e[0], y - e[1], z - e[2]);
        }
        out.push_back(s);
      }
  return out;
}

// The last two shapes have a one-pixel axis before a longer one, which must add nothing to the
// result.
std::vector<Eigen::Vector3i> const kShapes = {{17, 1, 1}, {17, 13, 1}, {17, 13, 11}, {1, 13, 1}, {17, 1, 11}};

TEST(LaplaceOperator, MatchesTheStencilAndIsSymmetric) {
  for (auto const& n : kShapes) {
    SCOPED_TRACE(testing::PrintToString(n.transpose()));
    auto x = randomSet(n, 1), y = randomSet(n, 2);
    auto Lx = floatSet({n}), Ly = floatSet({n});
    LaplaceOperator L(*x);
    ASSERT_EQ(L.apply(*x, *Lx, nullptr), Success);
    ASSERT_EQ(L.applyAdjoint(*y, *Ly, nullptr), Success);
    std::vector<double> const want = referenceLaplace(*x, n);
    Eigen::VectorXf const got = test::flatten(*Lx);
    for (std::size_t k = 0; k < want.size(); ++k) ASSERT_NEAR(got[Eigen::Index(k)], want[k], 1e-5) << k;
    Eigen::VectorXd const a = test::flatten(*x).cast<double>(), b = test::flatten(*y).cast<double>();
    double const lhs = test::flatten(*Lx).cast<double>().dot(b), rhs = a.dot(test::flatten(*Ly).cast<double>());
    // The bound scales with the norms of both inputs, because the two dot products of random signs
    // may nearly cancel and a bound relative to their own value would be too strict.
    EXPECT_LE(std::abs(lhs - rhs), 1e-5 * a.norm() * b.norm());
  }
}

TEST(LaplaceOperator, ConstantAndRamp) {
  auto c = floatSet({{5, 4, 3}}, std::vector<float>(60, 3.f));
  // The output starts at 1, so the zeros checked below must have been written by the operator.
  auto out = floatSet({{5, 4, 3}}, std::vector<float>(60, 1.f));
  LaplaceOperator L(*c);
  ASSERT_EQ(L.apply(*c, *out, nullptr), Success);
  EXPECT_EQ(test::flatten(*out).cwiseAbs().maxCoeff(), 0.f);
  auto ramp = floatSet({{5, 1, 1}}, {0, 2, 4, 6, 8});
  auto r = floatSet({{5, 1, 1}});
  // The operator was built on a 5x4x3 set and must also accept this 5x1x1 one. Inside the ramp 4 -
  // 2 * 2 + 0 = 0; the ends give 2 - 0 = 2 and 6 - 8 = -2.
  ASSERT_EQ(L.apply(*ramp, *r, nullptr), Success);
  EXPECT_EQ(test::flatten(*r), (Eigen::VectorXf(5) << 2.f, 0.f, 0.f, 0.f, -2.f).finished());
}

// Negative Laplacians saturate in unsigned images instead of wrapping.
TEST(LaplaceOperator, IntegerStoresSaturate) {
  auto in = std::make_unique<SharedImageSet>();
  auto out = std::make_unique<SharedImageSet>();
  // The middle pixel gives 0 - 2 * 200 + 0 = -400, which would turn up as 112 if it wrapped modulo
  // 256.
  auto a = TypedImage<std::uint8_t>::create(Eigen::Vector3i(3, 1, 1), 1);
  (*a)[0] = 0;
  (*a)[1] = 200;
  (*a)[2] = 0;
  in->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(a))));
  out->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<std::uint8_t>::create(Eigen::Vector3i(3, 1, 1), 1))));
  LaplaceOperator L(*in);
  ASSERT_EQ(L.apply(*in, *out, nullptr), Success);
  // 200, -400, 200 stored as 200, 0, 200.
  EXPECT_EQ(test::flatten(*out), (Eigen::VectorXf(3) << 200.f, 0.f, 200.f).finished());
}

TEST(LaplaceOperator, CountsShapesAndInPlace) {
  auto three = floatSet({{3, 1, 1}, {3, 1, 1}, {3, 1, 1}});
  auto two = floatSet({{3, 1, 1}, {3, 1, 1}});
  auto other = floatSet({{4, 1, 1}});
  auto one = floatSet({{3, 1, 1}}, {7, 7, 7});
  LaplaceOperator L(*three);
  {
    Log::ScopedCapture capture;
    EXPECT_EQ(L.apply(*three, *two, nullptr), WrongInput);
    EXPECT_TRUE(capture->containsText("Number of images does not match."));
  }
  {
    Log::ScopedCapture capture;
    // Here the frame counts agree but the widths, 4 and 3, do not. The sevens show that a refused
    // call leaves the output untouched.
    EXPECT_EQ(L.apply(*other, *one, nullptr), WrongInput);
    EXPECT_EQ(test::flatten(*one), Eigen::VectorXf::Constant(3, 7.f));
  }
  SharedImageSet e1, e2;
  // Two empty sets have matching counts, so there is nothing to do and that is no error.
  EXPECT_EQ(L.apply(e1, e2, nullptr), Success);
  // out == in: every pixel sees the old neighbours.
  auto x = floatSet({{4, 1, 1}}, {1, 5, 2, 8});
  // The second pixel is 2 - 2 * 5 + 1 = -7. Had the first result, 4, already replaced the 1, it
  // would come out as -4.
  ASSERT_EQ(L.apply(*x, *x, nullptr), Success);
  EXPECT_EQ(test::flatten(*x), (Eigen::VectorXf(4) << 4.f, -7.f, 9.f, -6.f).finished());
  // An accumulating output expression adds the Laplacian; a deselected frame is left alone.
  auto in = floatSet({{3, 1, 1}, {3, 1, 1}}, {0, 1, 0, 0, 1, 0});
  auto acc = floatSet({{3, 1, 1}, {3, 1, 1}}, std::vector<float>(6, 10.f));
  Selection s;
  s.setSelected(0, true);
  // Only the input carries the selection. Its frame 0 adds 1, -2, 1 to the tens, while frame 1 of
  // the output keeps its tens.
  in->setSelection(s);
  ImageMath::Array<SharedImageSet> A(*acc);
  // A reads the current output and Variable(1) stands for the Laplacian, so the stored value is
  // their sum.
  auto add = (A + ImageMath::Variable(1)).sharedPolyWrapper();
  ASSERT_EQ(L.apply(*in, *acc, add.get()), Success);
  EXPECT_EQ(test::flatten(*acc), (Eigen::VectorXf(6) << 11.f, 8.f, 11.f, 10.f, 10.f, 10.f).finished());
}

class LaplaceOperatorGl : public Tessarin::Test::GlTest {};

TEST_F(LaplaceOperatorGl, GpuMatchesCpu) {
  TESSARIN_REQUIRE_GL();
  for (auto const& n : std::vector<Eigen::Vector3i>{{17, 13, 11}, {1, 13, 5}}) {
    auto x = randomSet(n, 5);
    auto cpu = floatSet({n}), gpu = floatSet({n});
    LaplaceOperator L(*x);
    // The CPU result is taken before anything is uploaded; the second apply then runs with both
    // its input and its output on the GPU.
    ASSERT_EQ(L.apply(*x, *cpu, nullptr), Success);
    x->uploadGl();
    gpu->uploadGl();
    ASSERT_EQ(L.apply(*x, *gpu, nullptr), Success);
    EXPECT_LE((test::flatten(*gpu) - test::flatten(*cpu)).cwiseAbs().maxCoeff(), 1e-5f);
  }
}

}  // namespace
}  // namespace Tessarin::CT
