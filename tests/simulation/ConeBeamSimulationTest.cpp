// The cone-beam simulation: device presets (exact numbers), motion presets and seeded jitter, the
// configuration round trip, validation and hand-over rules, live updates into a deleted set, cancellation,
// noise, and end to end an FDK reconstruction of a simulated half scan of the Shepp-Logan phantom.
#include "simulation/ConeBeamSimulation.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "plugin/Registration.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "simulation/SheppLogan.h"
#include "simulation/SimulationPresets.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT;
using Sim = ConeBeamSimulation;

namespace {

// n^3 voxels of `spacing` mm holding `value`, placed at the world origin.
std::unique_ptr<SharedImageSet> makeVolume(int n, double spacing, float value) {
  // A homogeneous cube makes expected line integrals simple: path length in mm times value.
  auto mem = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  std::fill(mem->pointer(), mem->pointer() + mem->pixelCount(), value);
  auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(mem)));
  // The selection test replaces this modality to check which ones are accepted.
  set->setModalityOverride(Data::CT);
  return set;
}

// A small configured free-mode simulation: `frames` frames of 16 x 16 along a half scan.
void smallScan(Sim& sim, int frames, Sim::Projection type = Sim::LogAttenuation) {
  // The preset has to come first: assigning it also sets 512 x 512 pixels and 400 frames, which
  // the lines below then replace. In the other order the small sizes would be lost and the tests
  // would render full-size frames.
  sim.p_geometryPreset = Sim::FullScan;
  sim.p_width = 16;
  sim.p_height = 16;
  sim.p_frames = frames;
  sim.p_projType = type;
}

// Fixture of the tests that render; each of them begins with TESSARIN_REQUIRE_GL. The preset and
// selection tests run no projection and use plain TEST.
class ConeBeamSimulationTest : public Tessarin::Test::ShaderRepositoryTest {};

TEST(ConeBeamSimulationPresets, DevicePresetsFillTheGeometry) {
  auto vol = makeVolume(8, 2.0, 1.f);  // extent 16 mm
  Sim sim(*vol->get(0), nullptr);
  EXPECT_EQ(sim.p_width, 0);  // no preset applied at construction
  // The w column is expected for both width and height, and det for both detector sizes.
  struct Case {
    Sim::GeometryPreset preset;
    int w, frames;
    double sdd, spd, start, range, tilt, det, shearX;
  } const cases[] = {
      {Sim::FullScan, 512, 400, 1200, 700, 0, 360, 0, 300, 0},
      {Sim::HalfScan, 512, 400, 1200, 700, 0, 180, 0, 300, 0},
      {Sim::ShortScan, 512, 400, 527.8, 334.3, 0, 200, 4.89, 130.05, -2.5},
      {Sim::SingleShot, 512, 1, 1200, 700, 180, 0, 0, 300, 0},
      {Sim::BiplanarShot, 512, 2, 1200, 700, 180, 90, 0, 300, 0},
      {Sim::CArm, 2000, 400, 870, 670, 180, 165, 0, 200, 0},
      {Sim::CardiovascularCArm, 3000, 400, 870, 670, 180, 165, 0, 300, 0},
  };
  // One simulation goes through the whole table, so each preset must also reset what the one
  // before it left. ShortScan's tilt of 4.89 and shear of -2.5, for instance, have to be 0 again
  // for SingleShot.
  for (auto const& c : cases) {
    sim.p_geometryPreset = c.preset;
    ConeBeamGeometry const& g = sim.geometry();
    SCOPED_TRACE(Sim::kGeometryPresetLabels[c.preset]);
    EXPECT_EQ(sim.p_width, c.w);
    EXPECT_EQ(sim.p_height, c.w);
    EXPECT_EQ(sim.p_frames, c.frames);
    EXPECT_EQ(g.sourceDetDistance, c.sdd);
    EXPECT_EQ(g.sourcePatDistance, c.spd);
    EXPECT_NEAR(g.angleStart, c.start, 1e-12);
    EXPECT_EQ(g.angleRange, c.range);
    EXPECT_EQ(g.angleTilt, c.tilt);
    EXPECT_EQ(g.detSizeX, c.det);
    EXPECT_EQ(g.detSizeY, c.det);
    EXPECT_EQ(g.detShearX, c.shearX);
    EXPECT_EQ(g.detOffsetX, 0);
    EXPECT_EQ(g.detShearY, 0);
    // The reconstruction size comes from the volume and not from the preset: 8 voxels * 2 mm = 16
    // mm.
    EXPECT_EQ(g.reconSize, 16.0);
    EXPECT_FALSE(g.useMatrices);
    // The geometry algorithm follows the frame size and count.
    EXPECT_EQ(sim.geometryAlgorithm().p_width, c.w);
    EXPECT_EQ(sim.geometryAlgorithm().p_frames, c.frames);
  }
  // The same value again changes nothing.
  sim.geometry().sourceDetDistance = 5;
  sim.p_geometryPreset = Sim::CardiovascularCArm;
  // The value 5 survives because the last preset of the table is already set. A caller who wants a
  // preset applied again must use setGeometryPreset(), as the jitter check further down does.
  EXPECT_EQ(sim.geometry().sourceDetDistance, 5);
}

TEST(ConeBeamSimulationPresets, EosNumbersAreExact) {
  auto vol = makeVolume(8, 2.0, 1.f);
  Sim sim(*vol->get(0), nullptr);
  sim.p_geometryPreset = Sim::EOS;
  ConeBeamGeometry const& g = sim.geometry();
  EXPECT_EQ(sim.p_width, 1800);
  EXPECT_EQ(sim.p_height, 1800);
  EXPECT_EQ(sim.p_frames, 2);
  EXPECT_EQ(g.detSizeY, 1800 * 0.18);
  EXPECT_EQ(g.detSizeY, 324.0);
  // This is the mean of the two views' widths: (425.4545 + 457.8261) / 2 = 441.6403. The
  // comparison is exact, so a change in the order of the arithmetic can break it in the last
  // digit.
  EXPECT_EQ(g.detSizeX, 441.64031620553357);
  EXPECT_EQ(g.sourceDetDistance, 1300);
  EXPECT_EQ(g.sourcePatDistance, 955);
  EXPECT_TRUE(g.useMatrices);
  EXPECT_TRUE(g.useFanBeam);
  ASSERT_EQ(g.projectionMatrices.size(), 2u);
  // The views are a quarter turn apart. These angles start at 0, while angleStart below reads 180.
  EXPECT_EQ(g.angles, (std::vector<double>{0, -90}));
  // The two widths: 4680/11, and one unit in the last place below 10530/23.
  EXPECT_EQ(425.45454545454544, 4680.0 / 11);
  EXPECT_EQ(457.8260869565217, std::nextafter(10530.0 / 23, 0.0));
  // Each view's matrix carries its own detector width: the x scale of the frustum differs.
  double const ratio = g.projectionMatrices[0](0, 0) / g.projectionMatrices[1](0, 0);
  // The x scale of a frustum goes with 1 / width, so the ratio is view 1's width over view 0's,
  // about 1.076. View 0 is therefore the narrower one.
  EXPECT_NEAR(ratio, 457.8260869565217 / 425.45454545454544, 1e-12);
  EXPECT_NEAR(g.angleStart, 180, 1e-9);  // the half turn about z
}

TEST(ConeBeamSimulationPresets, GeometryPresetOutsideItsRangeIsRefused) {
  auto vol = makeVolume(8, 2.0, 1.f);
  Sim sim(*vol->get(0), nullptr);
  sim.p_geometryPreset = Sim::ShortScan;
  Log::ScopedCapture capture;
  // The parameter itself must fall back to the old value, or it would name a preset that the
  // geometry does not have.
  sim.p_geometryPreset = static_cast<Sim::GeometryPreset>(9);
  EXPECT_EQ(sim.p_geometryPreset, Sim::ShortScan);
  EXPECT_EQ(sim.geometry().sourceDetDistance, 527.8);
  Properties p;
  // The same refusal is checked on the second way in, where the number comes from a configuration.
  p.setParam("geometryPreset", -2);
  sim.configure(&p);
  EXPECT_EQ(sim.p_geometryPreset, Sim::ShortScan);
  EXPECT_EQ(sim.geometry().sourceDetDistance, 527.8);
  // One record for the direct assignment and one for configure(), so neither refusal is silent or
  // logged twice.
  EXPECT_EQ(capture->records().size(), 2u);
  // -1 is "no preset": accepted, nothing applied.
  sim.p_geometryPreset = static_cast<Sim::GeometryPreset>(-1);
  EXPECT_EQ(int(sim.p_geometryPreset.value()), -1);
  EXPECT_EQ(sim.geometry().sourceDetDistance, 527.8);
}

TEST(ConeBeamSimulationPresets, MotionPresetsGiveTheirPositionsAndSeededJitterRepeats) {
  auto vol = makeVolume(8, 2.0, 1.f);
  Sim sim(*vol->get(0), nullptr);
  // With 400 frames the quarter is q = 100 and the step is c = 25. NodAfter25 gives q - c, q, q +
  // c = 75, 100, 125; NodAfter50 and NodAfter75 move the middle to 200 and 300. FollowingDetector
  // gives 100, 125 and 137, the last being 125 + 12 with the half cut off.
  sim.p_geometryPreset = Sim::FullScan;  // 400 frames
  auto pos = [&] {
    Eigen::Vector3i v;
    // EXPECT and not ASSERT, because a fatal googletest assertion returns without a value and does
    // not compile in a lambda that returns one.
    EXPECT_TRUE(sim.motion()->param("pos", v));
    return v;
  };
  struct Case {
    Sim::MotionPreset preset;
    int par;
    Eigen::Vector3i pos;
  } const cases[] = {
      {Sim::FollowingDetector, 6, {100, 125, 137}}, {Sim::NodAfter25, 4, {75, 100, 125}},
      {Sim::NodAfter50, 4, {175, 200, 225}},        {Sim::NodAfter75, 4, {275, 300, 325}},
      {Sim::Ramp, 4, {75, 100, 125}},               {Sim::DeviceJitter, 3, {0, 0, 0}},
  };
  for (auto const& c : cases) {
    sim.p_motionPreset = c.preset;
    SCOPED_TRACE(Sim::kMotionPresetLabels[c.preset]);
    // Starts at a value that no case expects, so a parameter that was not written shows up as a
    // failure.
    int par = -1;
    sim.motion()->param("par", par);
    EXPECT_EQ(par, c.par);
    EXPECT_EQ(pos(), c.pos);
    // A motion preset must give one matrix for each frame.
    EXPECT_EQ(sim.geometry().frameIsoMatrices.size(), 400u);
  }
  sim.p_motionPreset = Sim::NoMotion;
  EXPECT_TRUE(sim.geometry().frameIsoMatrices.empty());

  // Fewer than 4 frames: q = c = 0.
  sim.p_frames = 3;
  sim.p_motionPreset = Sim::NodAfter50;
  // The middle is 3 / 2 = 1 in integer division and not 2 * q, which would be 0.
  EXPECT_EQ(pos(), Eigen::Vector3i(1, 1, 1));
  sim.p_motionPreset = Sim::NodAfter25;
  EXPECT_EQ(pos(), Eigen::Vector3i(0, 0, 0));

  // Jitter: the same seed gives the same motion, another seed another.
  auto jitter = [&](unsigned long long seed) {
    // Each call builds its own simulation, so the random sequence cannot depend on draws made by
    // an earlier call.
    Sim s(*vol->get(0), nullptr);
    s.setGeometryPreset(Sim::HalfScan);  // the default value: setting the parameter would not apply it
    s.p_randomSeed = seed;
    // The seed has to be set before this line: assigning the preset already fills the matrices,
    // which are read next without a compute().
    s.p_motionPreset = Sim::IsoJitter;
    return s.geometry().frameIsoMatrices;
  };
  auto const a = jitter(11), b = jitter(11), c = jitter(12);
  ASSERT_EQ(a.size(), 400u);
  // The matrices are compared exactly, since the same seed must repeat the motion to the last bit.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  int moving = 0;
  for (auto const& m : a) moving += !m.isIdentity(1e-12);
  // A quarter of 400 is 100. If frames jitter independently, the standard deviation is about 8.7,
  // so the limits 40 and 160 lie almost 7 deviations away and a changed random sequence should
  // still pass.
  EXPECT_GT(moving, 40);  // about a quarter of the frames jitter
  EXPECT_LT(moving, 160);
}

// The keys take effect in a fixed order: top-level values are read, the geometry preset is applied
// over them, then the geometry block is applied over the preset. Width 64 therefore ends as 512,
// while sourcePatDistance ends as 300 and not as ShortScan's 334.3.
TEST(ConeBeamSimulationPresets, ConfigureRoundTripAndPresetOrder) {
  auto vol = makeVolume(8, 2.0, 1.f);
  Sim sim(*vol->get(0), nullptr);
  Properties p;
  p.setParam("geometryPreset", int(Sim::ShortScan));
  p.setParam("width", 64);  // the preset, applied after reading, wins
  p.setParam("i0", 2.5);
  p.setParam("randomSeed", 77ull);
  p.subProperties("geometry", true)->setParam("sourcePatDistance", 300.0);  // explicit keys win over the preset
  Properties* m = p.subProperties("motion", true);
  m->setParam("par", 5);
  sim.configure(&p);
  EXPECT_EQ(sim.p_width, 512);
  EXPECT_EQ(sim.geometry().sourceDetDistance, 527.8);
  EXPECT_EQ(sim.geometry().sourcePatDistance, 300.0);
  EXPECT_EQ(sim.p_i0, 2.5);
  // The seed is optional, so it has to be present before it is dereferenced.
  ASSERT_TRUE(sim.p_randomSeed.value());
  EXPECT_EQ(*sim.p_randomSeed.value(), 77ull);
  EXPECT_TRUE(sim.geometry().frameIsoMatrices.empty());  // a motion block is recorded, not applied

  Properties written;
  sim.configuration(&written);
  Sim other(*vol->get(0), nullptr);
  // Reading the written block applies ShortScan again. The distance of 300 checked below survives
  // only if the geometry block was written and is applied after the preset.
  other.configure(&written);
  Properties again;
  other.configuration(&again);
  // Comparing the written text of both passes also catches values that lose digits on the way.
  for (char const* key : {"geometryPreset", "width", "height", "frames", "i0", "randomSeed", "dataType"})
    EXPECT_EQ(written.paramText(key), again.paramText(key)) << key;
  EXPECT_EQ(other.geometry().sourcePatDistance, 300.0);
  int par = 0;
  ASSERT_TRUE(other.motion());
  other.motion()->param("par", par);
  EXPECT_EQ(par, 5);
}

TEST(ConeBeamSimulationSelection, VolumeAndOptionalConeBeamSet) {
  auto vol = makeVolume(4, 1.0, 1.f);
  std::unique_ptr<SharedImageSet> xray = CT::Utils::makeConeBeamData();
  // The frame is a single slice; the cone-beam set is told from the plain one below by what
  // makeConeBeamData() attached, since their pixels have the same layout.
  xray->add(std::make_shared<SharedImage>(
      std::unique_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 1), 1))));
  SharedImageSet plain(std::shared_ptr<Image>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 1), 1)));
  // An X-ray modality alone must not qualify a set as reference projections.
  plain.setModalityOverride(Data::XRAY);
  auto vol2 = makeVolume(4, 1.0, 1.f);
  auto unstated = makeVolume(4, 1.0, 1.f);
  unstated->setModalityOverride(Data::NA);
  auto mri = makeVolume(4, 1.0, 1.f);
  mri->setModalityOverride(Data::MRI);
  struct Case {
    char const* what;
    DataList data;
    bool accepted;
  } const cases[] = {
      {"volume", DataList{vol.get()}, true},
      {"volume and cone-beam set", DataList{vol.get(), xray.get()}, true},
      {"X-ray set that is no cone-beam data", DataList{vol.get(), &plain}, false},
      {"two volumes", DataList{vol.get(), vol2.get()}, false},
      {"three items", DataList{vol.get(), xray.get(), vol2.get()}, false},
      {"no volume", DataList{xray.get()}, false},
      {"volume of no stated modality (a NRRD file)", DataList{unstated.get()}, true},
      {"MR volume", DataList{mri.get()}, false},
  };
  for (auto const& c : cases) {
    Algorithm* out = nullptr;
    // A refusal must return false and also leave the pointer null. On acceptance the caller owns
    // the new object, hence the delete; deleting null does nothing.
    EXPECT_EQ(Sim::createCompatible(c.data, &out), c.accepted) << c.what;
    EXPECT_EQ(out != nullptr, c.accepted) << c.what;
    delete out;
  }
}

TEST_F(ConeBeamSimulationTest, FreshObjectRefusesToComputeWithAnErrorStatus) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume(8, 2.0, 1.f);
  Sim sim(*vol->get(0), nullptr);
  Log::ScopedCapture capture;
  // No preset was applied, so the frame width is still 0 and the run has to stop before it
  // renders.
  sim.compute();
  EXPECT_EQ(sim.status(), Algorithm::UnusableInput);
  // A fatal check, because front() on an empty list is undefined behaviour.
  ASSERT_FALSE(capture->records().empty());
  EXPECT_EQ(capture->records().front().message, "Algorithm was not configured properly.");
  EXPECT_TRUE(sim.takeOutput().empty());
  // Matrices instead of a distance pass the check.
  smallScan(sim, 2);
  // The matrices are computed while the distances are still valid and useMatrices is off. Setting
  // sourceDetDistance to 0 first would take away the values they are derived from.
  sim.geometry().projectionMatrices = {sim.geometry().matrix(0, 2), sim.geometry().matrix(1, 2)};
  sim.geometry().modelViewMatrices = {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
  sim.geometry().sourceDetDistance = 0;
  sim.geometry().useMatrices = true;
  // The same object runs again after its refusal, so the earlier error status must not stick.
  sim.compute();
  EXPECT_EQ(sim.status(), Algorithm::Success);
}

TEST_F(ConeBeamSimulationTest, OutputFramesMetadataTimestampsAndHandOver) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume(16, 2.0, 0.01f);  // a 32 mm cube
  Sim sim(*vol->get(0), nullptr);
  smallScan(sim, 4, Sim::LogAttenuation);
  // The scaling divides the stored values, so the line integral 32 * 0.01 = 0.32 is expected as
  // 0.16.
  sim.p_scaling = 2.0;
  sim.p_duration = 2.0;
  sim.compute();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  // Remembered before the hand-over to show that takeOutput() passes on this very object and not a
  // copy.
  SharedImageSet* first = sim.currentOutput();
  OwningDataList out = sim.takeOutput();
  auto set = out.extractFirstImage();
  ASSERT_TRUE(set);
  EXPECT_EQ(set.get(), first);
  EXPECT_TRUE(CT::Utils::isConeBeamData(*set));
  ASSERT_EQ(set->size(), 4);
  auto const* md = ConeBeamMetadata::get(*set);
  ASSERT_TRUE(md);
  // Zero goes with log attenuation; the photon-count test expects the i0 it set.
  EXPECT_EQ(md->p_i0, 0.0);
  EXPECT_EQ(md->p_globalScaling, 2.0);
  EXPECT_EQ(md->geometry().angleRange, 360);
  // The duration is divided by the number of frames: 0, 0.5, 1 and 1.5 s. The last frame does not
  // reach 2 s.
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(set->timestamp(i), 2.0 * i / 4);
  MemImage const* m = set->mem(0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width(), 16);
  // The centre ray crosses 32 mm of 0.01, divided by the scaling.
  double const centre = (m->valueAt(7, 7) + m->valueAt(8, 7) + m->valueAt(7, 8) + m->valueAt(8, 8)) / 4;
  // The detector has an even 16 pixels, so its middle lies between pixels 7 and 8; the mean of the
  // four around it stands for the central ray.
  EXPECT_NEAR(centre, 0.32 / 2.0, 0.32 / 2.0 * 0.01);
  EXPECT_TRUE(sim.takeOutput().empty());  // handed over once

  // Live updates reach the handed-over set while it lives, and stop when the host deletes it.
  EXPECT_EQ(sim.updateProjections(nullptr), Algorithm::Success);
  EXPECT_EQ(sim.currentOutput(), set.get());
  set.reset();
  // The simulation does not own the set after the hand-over, so it has to notice the deletion and
  // must not keep a dangling pointer.
  EXPECT_EQ(sim.currentOutput(), nullptr);
  // Having nothing to update counts as success, so a host may go on sending updates after it
  // deleted the set.
  EXPECT_EQ(sim.updateProjections(nullptr), Algorithm::Success);

  // A second compute without hand-over replaces the first output: the first set is destroyed and the
  // new one holds freshly rendered frames.
  sim.compute();
  SharedImageSet* a = sim.currentOutput();
  ASSERT_NE(a, nullptr);
  bool firstDeleted = false;
  // The deletion signal is used because comparing addresses would prove nothing: the new set may
  // be allocated where the old one was.
  auto watch = a->signalDeleted.connect(nullptr, [&] { firstDeleted = true; });
  sim.compute();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  EXPECT_TRUE(firstDeleted);
  ASSERT_NE(sim.currentOutput(), nullptr);
  OwningDataList second = sim.takeOutput();
  ASSERT_EQ(second.size(), 1u);
  auto replaced = second.extractFirstImage();
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->size(), 4);
  // The last frame is read, so a run that renders only the first frames fails here.
  MemImage const* r = replaced->mem(3);
  ASSERT_TRUE(r);
  EXPECT_NEAR((r->valueAt(7, 7) + r->valueAt(8, 8)) / 2, 0.32 / 2.0, 0.32 / 2.0 * 0.02);
}

TEST_F(ConeBeamSimulationTest, ARefusedProjectionFailsTheRunAndHandsNothingOver) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume(8, 2.0, 0.01f);
  Sim sim(*vol->get(0), nullptr);
  smallScan(sim, 3, Sim::LogAttenuation);
  // Per-frame matrices where frame 1's cannot be inverted: the projector refuses it.
  ConeBeamGeometry& g = sim.geometry();
  std::vector<Eigen::Matrix4d> matrices;
  // The valid matrices are collected before useMatrices is switched on, while the geometry still
  // derives them from its distances and angles.
  for (int i = 0; i < 3; ++i) matrices.push_back(g.matrix(i, 3));
  g.projectionMatrices = matrices;
  // A zero matrix has no inverse. Frames 0 and 2 stay valid, so the failure comes in the middle of
  // a run that has already started.
  g.projectionMatrices[1] = Eigen::Matrix4d::Zero();
  g.useMatrices = true;
  Log::ScopedCapture capture;
  sim.compute();
  // Error and not UnusableInput: the settings pass the check made before the run, and the
  // projector fails later. The frame that did succeed must not stay behind as a partial output.
  EXPECT_EQ(sim.status(), Algorithm::Error);
  EXPECT_EQ(sim.currentOutput(), nullptr);
  EXPECT_TRUE(sim.takeOutput().empty());
  bool named = false;
  // The message counts frames from 0, so it names index 1.
  for (auto const& r : capture->records()) named = named || r.message == "The forward projection of frame 1 failed";
  EXPECT_TRUE(named);
}

TEST_F(ConeBeamSimulationTest, PhotonCountsWithSeededNoise) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume(16, 2.0, 0.01f);
  // Each run has its own simulation that ends with the lambda; the returned set is owned by the
  // caller and lives on.
  auto run = [&](bool noise, unsigned long long seed) {
    Sim sim(*vol->get(0), nullptr);
    smallScan(sim, 2, Sim::PhotonCount);
    sim.p_i0 = 1.0;
    sim.p_addPoissonNoise = noise;
    sim.p_randomSeed = seed;
    sim.compute();
    EXPECT_EQ(sim.status(), Algorithm::Success);
    return sim.takeOutput().extractFirstImage();
  };
  auto clean = run(false, 1), n1 = run(true, 1), n2 = run(true, 1), n3 = run(true, 2);
  ASSERT_TRUE(clean && n1 && n2 && n3);
  EXPECT_EQ(ConeBeamMetadata::get(*clean)->p_i0, 1.0);
  MemImage const *c = clean->mem(0), *a = n1->mem(0), *b = n2->mem(0), *d = n3->mem(0);
  // Air is i0; the centre is i0 * exp(-0.32).
  EXPECT_NEAR(c->valueAt(0, 0), 1.0, 1e-6);
  // exp(-0.32) is about 0.726. Pixel (8, 8) lies half a pixel off the axis, which the tolerance
  // absorbs.
  EXPECT_NEAR(c->valueAt(8, 8), std::exp(-0.32), 0.01);
  double diff = 0, maxDev = 0;
  bool same = true, differs = false;
  for (std::size_t k = 0; k < c->pixelCount(); ++k) {
    // Equality must hold at every pixel for the same seed, while one differing pixel is enough to
    // tell two seeds apart.
    same = same && a->elementAsDouble(k) == b->elementAsDouble(k);
    differs = differs || a->elementAsDouble(k) != d->elementAsDouble(k);
    diff += a->elementAsDouble(k) - c->elementAsDouble(k);
    maxDev = std::max(maxDev, std::abs(a->elementAsDouble(k) - c->elementAsDouble(k)));
  }
  EXPECT_TRUE(same);
  EXPECT_TRUE(differs);
  // 65535 photons in air: a relative standard deviation of 0.4 %.
  EXPECT_GT(maxDev, 0.0);
  // In air the deviation is sqrt(1 / 65535) = 0.0039, so the bound is about 0.023. Behind the cube
  // fewer photons arrive, which makes the absolute noise smaller there, so the bound for air
  // covers the whole frame.
  EXPECT_LT(maxDev, 6 * std::sqrt(1.0 / 65535));
  // The mean over 256 pixels scatters 16 times less, about 0.00024; five times that is the limit.
  // A noise model that shifts the mean would fail here.
  EXPECT_NEAR(diff / c->pixelCount(), 0.0, 5 * std::sqrt(1.0 / 65535 / c->pixelCount()));
}

TEST_F(ConeBeamSimulationTest, ReferenceModeTakesTheSetAndRefusesTooShortSubtraction) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume(16, 2.0, 0.01f);
  Sim free(*vol->get(0), nullptr);
  smallScan(free, 3);
  free.compute();
  auto reference = free.takeOutput().extractFirstImage();
  ASSERT_TRUE(reference);

  // The reference supplies frame count, frame size and geometry, so no preset is needed. The set
  // is passed by pointer and declared earlier, so it is destroyed after this simulation.
  Sim sim(*vol->get(0), reference.get());
  EXPECT_EQ(sim.p_frames, 3);
  EXPECT_EQ(sim.p_width, 16);
  EXPECT_EQ(sim.geometry().angleRange, 360);
  sim.p_geometryPreset = Sim::EOS;  // presets and motion are off
  sim.p_motionPreset = Sim::NodAfter50;
  EXPECT_EQ(sim.p_width, 16);
  // 1200 is FullScan's distance, taken over from the reference; EOS would have set 1300.
  EXPECT_EQ(sim.geometry().sourceDetDistance, 1200);
  EXPECT_FALSE(sim.motion());

  sim.p_subtract = true;
  sim.p_projType = Sim::LogAttenuation;  // as the reference was rendered
  // Volume, geometry and projection type match the reference, so subtracting it must leave zeros
  // in all 16 * 16 = 256 pixels of each frame.
  sim.compute();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  auto residual = sim.takeOutput().extractFirstImage();
  ASSERT_TRUE(residual);
  for (int i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < 256; ++k) ASSERT_NEAR(residual->mem(i)->elementAsDouble(k), 0.0, 1e-6);

  sim.p_frames = 4;  // one more than the set holds
  Log::ScopedCapture capture;
  // Subtraction is still on, and frame index 3 has no partner in a set of three frames, so the run
  // is refused before it gives an output.
  sim.compute();
  EXPECT_EQ(sim.status(), Algorithm::UnusableInput);
  EXPECT_TRUE(sim.takeOutput().empty());
}

TEST_F(ConeBeamSimulationTest, CancellationHandsNothingOver) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume(8, 2.0, 0.01f);
  Sim sim(*vol->get(0), nullptr);
  smallScan(sim, 25);
  Progress progress;
  sim.setProgress(&progress);
  // Cancelling before the start makes the result independent of timing. It also requires that
  // compute() does not clear a pending request.
  progress.cancel();
  sim.compute();
  EXPECT_EQ(sim.status(), Algorithm::Cancelled);
  EXPECT_TRUE(sim.takeOutput().empty());
  EXPECT_EQ(sim.currentOutput(), nullptr);
}

TEST_F(ConeBeamSimulationTest, HalfScanOfSheppLoganReconstructsWithFdk) {
  TESSARIN_REQUIRE_GL();
  // The problem and the solver are chosen by name further down, so their components have to be
  // registered first.
  Registration::registerCTFrameworkComponents();
  SheppLogan shepp;
  shepp.setParameters(0, 5126, 64, 150.0, 1.0, 0);
  shepp.compute();
  ASSERT_EQ(shepp.status(), Algorithm::Success);
  auto phantom = shepp.takeOutput().extractFirstImage();
  ASSERT_TRUE(phantom);
  phantom->setModalityOverride(Data::CT);

  Sim sim(*phantom->get(0), nullptr);
  // The setter applies the preset even though HalfScan is already the parameter's value. It also
  // sets 512 x 512 pixels and 400 frames, so the smaller sizes must follow it.
  sim.setGeometryPreset(Sim::HalfScan);
  sim.p_width = 128;
  sim.p_height = 128;
  sim.p_frames = 180;
  sim.p_projType = Sim::LogAttenuation;
  sim.compute();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  auto projections = sim.takeOutput().extractFirstImage();
  ASSERT_TRUE(projections);

  // A clone has the phantom's voxel grid, which allows the comparison voxel by voxel at the end.
  auto grid = phantom->clone(SharedImageSet::CloneAll);
  MemImage* g = grid->mem(0);
  // The phantom's values are cleared so that they cannot reach the result through the starting
  // volume.
  for (std::size_t k = 0; k < g->pixelCount(); ++k) g->setElementFromDouble(k, 0.0);
  // The voxels were changed in CPU memory, and this call marks that copy as the current one.
  grid->get(0)->setDirtyMem();
  ReconstructionAlgorithm recon(*projections, grid.get());
  Properties choice;
  choice.setParam("problem", std::string("LeastSquaresProblem"));
  // The choices are made in two steps, first the problem and then the solver. The second block has
  // no problem key and relies on the first choice staying in place.
  recon.configure(&choice);
  Properties solver;
  solver.setParam("solver", std::string("FDK"));
  recon.configure(&solver);
  recon.compute();
  ASSERT_EQ(recon.status(), Algorithm::Success);
  auto volume = recon.takeOutput().extractFirstImage();
  ASSERT_TRUE(volume);
  MemImage const* r = volume->mem(0);
  MemImage const* p = phantom->mem(0);
  ASSERT_EQ(r->pixelCount(), p->pixelCount());
  double sum = 0;
  for (std::size_t k = 0; k < p->pixelCount(); ++k) sum += std::pow(r->elementAsDouble(k) - p->elementAsDouble(k), 2);
  double const rmse = std::sqrt(sum / p->pixelCount());
  // Stores the error in the googletest report, so a slow loss of quality can be followed while the
  // test still passes.
  RecordProperty("rmse", std::to_string(rmse));
  EXPECT_LT(rmse, 0.08);  // the demo's bound for a recognisable head
}

TEST_F(ConeBeamSimulationTest, EosFramesAreFansParallelInHeight) {
  TESSARIN_REQUIRE_GL();
  auto vol = makeVolume(32, 2.0, 0.01f);  // a 64 mm cube
  Sim sim(*vol->get(0), nullptr);
  // The preset must precede the frame size, because it sets 1800 x 1800. The detector keeps its
  // size in mm, so fewer pixels only become larger.
  sim.p_geometryPreset = Sim::EOS;
  sim.p_width = 64;  // after the preset: 6.9 mm columns, 5.06 mm rows
  sim.p_height = 64;
  sim.p_projType = Sim::LogAttenuation;
  sim.compute();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  auto set = sim.takeOutput().extractFirstImage();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 2);
  for (int view = 0; view < 2; ++view) {
    MemImage const* m = set->mem(view);
    double peak = 0;
    for (std::size_t k = 0; k < m->pixelCount(); ++k) peak = std::max(peak, m->elementAsDouble(k));
    EXPECT_NEAR(peak, 0.64, 0.64 * 0.02) << view;  // the rays cross 64 mm of 0.01
    // The shadow is measured at half its peak: a row counts when its brightest pixel exceeds that,
    // and columns are treated the same way below. This makes the result insensitive to blurred
    // edges.
    int rows = 0, cols = 0;
    for (int r = 0; r < 64; ++r) {
      double best = 0;
      for (int c = 0; c < 64; ++c) best = std::max(best, m->valueAt(c, r));
      rows += best > 0.5 * peak;
    }
    for (int c = 0; c < 64; ++c) {
      double best = 0;
      for (int r = 0; r < 64; ++r) best = std::max(best, m->valueAt(c, r));
      cols += best > 0.5 * peak;
    }
    // Height unmagnified (64 / 5.06 = 12.6 rows; a cone would give 17), width magnified by 1300 / 955.
    EXPECT_NEAR(rows, 64 / (324.0 / 64), 1.01) << view;
    // 64 mm * 1300 / 955 = 87.1 mm, or 12.6 columns of 6.9 mm. The mean detector width serves both
    // views, although their own widths give about 13.1 and 12.2 columns; the tolerance of two
    // columns covers this.
    EXPECT_NEAR(cols, 64 * 1300 / 955.0 / (441.64 / 64), 2.01) << view;
  }
}

}  // namespace
