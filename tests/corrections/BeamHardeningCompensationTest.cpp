// Single-material beam-hardening compensation on analytic projections of a water cylinder (chord lengths
// through a cylinder on the rotation axis, not our projector), distorted by p' = p - 0.05 p^2 / p_max: the
// corrected projections reconstruct to a clearly more uniform cylinder; undistorted projections come back
// within 10%; a downsampled fit corrects at the input's resolution; the coefficient file's format; refused
// configurations write nothing; the creation check.
#include "corrections/beamhardening/BeamHardeningCompensation.h"

#include "geometry/ConeBeamMetadata.h"
#include "plugin/Registration.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "reconstruction/FDKTestSupport.h"
#include "support/ShaderRepositoryTest.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <sstream>

namespace Tessarin::CT {
namespace {

constexpr double kRadius = 35.0;  // mm
constexpr double kMu = 0.02;      // per mm
constexpr double kStoredScale = 10000.0;

Test::ScanSpec scan() {
  Test::ScanSpec s;
  s.frames = 90;
  s.width = 96;
  s.height = 48;
  s.detSizeX = 200;
  s.detSizeY = 100;
  return s;
}

/// uint16 projections (stored p * 10000) of the cylinder, p' = p - a p^2 / p_max.
std::unique_ptr<SharedImageSet> cylinderProjections(double distortion) {
  Test::ScanSpec const s = scan();
  double const du = s.detSizeX / s.width, dv = s.detSizeY / s.height;
  double const pMax = kMu * 2 * kRadius;  // the central ray
  auto chord = [&](int x, int y) {
    double u = (x + 0.5 - s.width / 2.0) * du, v = (y + 0.5 - s.height / 2.0) * dv;
    double d = s.spd * std::abs(u) / std::sqrt(s.sdd * s.sdd + u * u);
    if (d >= kRadius) return 0.0;
    return 2 * std::sqrt(kRadius * kRadius - d * d) * std::sqrt(s.sdd * s.sdd + u * u + v * v) /
           std::sqrt(s.sdd * s.sdd + u * u);
  };
  auto set = Test::makeProjections(s);
  for (int f = 0; f < set->size(); ++f) {
    auto img = TypedImage<std::uint16_t>::create(Eigen::Vector3i(s.width, s.height, 1), 1);
    img->setSpacing(set->img(f)->descriptor().spacing(), true);
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        double p = kMu * chord(x, y);
        p -= distortion * p * p / pMax;
        img->pointer()[y * s.width + x] = std::uint16_t(std::lround(p * kStoredScale));
      }
    auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img)));
    shared->setShiftAndScale(0.0, kStoredScale);
    set->replace(f, shared);
  }
  ConeBeamMetadata::get(*set)->geometry().reconSize = 100;
  return set;
}

/// Standard deviation and mean inside 0.8 of the radius, central 20 slices.
std::pair<double, double> uniformity(SharedImageSet const& volume) {
  MemImage const* m = volume.img(0)->mem();
  ImageDescriptor const d = volume.img(0)->descriptor();
  double const sx = d.spacing()[0];
  double sum = 0, sum2 = 0, n = 0;
  for (int z = d.slices() / 2 - 10; z < d.slices() / 2 + 10; ++z)
    for (int y = 0; y < d.height(); ++y)
      for (int x = 0; x < d.width(); ++x) {
        double rx = (x - (d.width() - 1) / 2.0) * sx, ry = (y - (d.height() - 1) / 2.0) * sx;
        if (rx * rx + ry * ry > 0.64 * kRadius * kRadius) continue;
        double v = m->valueAt(x, y, z);
        sum += v, sum2 += v * v, n += 1;
      }
  double mean = sum / n;
  return {std::sqrt(std::max(0.0, sum2 / n - mean * mean)), mean};
}

class BeamHardeningCompensationTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }
  /// The reconstruction of a projection set on the compensation's grid.
  static std::unique_ptr<SharedImageSet> reconstruct(SharedImageSet& projections, BeamHardeningCompensation& like) {
    ReconstructionAlgorithm r(projections, nullptr);
    r.p_problem.setValue("LeastSquaresProblem");
    r.p_solver.setValue("FDK");
    r.setVolumeDescriptor(like.getReconAlgorithm()->volumeDescriptor());
    r.compute();
    EXPECT_EQ(r.status(), Algorithm::Success);
    return r.reconstruction() ? r.reconstruction()->clone() : nullptr;
  }
  std::string file(std::string const& name) {
    auto dir = std::filesystem::temp_directory_path() / ("tessarin_bh_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
  }
};

TEST_F(BeamHardeningCompensationTest, CorrectsCuppingOfAWaterCylinder) {
  TESSARIN_REQUIRE_GL();
  auto proj = cylinderProjections(0.05);
  BeamHardeningCompensation bh(*proj);
  std::string const path = file("coefficients.txt");
  bh.p_outputFile.setValue(path);
  // On noise-free data several polynomials flatten the cylinder; the coefficient penalties pick the one close
  // to the identity only when they weigh about as much as the uniformity sum (about 1 here, not 0.01).
  bh.p_lambda.setValue(1.0);
  bh.compute();
  ASSERT_EQ(bh.status(), Algorithm::Success);
  ASSERT_EQ(bh.monomialVolumes().size(), 4u);
  EXPECT_EQ(bh.monomialVolumes()[0]->img(0)->descriptor().size(), Eigen::Vector3i(128, 128, 50));
  Eigen::VectorXd const c = bh.coefficients();
  EXPECT_EQ(c[0], 0.0);
  EXPECT_NEAR(c.sum(), 1.0, 1e-12);

  OwningDataList out = bh.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* corrected = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(corrected, nullptr);
  ASSERT_EQ(corrected->size(), proj->size());
  EXPECT_EQ(corrected->img(0)->descriptor().pixelType(), PixelType::Float);

  // Every frame holds the polynomial of its own projections.
  for (int f : {0, 44, 89}) {
    MemImage const* in = proj->img(f)->mem();
    MemImage const* o = corrected->img(f)->mem();
    for (std::size_t i = 0; i < in->elementCount(); i += 97) {
      double p = in->elementAsDouble(i) / kStoredScale;
      double want = ((c[0] + c[1] * p) + c[2] * (p * p)) + c[3] * (p * p * p);
      ASSERT_NEAR(o->elementAsDouble(i), want, 1e-5 * std::max(1.0, std::abs(want))) << f << " " << i;
    }
  }

  auto before = uniformity(*bh.monomialVolumes()[1]);
  auto after = uniformity(*reconstruct(*corrected, bh));
  EXPECT_LT(after.first, 0.5 * before.first) << "standard deviation " << before.first << " -> " << after.first
                                             << ", coefficients " << c.transpose();

  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  std::istringstream lines(text);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  std::istringstream values(first);
  for (int i = 0; i < 4; ++i) {
    double v = 0;
    values >> v;
    EXPECT_DOUBLE_EQ(v, c[i]) << i;
  }
  EXPECT_EQ(first.back(), ' ');
  EXPECT_GT(std::stod(second), 0.0);
}

TEST_F(BeamHardeningCompensationTest, UndistortedProjectionsComeBackNearlyUnchanged) {
  TESSARIN_REQUIRE_GL();
  auto proj = cylinderProjections(0.0);
  BeamHardeningCompensation bh(*proj);
  bh.p_lambda.setValue(1.0);  // as above
  bh.compute();
  ASSERT_EQ(bh.status(), Algorithm::Success);
  OwningDataList out = bh.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* corrected = dynamic_cast<SharedImageSet*>(out[0]);
  MemImage const* in = proj->img(10)->mem();
  MemImage const* o = corrected->img(10)->mem();
  double maxIn = 0, maxDiff = 0;
  for (std::size_t i = 0; i < in->elementCount(); ++i) {
    double p = in->elementAsDouble(i) / kStoredScale;
    maxIn = std::max(maxIn, p);
    maxDiff = std::max(maxDiff, std::abs(o->elementAsDouble(i) - p));
  }
  // The fit also flattens the small non-uniformity of the 90-view FDK itself, so the identity comes back
  // only approximately; without the rim left out of the phantom mask it was off by half.
  EXPECT_LT(maxDiff, 0.1 * maxIn) << "coefficients " << bh.coefficients().transpose() << ", phantom value "
                                    << bh.averagePhantomValue();
}

TEST_F(BeamHardeningCompensationTest, RefusedConfigurationsComputeAndWriteNothing) {
  TESSARIN_REQUIRE_GL();
  auto proj = cylinderProjections(0.05);
  struct Case {
    char const* name;
    std::function<void(BeamHardeningCompensation&)> set;
  };
  Case const cases[] = {{"N = 5", [](BeamHardeningCompensation& b) { b.p_N.setValue(5); }},
                        {"N = 3", [](BeamHardeningCompensation& b) { b.p_N.setValue(3); }},
                        {"equal thresholds",
                         [](BeamHardeningCompensation& b) {
                           b.p_mode.setValue(1);
                           b.p_upperThreshold.setValue(b.p_lowerThreshold.value());
                         }},
                        {"crossed thresholds",
                         [](BeamHardeningCompensation& b) {
                           b.p_mode.setValue(1);
                           b.p_lowerThreshold.setValue(0.5);
                         }}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    BeamHardeningCompensation bh(*proj);
    std::string const path = file(std::string("refused_") + c.name + ".txt");
    std::filesystem::remove(path);
    bh.p_outputFile.setValue(path);
    c.set(bh);
    bh.compute();
    EXPECT_EQ(bh.status(), Algorithm::UnusableInput);
    EXPECT_TRUE(bh.monomialVolumes().empty());
    EXPECT_TRUE(bh.takeOutput().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(BeamHardeningCompensationTest, DownsampledFitCorrectsAtTheInputResolution) {
  TESSARIN_REQUIRE_GL();
  auto proj = cylinderProjections(0.05);
  BeamHardeningCompensation bh(*proj);
  bh.p_lambda.setValue(1.0);  // as above
  bh.p_downsample.setValue(true);
  bh.compute();
  ASSERT_EQ(bh.status(), Algorithm::Success);
  EXPECT_EQ(bh.monomialVolumes().size(), 4u);
  // The input is untouched and keeps its resolution (the binned copy was the fit's own).
  EXPECT_EQ(proj->img(0)->descriptor().size(), Eigen::Vector3i(96, 48, 1));
  Eigen::VectorXd const c = bh.coefficients();
  OwningDataList out = bh.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* corrected = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_EQ(corrected->size(), proj->size());
  EXPECT_EQ(corrected->img(0)->descriptor().size(), Eigen::Vector3i(96, 48, 1));
  MemImage const* in = proj->img(30)->mem();
  MemImage const* o = corrected->img(30)->mem();
  for (std::size_t i = 0; i < in->elementCount(); i += 13) {
    double p = in->elementAsDouble(i) / kStoredScale;
    double want = ((c[0] + c[1] * p) + c[2] * (p * p)) + c[3] * (p * p * p);
    ASSERT_NEAR(o->elementAsDouble(i), want, 1e-5 * std::max(1.0, std::abs(want))) << i;
  }
  // The binned fit still flattens the cylinder.
  auto before = uniformity(*bh.monomialVolumes()[1]);
  auto after = uniformity(*reconstruct(*corrected, bh));
  EXPECT_LT(after.first, 0.6 * before.first) << before.first << " -> " << after.first << ", c = " << c.transpose();
}

/// A compensation whose every cost evaluation fails.
class FailingFit : public BeamHardeningCompensation {
public:
  using BeamHardeningCompensation::BeamHardeningCompensation;
  double evaluate(int, double const*, double*) override { return std::numeric_limits<double>::infinity(); }
};

// The fit is the correction: when the optimiser finds no point it can evaluate, nothing is corrected and no
// coefficient file is written, whatever the start point would give.
TEST_F(BeamHardeningCompensationTest, AFitThatCannotEvaluateWritesNothing) {
  TESSARIN_REQUIRE_GL();
  auto proj = cylinderProjections(0.05);
  FailingFit bh(*proj);
  std::string const path = file("failed_fit.txt");
  std::filesystem::remove(path);
  bh.p_outputFile.setValue(path);
  Log::ScopedCapture capture;
  bh.compute();
  EXPECT_EQ(bh.status(), Algorithm::Error);
  EXPECT_TRUE(capture->containsText("The coefficient fit failed"));
  EXPECT_TRUE(bh.takeOutput().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A frame selection chooses what the fit looks at; the correction holds for, and is written into, every
// frame of the output, which keeps the selection.
TEST_F(BeamHardeningCompensationTest, AFrameSelectionStillCorrectsEveryFrame) {
  TESSARIN_REQUIRE_GL();
  auto proj = cylinderProjections(0.05);
  Selection half;
  for (int i = 0; i < 45; ++i) half.setSelected(i, true);
  proj->setSelection(half);
  BeamHardeningCompensation bh(*proj);
  bh.p_lambda.setValue(1.0);
  bh.compute();
  ASSERT_EQ(bh.status(), Algorithm::Success);
  Eigen::VectorXd const c = bh.coefficients();
  OwningDataList out = bh.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* corrected = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(corrected, nullptr);
  ASSERT_EQ(corrected->size(), proj->size());
  EXPECT_EQ(corrected->selection(), half);
  EXPECT_EQ(proj->selection(), half);
  for (int f : {10, 60, 89}) {
    SCOPED_TRACE(f);
    MemImage const* in = proj->img(f)->mem();
    MemImage const* o = corrected->img(f)->mem();
    double centre = 0;
    for (std::size_t i = 0; i < in->elementCount(); i += 11) {
      double p = in->elementAsDouble(i) / kStoredScale;
      double want = ((c[0] + c[1] * p) + c[2] * (p * p)) + c[3] * (p * p * p);
      ASSERT_NEAR(o->elementAsDouble(i), want, 1e-5 * std::max(1.0, std::abs(want))) << i;
      centre = std::max(centre, o->elementAsDouble(i));
    }
    EXPECT_GT(centre, 1.0);  // the cylinder's chord: not a zero frame
  }
}

TEST_F(BeamHardeningCompensationTest, CreationCheck) {
  TESSARIN_REQUIRE_GL();
  auto proj = cylinderProjections(0.0);
  auto plain = std::make_unique<SharedImageSet>();
  plain->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({4, 4, 1}, 1))));
  plain->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({4, 4, 1}, 1))));
  EXPECT_TRUE(BeamHardeningCompensation::createCompatible(DataList{proj.get()}, nullptr));
  EXPECT_FALSE(BeamHardeningCompensation::createCompatible(DataList{}, nullptr));
  EXPECT_FALSE(BeamHardeningCompensation::createCompatible(DataList{proj.get(), proj.get()}, nullptr));
  EXPECT_FALSE(BeamHardeningCompensation::createCompatible(DataList{plain.get()}, nullptr));
  proj->properties()->setParam("topDown", false);
  EXPECT_FALSE(BeamHardeningCompensation::createCompatible(DataList{proj.get()}, nullptr));
  proj->properties()->setParam("topDown", true);
  Algorithm* a = nullptr;
  ASSERT_TRUE(BeamHardeningCompensation::createCompatible(DataList{proj.get()}, &a));
  std::unique_ptr<Algorithm> owned(a);
  EXPECT_NE(dynamic_cast<BeamHardeningCompensation*>(a), nullptr);
}

}  // namespace
}  // namespace Tessarin::CT
