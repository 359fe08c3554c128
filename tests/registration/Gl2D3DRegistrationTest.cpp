// GPU 2D-3D registration on llvmpipe. The shots are the analytic line integrals of a phantom of
// asymmetric ellipsoids (chord lengths, not our projector), seen from two directions 90 degrees apart;
// the volume is the same phantom voxelised at 64^3. From a start that is off by a few millimetres and
// degrees the registration must find the geometry the shots were made with.
#include "registration/Gl2D3DRegistration.h"

#include "Core/Log.h"
#include "Lib/DataList.h"
#include "Lib/ExplicitMask.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/IntensityMask.h"
#include "Lib/Optimizer.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "Reg/SimilarityMeasureWrapper.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryGeneratorParameterWrapper.h"
#include "registration/DrrZeroMask.h"
#include "registration/SequentialMotion.h"
#include "support/ShaderRepositoryTest.h"
#include "EllipsoidPhantom.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT;
using namespace Tessarin::CT::test;

namespace {

ConeBeamGeometry& geometryOf(SharedImageSet& s) { return ConeBeamMetadata::get(s)->geometry(); }

class Gl2D3DRegistrationTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  void SetUp() override {
    Tessarin::Test::ShaderRepositoryTest::SetUp();
    if (!s_volume) s_volume = volume();
    m_shots = shots(trueGeometry());
  }
  static void TearDownTestSuite() {
    s_volume.reset();
    Tessarin::Test::ShaderRepositoryTest::TearDownTestSuite();
  }
  static inline std::unique_ptr<SharedImageSet> s_volume;
  std::unique_ptr<SharedImageSet> m_shots;
};

TEST_F(Gl2D3DRegistrationTest, GlobalModeRecoversTheVolumePose) {
  TESSARIN_REQUIRE_GL();
  Gl2D3DRegistration reg(m_shots.get(), s_volume.get());
  reg.p_parameterMode = Gl2D3DRegistration::Global;
  ConeBeamGeometry& g = geometryOf(*m_shots);
  double const atTruth = reg.evaluate();
  EXPECT_GT(atTruth, 0.98);  // the DRRs of the voxelised phantom match the analytic shots

  g.reconOffsetX = 3;
  g.reconOffsetY = -2;
  g.reconOffsetZ = 2;
  g.angleStart = 3;
  double const atStart = reg.evaluate();
  EXPECT_LT(atStart, atTruth);
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  EXPECT_NEAR(g.reconOffsetX, 0, 0.5);
  EXPECT_NEAR(g.reconOffsetY, 0, 0.5);
  EXPECT_NEAR(g.reconOffsetZ, 0, 0.5);
  EXPECT_NEAR(g.reconRotX, 0, 0.5);
  EXPECT_NEAR(g.reconRotY, 0, 0.5);
  EXPECT_NEAR(g.angleStart, 0, 0.5);
  // Parameters outside the free set are not touched.
  EXPECT_EQ(g.sourcePatDistance, 500);
  EXPECT_EQ(g.detOffsetX, 0);
  // What stays in the geometry is the optimiser's best, not its last trial.
  EXPECT_NEAR(reg.evaluate(), reg.optimizer()->bestCost(), 1e-9);
  ASSERT_EQ(reg.resultMatrices().size(), 1u);
  EXPECT_TRUE(reg.resultMatrices()[0].isApprox(g.isoMatrix()));

  // The similarity is highest at the truth: each single step away lowers it.
  ConeBeamGeometry const found = g;
  g = trueGeometry();
  double const best = reg.evaluate();
  for (int i = 9; i <= 14; ++i)
    for (double step : {-1.0, 1.0}) {
      g = trueGeometry();
      g.parameters()[i] += step;
      EXPECT_LT(reg.evaluate(), best) << ConeBeamGeometry::parName(i) << " " << step;
    }
  g = found;
}

TEST_F(Gl2D3DRegistrationTest, IsoModeSingleFrameRecoversTheFramePose) {
  TESSARIN_REQUIRE_GL();
  Gl2D3DRegistration reg(m_shots.get(), s_volume.get());
  reg.p_parameterMode = Gl2D3DRegistration::Iso;
  reg.p_singleFrame = true;
  Selection sel({0, 1}, 1);
  m_shots->setSelection(sel);
  ConeBeamGeometry& g = geometryOf(*m_shots);
  double const start[6] = {2, -1.5, 1.5, 0, 0, 2};
  g.framePars.setIsoMatrix(1, Pose::eulerToMat(start));
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  double p[6];
  Pose::matToEuler(g.framePars.isoMatrix(1), p);
  // Frame 1 looks along x (source on -x at 90 degrees): depth is x, poorly seen by one view.
  EXPECT_NEAR(p[1], 0, 0.5);
  EXPECT_NEAR(p[2], 0, 0.5);
  EXPECT_NEAR(p[3], 0, 0.5);  // in-plane rotation of this view
  EXPECT_NEAR(p[5], 0, 1.0);
  // Frame 0 was not optimised, and the selection is back.
  EXPECT_TRUE(g.framePars.isoMatrix(0).isIdentity(1e-12));
  EXPECT_EQ(m_shots->selection().selectedIndices(), (std::vector<int>{0, 1}));
  EXPECT_EQ(m_shots->focus(), 1);
}

TEST_F(Gl2D3DRegistrationTest, EvaluateIsTheMeanOverSelectedFramesAndLeavesGeometryAlone) {
  TESSARIN_REQUIRE_GL();
  Gl2D3DRegistration reg(m_shots.get(), s_volume.get());
  reg.p_parameterMode = Gl2D3DRegistration::Iso;
  double const off[6] = {0, 0, 6, 0, 0, 0};  // frame 0 shifted: its similarity drops
  geometryOf(*m_shots).framePars.setIsoMatrix(0, Pose::eulerToMat(off));
  Eigen::Matrix4d const before = geometryOf(*m_shots).framePars.isoMatrix(0);
  auto single = [&](int f) {
    Selection s;
    s.setSingle(f);
    m_shots->setSelection(s);
    return reg.evaluate();
  };
  double const s0 = single(0), s1 = single(1);
  EXPECT_LT(s0, s1);
  m_shots->setSelection(Selection({0, 1}, 0));
  EXPECT_NEAR(reg.evaluate(0, nullptr, nullptr), (s0 + s1) / 2, 1e-9);
  EXPECT_TRUE(geometryOf(*m_shots).framePars.isoMatrix(0).isApprox(before));
  // The single DRR shows the focus frame after an evaluation: it was rendered last.
  auto const drr = reg.drr(-1)->get(0)->mem();
  auto const shot = m_shots->get(0)->mem();
  SimilarityMeasureWrapper m(nullptr, nullptr, SimilarityMeasureWrapper::NCC);
  SharedImage a(std::shared_ptr<MemImage>(drr->clone())), b(std::shared_ptr<MemImage>(shot->clone()));
  m.setImage1(&a);
  m.setImage2(&b);
  double v = 0;
  ASSERT_TRUE(m.compute(&v));
  EXPECT_NEAR(v, s0, 1e-6);

  // A pose penalty multiplies the cost.
  reg.setPosePenalty([](int, double const*) { return 0.5; });
  double x[6] = {0, 0, 0, 0, 0, 0};
  m_shots->setSelection(Selection({0}, 0));
  double const penalised = reg.evaluate(6, x, nullptr);  // writes x: frame 0 back at the truth
  EXPECT_NEAR(penalised, 0.5 * reg.evaluate(), 1e-9);
  EXPECT_GT(penalised, 0.5 * s0);
}

TEST_F(Gl2D3DRegistrationTest, PerFrameSequenceKeepsMovedFramesAndUndoesStillOnes) {
  TESSARIN_REQUIRE_GL();
  Gl2D3DRegistration reg(m_shots.get(), s_volume.get());
  reg.p_parameterMode = Gl2D3DRegistration::Iso;
  ConeBeamGeometry& g = geometryOf(*m_shots);
  double const off[6] = {0, 0, 3, 0, 0, 0};  // frame 0 is off (3 mm up); frame 1 is right
  g.framePars.setIsoMatrix(0, Pose::eulerToMat(off));
  reg.optimizer()->maxEval = 150;
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  double p[6];
  Pose::matToEuler(g.framePars.isoMatrix(0), p);
  EXPECT_NEAR(p[2], 0, 0.5);
  EXPECT_TRUE(g.framePars.hasMotion(0));
  // Frame 1 did not improve: it is reset, but its result matrix keeps what the optimiser found.
  EXPECT_FALSE(g.framePars.hasMotion(1));
  EXPECT_TRUE(g.framePars.isoMatrix(1).isIdentity(1e-12));
  ASSERT_EQ(reg.resultMatrices().size(), 2u);
  EXPECT_GT(reg.seqMotion()->similarityTable()[0][0], 0.5);
}

TEST_F(Gl2D3DRegistrationTest, CancelledRunEndsCancelled) {
  TESSARIN_REQUIRE_GL();
  Progress progress;
  Gl2D3DRegistration reg(m_shots.get(), s_volume.get());
  reg.p_parameterMode = Gl2D3DRegistration::Global;
  reg.setProgress(&progress);
  // Cancel from inside the first evaluation.
  reg.setPosePenalty([&](int, double const*) {
    progress.cancel();
    return 1.0;
  });
  geometryOf(*m_shots).reconOffsetX = 2;
  reg.compute();
  EXPECT_EQ(reg.status(), Algorithm::Cancelled);
}

TEST_F(Gl2D3DRegistrationTest, RefusedInputs) {
  TESSARIN_REQUIRE_GL();
  // No cone-beam metadata: status 2.
  SharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(8, 8, 1), 1))));
  Gl2D3DRegistration bare(&plain);
  bare.compute();
  EXPECT_EQ(bare.status(), Algorithm::UnusableInput);

  // No frames: status 2, and an evaluation is an error value, not 0/0.
  auto empty = CT::Utils::makeConeBeamData();
  Gl2D3DRegistration none(empty.get());
  none.compute();
  EXPECT_EQ(none.status(), Algorithm::UnusableInput);
  EXPECT_TRUE(std::isnan(none.evaluate()));

  // Frames of different sizes switch to one DRR per frame.
  Log::setCategoryLevel("CT.Gl2D3DRegistration", Log::Info);
  Log::ScopedCapture capture;
  auto mixed = shots(trueGeometry());
  mixed->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(32, 32, 1), 1))));
  Gl2D3DRegistration multi(mixed.get());
  EXPECT_TRUE(multi.p_multipleDRRs.value());
  Log::setCategoryLevel("CT.Gl2D3DRegistration", 0);
  EXPECT_TRUE(capture->contains(Log::Info, "CT.Gl2D3DRegistration", "Enabling individual DRRs."));
}

TEST_F(Gl2D3DRegistrationTest, HalfResolutionDrrCoversTheShot) {
  TESSARIN_REQUIRE_GL();
  ConeBeamGeometry g = trueGeometry();
  auto set = CT::Utils::makeConeBeamData();
  auto mem = TypedImage<float>::create(Eigen::Vector3i(101, 80, 1), 1);
  mem->setSpacing(Eigen::Vector3d(0.5, 0.25, 1), true);
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
  ConeBeamMetadata::get(*set)->geometry() = g;
  Gl2D3DRegistration reg(set.get());
  reg.p_halfResolution = true;
  reg.initDrr();
  ImageDescriptor const& d = reg.drr(0)->get(0)->descriptor();
  EXPECT_EQ(d.width(), 50);
  EXPECT_EQ(d.height(), 40);
  EXPECT_NEAR(d.spacing().x(), 101 * 0.5 / 50, 1e-12);
  EXPECT_NEAR(d.spacing().y(), 80 * 0.25 / 40, 1e-12);
  // The zero mask follows "drrMask".
  EXPECT_EQ(reg.drr(0)->get(0)->mask(), nullptr);
  reg.p_drrMask = true;
  EXPECT_NE(std::dynamic_pointer_cast<IntensityMask>(reg.drr(0)->get(0)->mask()), nullptr);
  reg.setDrrZeroMask(false, -1);
  EXPECT_FALSE(reg.p_drrMask.value());
  EXPECT_EQ(reg.drr(0)->get(0)->mask(), nullptr);
}

TEST(Gl2D3DRegistrationSetup, DefaultOptimiserFreeSets) {
  auto set = shots(trueGeometry(), 1);
  struct Case {
    Gl2D3DRegistration::ParameterMode mode;
    int dimension;
    std::vector<int> free;
  };
  Case const cases[] = {
      {Gl2D3DRegistration::Detector, 6, {0, 1, 3, 4, 5}},
      {Gl2D3DRegistration::Iso, 6, {0, 1, 2, 3, 4, 5}},
      {Gl2D3DRegistration::Global, 17, {9, 10, 11, 12, 13, 14}},
  };
  for (Case const& c : cases) {
    Gl2D3DRegistration reg(set.get());
    reg.p_parameterMode = c.mode;
    auto opt = reg.optimizer();
    ASSERT_TRUE(opt);
    ASSERT_EQ(opt->dimension(), c.dimension);
    std::vector<int> free;
    for (int i = 0; i < c.dimension; ++i)
      if (opt->selection()[std::size_t(i)]) free.push_back(i);
    EXPECT_EQ(free, c.free) << int(c.mode);
  }
  // A mode change drops the optimiser; the next one has the new dimension.
  Gl2D3DRegistration reg(set.get());
  EXPECT_EQ(reg.optimizer()->dimension(), 6);
  reg.p_parameterMode = Gl2D3DRegistration::Global;
  EXPECT_EQ(reg.optimizer()->dimension(), 17);
}

TEST(Gl2D3DRegistrationSetup, ConfigurationRoundTrip) {
  auto set = shots(trueGeometry(), 1);
  Gl2D3DRegistration a(set.get());
  a.p_parameterMode = Gl2D3DRegistration::Global;
  a.p_drrMode = Gl2D3DRegistration::Full;
  a.p_halfResolution = true;
  a.similarityMeasure()->setPatchSize(5, 3, 0);
  a.optimizer()->maxEval = 77;
  Properties p;
  a.configuration(&p);
  ASSERT_TRUE(p.subProperties("Optimizer"));
  EXPECT_EQ(p.subProperties("Optimizer")->attribute("hidden"), std::optional<std::string>("true"));
  Gl2D3DRegistration b(set.get());
  int announced = 0;
  auto link = b.signalParametersChanged.connect(nullptr, [&] { ++announced; });
  b.configure(&p);
  link->disconnect();
  EXPECT_EQ(announced, 1);  // one announcement for the whole configuration
  EXPECT_EQ(b.p_parameterMode.value(), Gl2D3DRegistration::Global);
  EXPECT_EQ(b.p_drrMode.value(), Gl2D3DRegistration::Full);
  EXPECT_TRUE(b.p_halfResolution.value());
  EXPECT_EQ(b.similarityMeasure()->patchSize(), Eigen::Vector3i(5, 3, 0));
  EXPECT_EQ(b.optimizer()->maxEval.value(), 77);
  Properties q;
  b.configuration(&q);
  EXPECT_EQ(q, p);
}

TEST(Gl2D3DRegistrationSetup, FactoryCheck) {
  auto set = shots(trueGeometry(), 1);
  auto vol = std::make_unique<SharedImageSet>();
  vol->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 4), 1))));
  vol->setModality(Data::CT);
  DataList list;
  list.add(set.get());
  EXPECT_FALSE(Gl2D3DRegistration::createCompatible(list, nullptr));
  list.add(vol.get());
  EXPECT_TRUE(Gl2D3DRegistration::createCompatible(list, nullptr));
  // Shots without cone-beam metadata are not shots.
  SharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 1), 1))));
  plain.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 1), 1))));
  plain.setModality(Data::XRAY);
  DataList noMetadata;
  noMetadata.add(&plain);
  noMetadata.add(vol.get());
  EXPECT_FALSE(Gl2D3DRegistration::createCompatible(noMetadata, nullptr));
}

// With the generator geometry the registration optimises the parameters of the generator chosen by
// "generatorId": a relative global transformation started 3 mm and 3 degrees off goes back to the truth.
TEST_F(Gl2D3DRegistrationTest, GeneratorGeometryRecoversTheVolumePose) {
  TESSARIN_REQUIRE_GL();
  if (!geometryGeneratorFactory().hasType("RelativeGlobalTransformationGenerator")) Registration::registerGeometryGenerators();
  ConeBeamMetadata& md = *ConeBeamMetadata::get(*m_shots);
  md.syncToModernGeometry();
  ASSERT_FALSE(md.usingLegacyGeometry);
  Gl2D3DRegistration reg(m_shots.get(), s_volume.get());
  EXPECT_TRUE(reg.p_parameterMode.attribute("hidden").has_value());
  double const atTruth = reg.evaluate();
  EXPECT_GT(atTruth, 0.98);  // the generator geometry renders the same DRRs as the legacy one
  reg.p_generatorId = std::string("RelativeGlobalTransformationGenerator");
  auto& generator = *md.selectedGenerator()->value();
  ASSERT_EQ(generator.id(), "RelativeGlobalTransformationGenerator");
  auto values = [&] {
    auto w = generator.createParameterWrapper(*m_shots);
    std::vector<double> v(std::size_t(w->dim()));
    w->serialize(v.data());
    return v;
  };
  std::vector<double> start = values();
  ASSERT_EQ(start.size(), 6u);  // iso rotation (degrees), then iso offset (mm)
  start = {0, 0, 3, 3, -2, 2};
  generator.createParameterWrapper(*m_shots)->deserialize(start.data());
  EXPECT_LT(reg.evaluate(), atTruth - 0.01);
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  std::vector<double> const found = values();
  for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NEAR(found[i], 0.0, 0.5) << generator.createParameterWrapper(*m_shots)->name(int(i));
  EXPECT_NEAR(reg.evaluate(), reg.optimizer()->bestCost(), 1e-9);
}

// Which mask the DRR carries: none while "drrMask" is off, the zero mask over the shot's own mask in Full
// mode with "projMask", else the mask of empty DRR pixels. A replaced shot brings its own mask along.
TEST_F(Gl2D3DRegistrationTest, DrrMaskFollowsTheSettingsAndTheShots) {
  TESSARIN_REQUIRE_GL();
  Gl2D3DRegistration reg(m_shots.get(), s_volume.get());
  reg.initDrr();
  auto shotMask = std::make_shared<ExplicitMask>(Eigen::Vector3i(kDet, kDet, 1), std::uint8_t(1));
  for (int f = 0; f < m_shots->size(); ++f) m_shots->get(f)->setMask(shotMask);
  enum Expect { None, Intensity, Zero };
  struct Case {
    Gl2D3DRegistration::DRRMode mode;
    bool projMask, drrMask;
    Expect expect;
  } const cases[] = {
      {Gl2D3DRegistration::Full, true, true, Zero},
      {Gl2D3DRegistration::Masked, true, true, Intensity},
      {Gl2D3DRegistration::Full, false, true, Intensity},
      {Gl2D3DRegistration::Full, true, false, None},
  };
  for (Case const& c : cases) {
    reg.p_drrMode = c.mode;
    reg.p_projMask = c.projMask;
    reg.setDrrZeroMask(c.drrMask, -1);
    std::shared_ptr<Mask> const m = reg.drr(-1)->get(0)->mask();
    SCOPED_TRACE(std::to_string(int(c.mode)) + " " + std::to_string(c.projMask) + " " + std::to_string(c.drrMask));
    EXPECT_EQ(m == nullptr, c.expect == None);
    EXPECT_EQ(std::dynamic_pointer_cast<IntensityMask>(m) != nullptr, c.expect == Intensity);
    EXPECT_EQ(isDrrZeroMaskOf(m.get(), PixelType::Float, shotMask.get()), c.expect == Zero);
  }
  // The zero mask again, then the focus shot is replaced by one with another mask.
  reg.p_drrMode = Gl2D3DRegistration::Full;
  reg.p_projMask = true;
  reg.setDrrZeroMask(true, -1);
  auto other = std::make_shared<ExplicitMask>(Eigen::Vector3i(kDet, kDet, 1), std::uint8_t(1));
  auto replacement = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(m_shots->get(0)->mem()->clone()));
  replacement->setMask(other);
  m_shots->replace(m_shots->focus(), replacement);
  EXPECT_TRUE(isDrrZeroMaskOf(reg.drr(-1)->get(0)->mask().get(), PixelType::Float, other.get()));
  // Empty DRR pixels leave the comparison; what remains still matches at the truth.
  EXPECT_GT(reg.evaluate(), 0.95);
}

}  // namespace
