// Dual-material beam-hardening compensation on a water cylinder with two dense rods. The projections are the
// line integrals of a voxel phantom (forward-projected once by a plain reconstruction's operator), distorted
// by p' = p - a f^2 with f the rods' own line integrals: streaks and dark bands between the rods. The fit
// must bring the reconstruction closer to that of the undistorted projections; c = (1, 0) returns the input;
// the monomial count follows the option table; crossed thresholds and the debug output.
#include "corrections/beamhardening/BeamHardeningCompensation.h"

#include "geometry/ConeBeamMetadata.h"
#include "plugin/Registration.h"
#include "reconstruction/FDKTestSupport.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "support/ShaderRepositoryTest.h"

#include "Core/Log.h"
#include "Lib/OptimizerNL.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tessarin::CT {
namespace beam_hardening_dual_material_test {

constexpr double kRadius = 35.0, kRodRadius = 7.0, kRodOffset = 18.0;  // mm
constexpr double kWater = 0.02, kRod = 0.08;                               // per mm
constexpr double kDistortion = 0.08;

Test::ScanSpec scan() {
  Test::ScanSpec s;
  s.frames = 90;
  s.width = 96;
  s.height = 32;
  s.detSizeX = 200;
  s.detSizeY = 66;
  return s;
}

class BeamHardeningDualMaterialTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }

  /// A reconstruction on the compensation's grid (FDK), run once so that its problem and volume exist.
  static std::unique_ptr<ReconstructionAlgorithm> reconstruction(SharedImageSet& projections) {
    auto r = std::make_unique<ReconstructionAlgorithm>(projections, nullptr);
    r->p_problem.setValue("LeastSquaresProblem");
    r->p_solver.setValue("FDK");
    BeamHardeningCompensation like(projections);
    r->setVolumeDescriptor(like.getReconAlgorithm()->volumeDescriptor());
    r->compute();
    EXPECT_EQ(r->status(), Algorithm::Success);
    return r;
  }

  /// The phantom (water and rods, or the rods alone) on the reconstruction's grid.
  static std::unique_ptr<SharedImageSet> phantom(ReconstructionAlgorithm& r, bool water) {
    auto v = r.reconstruction()->clone();
    MemImage* m = v->get(0)->mem();
    ImageDescriptor const d = v->img(0)->descriptor();
    double const s = d.spacing()[0];
    for (int z = 0; z < d.slices(); ++z)
      for (int y = 0; y < d.height(); ++y)
        for (int x = 0; x < d.width(); ++x) {
          double rx = (x - (d.width() - 1) / 2.0) * s, ry = (y - (d.height() - 1) / 2.0) * s;
          double value = water && rx * rx + ry * ry < kRadius * kRadius ? kWater : 0.0;
          for (double cx : {-kRodOffset, kRodOffset})
            if ((rx - cx) * (rx - cx) + ry * ry < kRodRadius * kRodRadius) value = water ? kRod : kRod - kWater;
          m->setElementFromDouble((std::size_t(z) * d.height() + y) * d.width() + x, value);
        }
    v->get(0)->setDirtyMem();
    return v;
  }

  /// Float projections of the phantom, p - a f^2.
  static std::unique_ptr<SharedImageSet> projections(double distortion) {
    auto set = CT::Test::makeProjections(scan());
    ConeBeamMetadata::get(*set)->geometry().reconSize = 100;
    auto r = reconstruction(*set);
    // A ramp from -1e-9 to 1e-9 keeps every non-negative value whole: a plain forward projection.
    auto p = computeStrongAbsorbProj(*r, *phantom(*r, true), -1e-9, 1e-9, *set);
    auto f = computeStrongAbsorbProj(*r, *phantom(*r, false), -1e-9, 1e-9, *set);
    EXPECT_TRUE(p && f);
    for (int i = 0; i < set->size(); ++i) {
      MemImage* out = set->get(i)->mem();
      MemImage const* pi = p->img(i)->mem();
      MemImage const* fi = f->img(i)->mem();
      for (std::size_t k = 0; k < out->elementCount(); ++k) {
        double fv = fi->elementAsDouble(k);
        out->setElementFromDouble(k, pi->elementAsDouble(k) - distortion * fv * fv);
      }
      set->get(i)->setDirtyMem();
    }
    return set;
  }

  static std::unique_ptr<SharedImageSet> reconstruct(SharedImageSet& set) {
    auto r = reconstruction(set);
    return r->reconstruction()->clone();
  }

  /// RMS difference inside the water cylinder (0.9 of its radius), the central 20 slices.
  static double rmsDifference(SharedImageSet const& a, SharedImageSet const& b) {
    MemImage const* ma = a.img(0)->mem();
    MemImage const* mb = b.img(0)->mem();
    ImageDescriptor const d = a.img(0)->descriptor();
    double const s = d.spacing()[0];
    double sum = 0, n = 0;
    for (int z = d.slices() / 2 - 10; z < d.slices() / 2 + 10; ++z)
      for (int y = 0; y < d.height(); ++y)
        for (int x = 0; x < d.width(); ++x) {
          double rx = (x - (d.width() - 1) / 2.0) * s, ry = (y - (d.height() - 1) / 2.0) * s;
          if (rx * rx + ry * ry > 0.81 * kRadius * kRadius) continue;
          double diff = ma->valueAt(x, y, z) - mb->valueAt(x, y, z);
          sum += diff * diff, n += 1;
        }
    return std::sqrt(sum / n);
  }

  static void configure(BeamHardeningCompensation& bh) {
    bh.p_mode.setValue(BeamHardeningCompensation::DualMaterial);
    // Between water (0.02) and the rods (0.08) in reconstructed values.
    bh.p_lowerThreshold.setValue(0.04);
    bh.p_upperThreshold.setValue(0.06);
  }
};

TEST_F(BeamHardeningDualMaterialTest, FitRemovesTheRodStreaks) {
  TESSARIN_REQUIRE_GL();
  auto clean = projections(0.0);
  auto distorted = projections(kDistortion);
  BeamHardeningCompensation bh(*distorted);
  configure(bh);
  bh.p_debugOutput.setValue(true);
  Log::setCategoryLevel("CT.BeamHardeningCompensation", Log::Info);  // the monomial lines are informational
  Log::ScopedCapture log;
  int const level = Log::g_globalLevel.exchange(Log::Info);
  bh.compute();
  Log::g_globalLevel = level;
  Log::setCategoryLevel("CT.BeamHardeningCompensation", 0);
  ASSERT_EQ(bh.status(), Algorithm::Success);
  EXPECT_EQ(bh.p_N.value(), 2);
  Eigen::VectorXd const c = bh.coefficients();
  ASSERT_EQ(c.size(), 2);
  EXPECT_EQ(c[0], 1.0);
  EXPECT_GT(c[1], 0.0);
  EXPECT_TRUE(log->contains(Log::Info, "CT.BeamHardeningCompensation", "Adding f_10"));
  EXPECT_TRUE(log->contains(Log::Info, "CT.BeamHardeningCompensation", "Adding p_02"));
  EXPECT_TRUE(log->contains(Log::Info, "CT.BeamHardeningCompensation", "Adding f_02"));

  // The fit's own criterion: the edge-masked total variation at the result is below that at the start.
  double const start[] = {1.0, 0.0};
  double const tvStart = bh.evaluate(2, start, nullptr);
  double const tvFit = bh.evaluate(2, c.data(), nullptr);
  EXPECT_LT(tvFit, tvStart);
  // The slices at both ends never count: 10 of 50 at each end with the default "sliceRatio".
  ASSERT_NE(bh.edgeMask(), nullptr);
  MemImage const* mask = bh.edgeMask()->maskImage()->mem();
  double inEnds = 0, inside = 0;
  for (int z = 0; z < 50; ++z)
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x) (z < 10 || z >= 40 ? inEnds : inside) += mask->valueAt(x, y, z);
  EXPECT_EQ(inEnds, 0.0);
  EXPECT_GT(inside, 0.0);

  // Debug output: edge complement and edge mask, the monomial copy (f^2), the two volumes, the edge image,
  // the candidate and its total variation, then the corrected projections.
  OwningDataList out = bh.takeOutput();
  ASSERT_EQ(out.size(), 9u);
  auto* corrected = dynamic_cast<SharedImageSet*>(out[8]);
  ASSERT_NE(corrected, nullptr);
  ASSERT_EQ(corrected->size(), distorted->size());
  EXPECT_EQ(corrected->img(0)->descriptor().pixelType(), PixelType::Float);
  EXPECT_EQ(dynamic_cast<SharedImageSet*>(out[7])->name(), "monomial combination TV");

  // Independent check: the corrected reconstruction is closer to the undistorted one.
  auto reference = reconstruct(*clean);
  double const before = rmsDifference(*reconstruct(*distorted), *reference);
  double const after = rmsDifference(*reconstruct(*corrected), *reference);
  EXPECT_LT(after, 0.7 * before) << "RMS " << before << " -> " << after << ", c = " << c.transpose();
}

TEST_F(BeamHardeningDualMaterialTest, StartCoefficientsReturnTheInput) {
  TESSARIN_REQUIRE_GL();
  auto distorted = projections(kDistortion);
  BeamHardeningCompensation bh(*distorted);
  configure(bh);
  // An optimiser that may change nothing keeps c = (1, 0): p + 0 f^2.
  auto opt = std::make_shared<OptimizerNL>(2, OptimizerNL::kDefaultAlgorithm, nullptr,
                                           std::vector<std::string>{"c_0", "c_1"});
  opt->setSelection({false, false});
  bh.setOptimizer(opt);
  bh.compute();
  ASSERT_EQ(bh.status(), Algorithm::Success);
  EXPECT_EQ(bh.coefficients(), Eigen::Vector2d(1.0, 0.0));
  OwningDataList out = bh.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* corrected = dynamic_cast<SharedImageSet*>(out[0]);
  for (int f : {0, 45}) {
    MemImage const* in = distorted->img(f)->mem();
    MemImage const* o = corrected->img(f)->mem();
    for (std::size_t i = 0; i < in->elementCount(); ++i)
      ASSERT_NEAR(o->elementAsDouble(i), in->elementAsDouble(i), 1e-6) << f << " " << i;
  }
}

TEST_F(BeamHardeningDualMaterialTest, TermCountFollowsTheOptions) {
  TESSARIN_REQUIRE_GL();
  auto set = CT::Test::makeProjections(scan());
  struct Case {
    bool third, ignoreMixed;
    int n;
  };
  for (Case c : {Case{false, true, 2}, Case{false, false, 4}, Case{true, true, 3}, Case{true, false, 7}}) {
    SCOPED_TRACE(::testing::Message() << "third " << c.third << ", ignore mixed " << c.ignoreMixed);
    EXPECT_EQ(BeamHardeningCompensation::dualMaterialTermCount(c.third, c.ignoreMixed), c.n);
    BeamHardeningCompensation bh(*set);
    bh.p_useThirdOrder.setValue(c.third);
    bh.p_ignoreMixedTerms.setValue(c.ignoreMixed);
    bh.p_mode.setValue(BeamHardeningCompensation::DualMaterial);
    EXPECT_EQ(bh.p_N.value(), 4);  // no optimiser yet: N waits for compute
    bh.p_mode.setValue(BeamHardeningCompensation::SingleMaterial);
    std::shared_ptr<Optimizer> opt = bh.optimizer();
    ASSERT_NE(opt, nullptr);
    bh.p_mode.setValue(BeamHardeningCompensation::DualMaterial);
    EXPECT_EQ(bh.p_N.value(), c.n);
    EXPECT_EQ(opt->dimension(), c.n);
    ASSERT_EQ(int(opt->selection().size()), c.n);
    EXPECT_FALSE(opt->selection()[0]);
    EXPECT_TRUE(opt->selection()[1]);
  }
}

TEST_F(BeamHardeningDualMaterialTest, RampAndCropFormulas) {
  struct Ramp {
    double v, want;
  };
  for (Ramp r : {Ramp{0.40, 0.20}, Ramp{0.35, 0.0}, Ramp{0.45, 0.45}, Ramp{0.9, 0.9}, Ramp{0.1, 0.0}})
    EXPECT_NEAR(BeamHardeningCompensation::strongAbsorberValue(r.v, 0.35, 0.45), r.want, 1e-12) << r.v;
  EXPECT_EQ(BeamHardeningCompensation::croppedSlices(0.2, 50), 10);
  EXPECT_EQ(BeamHardeningCompensation::croppedSlices(0.0, 50), 0);
  EXPECT_EQ(BeamHardeningCompensation::croppedSlices(0.5, 50), 25);
}

}  // namespace
}  // namespace Tessarin::CT
