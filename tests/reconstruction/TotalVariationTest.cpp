// Isotropic and anisotropic TV: closed-form values, gradients against central differences of the value,
// the missing Hessian, and the problem traits that recognise the isotropic term.
#include "reconstruction/AnisotropicTV.h"
#include "reconstruction/IsotropicTV.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/ProblemTraits.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"
#include "reconstruction/solvers/SQS.h"

#include "ReconFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Tessarin::CT {
namespace {

using test::floatSet;

// Pins the two total-variation functionals and how the solvers react to them. Values are compared
// with hand-worked sums and then with referenceTV, a separate sum in double whose central
// differences also supply the expected gradient, so that check does not lean on the functionals'
// own float values. The last test moves on to whole problems, built from a data term and a list of
// weighted terms, and asks the traits and each solver's isCompatible about them.
TEST(TotalVariation, ClosedFormValues) {
  // One voxel with differences (3, 4): |.| = 5 isotropic, 7 anisotropic. 2x2 image: u(0,0) = 0,
  // u(1,0) = 3, u(0,1) = 4, u(1,1) = 3 + 4: only voxel (0,0) is interior in both axes.
  auto x = floatSet({{2, 2, 1}}, {0, 3, 4, 7});
  IsotropicTV iso(*x);
  AnisotropicTV aniso(*x);
  // Voxel lengths: (0,0): (3,4) -> 5; (1,0): (-3, 4) -> 5; (0,1): (3,-4) -> 5; (1,1): (-7,-7) -> 7 sqrt 2.
  EXPECT_NEAR(iso.eval(*x), 15.0 + 7.0 * std::sqrt(2.0), 1e-5);
  // The same differences summed by absolute value: 3 + 4 at each of the first three voxels and 7 +
  // 7 at the last, 35 in all.
  EXPECT_NEAR(aniso.eval(*x), 7.0 + 7.0 + 7.0 + 14.0, 1e-5);
  // Outside counts as 0, so only the zero volume has no variation; its gradient is 0 / sqrt(eps), not NaN.
  auto zero = floatSet({{4, 3, 2}});
  IsotropicTV flat(*zero);
  EXPECT_EQ(flat.eval(*zero), 0.f);
  // Prefilled with 9 so that a gradient that adds to its output, or leaves voxels unwritten, fails
  // the check for zero.
  auto g = floatSet({{4, 3, 2}}, std::vector<float>(24, 9.f));
  ASSERT_EQ(flat.gradient(*zero, *g, nullptr, nullptr), Success);
  EXPECT_EQ(test::flatten(*g).cwiseAbs().maxCoeff(), 0.f);
}

/// TV in double from the definition (forward differences, 0 outside): the reference for value and gradient.
double referenceTV(std::vector<double> const& u, Eigen::Vector3i const& n, bool isotropic) {
  // Trailing axes of length 1 are dropped, otherwise each voxel would gain a difference of -u to
  // the outside along them. A leading one stays: 1x6x4 still uses three axes, and its x
  // differences are all -u.
  int const axes = n[2] > 1 ? 3 : (n[1] > 1 ? 2 : 1);
  // Only the upper ends are tested, because forward differences never step below index 0.
  auto at = [&](int x, int y, int z) {
    if (x >= n[0] || y >= n[1] || z >= n[2]) return 0.0;
    return u[(std::size_t(z) * n[1] + y) * n[0] + x];
  };
  double total = 0;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        double sq = 0, abs = 0;
        for (int d = 0; d < axes; ++d) {
          double const r = at(x + (d == 0), y + (d == 1), z + (d == 2)) - at(x, y, z);
          sq += r * r;
          abs += std::abs(r);
        }
        total += isotropic ? std::sqrt(sq) : abs;
      }
  return total;
}

TEST(TotalVariation, GradientsMatchCentralDifferencesOfTheValue) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  // One, two and three axes, then a volume a single voxel wide in x that still counts as
  // three-dimensional.
  for (Eigen::Vector3i const& n : {Eigen::Vector3i(9, 1, 1), Eigen::Vector3i(6, 5, 1), Eigen::Vector3i(5, 4, 3),
                                  Eigen::Vector3i(1, 6, 4)}) {
    SCOPED_TRACE(testing::PrintToString(n.transpose()));
    std::vector<float> v(std::size_t(n.prod()));
    for (float& e : v) e = u(rng);
    // Widened from the floats already drawn, so the reference and the functionals see exactly the
    // same numbers.
    std::vector<double> const vd(v.begin(), v.end());
    auto x = floatSet({n}, v);
    IsotropicTV iso(*x);
    AnisotropicTV aniso(*x);
    for (bool isotropic : {true, false}) {
      Functional const& f = isotropic ? static_cast<Functional const&>(iso) : static_cast<Functional const&>(aniso);
      double const value = referenceTV(vd, n, isotropic);
      EXPECT_NEAR(f.eval(*x), value, 1e-5 * value);
      auto g = floatSet({n});
      ASSERT_EQ(f.gradient(*x, *g, nullptr, nullptr), Success);
      Eigen::VectorXf const analytic = test::flatten(*g);
      // Such a small step works only in double: near a total of 50, neighbouring floats lie about
      // 4e-6 apart, more than the change being measured.
      double const h = 1e-6;
      for (std::size_t k = 0; k < v.size(); ++k) {
        std::vector<double> up = vd, down = vd;
        up[k] += h;
        down[k] -= h;
        double const numeric = (referenceTV(up, n, isotropic) - referenceTV(down, n, isotropic)) / (2 * h);
        EXPECT_NEAR(analytic[Eigen::Index(k)], numeric, 1e-3) << "voxel " << k;
      }
    }
  }
}

TEST(TotalVariation, HessianIsMissing) {
  auto x = floatSet({{3, 2, 1}}, {1, 2, 3, 4, 5, 6});
  IsotropicTV iso(*x);
  AnisotropicTV aniso(*x);
  EXPECT_FALSE(iso.hasHessian());
  EXPECT_THROW(iso.hessian(*x), std::runtime_error);
  EXPECT_THROW(aniso.hessian(*x), std::runtime_error);
  EXPECT_GT(iso.eval(*x), 0.f);  // value and gradient keep working
}

TEST(TotalVariation, ProblemTraitsRecogniseTheIsotropicTerm) {
  test::DenseFixture f;
  LeastSquaresProblem ls(*f.domain, f.A(), *f.range);
  LeastSquaresIsotropicTV tv(*f.domain, f.A(), *f.range);
  // Filled by push_back because each term owns its functional through a unique_ptr, and an
  // initializer list could only copy its elements.
  std::list<OptimizationProblem::RegTermOwning> two;
  two.push_back({0.1f, std::make_unique<IsotropicTV>(*f.domain)});
  two.push_back({0.1f, std::make_unique<IsotropicTV>(*f.domain)});
  OptimizationProblem twoTerms(*f.domain, std::make_unique<L2Pow2>(f.A(), f.range.get()), std::move(two));
  std::list<OptimizationProblem::RegTermOwning> aniso;
  aniso.push_back({0.1f, std::make_unique<AnisotropicTV>(*f.domain)});
  OptimizationProblem anisoTerm(*f.domain, std::make_unique<L2Pow2>(f.A(), f.range.get()), std::move(aniso));
  ASSERT_EQ(tv.regTerms().size(), 1u);
  EXPECT_EQ(tv.regTerms().front().factor, 0.01f);
  EXPECT_TRUE(tv.regTerms().front().enabled);

  // Holds a reference, so the problems must outlive the table, and their terms are inspected in
  // place. The sart column is also the expected answer for MLEM.
  struct Case {
    char const* name;
    OptimizationProblem& problem;
    bool isotropic, linear, sart, cg, sqs;
  };
  // The LSITV row shows the split: SART and MLEM accept a single isotropic TV term although the
  // gradient is no longer linear, while CG and SQS refuse it. A second TV term or an anisotropic
  // one shuts out all four.
  std::vector<Case> cases = {
      {"LS", ls, false, true, true, true, true},
      {"LSITV", tv, true, false, true, false, false},
      {"two TV entries", twoTerms, false, false, false, false, false},
      {"anisotropic", anisoTerm, false, false, false, false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::isIsotropicTV(c.problem), c.isotropic);
    EXPECT_EQ(detail::hasLinearGradient(c.problem), c.linear);
    EXPECT_EQ(SART::isCompatible(c.problem), c.sart);
    EXPECT_EQ(MLEM::isCompatible(c.problem), c.sart);
    EXPECT_EQ(CG::isCompatible(c.problem), c.cg);
    EXPECT_EQ(SQS::isCompatible(c.problem), c.sqs);
  }
  // Switched off, the TV term no longer stands in CG's way, and the problem is still isotropic TV.
  tv.regTerms().front().enabled = false;
  // The enabled flag is read at each call: the same problem answered false in the loop above.
  EXPECT_TRUE(detail::hasLinearGradient(tv));
  EXPECT_TRUE(CG::isCompatible(tv));
  EXPECT_TRUE(detail::isIsotropicTV(tv));
}

}  // namespace
}  // namespace Tessarin::CT
