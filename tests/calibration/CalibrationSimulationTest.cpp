// The calibration simulation on llvmpipe: the generated helix and its phantom volume against the helix written
// out, the hand-over and failure rules, reproducibility with a seed, and the recorded marker projections against
// the beads that the calibration's own extraction finds in the rendered frames.
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/MemImage.h"
#include "Lib/PointCloud.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "calibration/geometric/PointExtraction.h"
#include "support/ShaderRepositoryTest.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using Simulation = ConeBeamCalibrationSimulationAlgorithm;

namespace {

class CalibrationSimulation : public Tessarin::Test::ShaderRepositoryTest {};

// Frames of `size` pixels over the 400-mm detector, no photon noise, distortions as asked.
Properties smallRun(int size, int frames, bool lens, bool random, double jitter = 0) {
  Properties p;
  p.setParam("phantomNoiseStd", jitter);
  Properties* q = p.addSubProperties("Projections");
  q->setParam("width", size);
  q->setParam("height", size);
  q->setParam("numberOfFrames", frames);
  q->setParam("addPoissonNoise", false);
  q = p.addSubProperties("Distortion");
  q->setParam("addCameraDistortion", lens);
  q->setParam("addElecMagDistortion", random);
  q->setParam("electroMagneticNoiseStd", 2.0);
  return p;
}

bool sameFrames(SharedImageSet const& a, SharedImageSet const& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    MemImage const* x = a.mem(i);
    MemImage const* y = b.mem(i);
    if (!x || !y || x->descriptor() != y->descriptor()) return false;
    for (std::size_t k = 0; k < x->elementCount(); ++k)
      if (x->elementAsDouble(k) != y->elementAsDouble(k)) return false;
  }
  return true;
}

// Every recorded marker (image mm, converted to pixels) has an extracted bead within `tolerance` pixels.
void expectBeadsAt(SharedImageSet const& frames, Simulation::Points2 const& markers, double tolerance) {
  ASSERT_EQ(static_cast<int>(markers.size()), frames.size());
  for (int i = 0; i < frames.size(); ++i) {
    MemImage const& image = *frames.mem(i);
    Eigen::Vector2d const s = image.descriptor().spacing().head<2>();
    Eigen::Vector2d const centre((image.width() - 1) * 0.5, (image.height() - 1) * 0.5);
    std::vector<PointInfo> found;
    Log::ScopedCapture quiet;
    PointExtraction::extractPoints(image, found, 7, 30, 0.08, 0.8, 0.05, true, false, nullptr);
    EXPECT_EQ(found.size(), markers[i].size()) << "frame " << i;
    for (std::size_t m = 0; m < markers[i].size(); ++m) {
      Eigen::Vector2d const want = markers[i][m].cwiseQuotient(s) + centre;
      double best = 1e9;
      for (auto const& p : found) best = std::min(best, (Eigen::Vector2d(p.x, p.y) - want).norm());
      EXPECT_LT(best, tolerance) << "frame " << i << " marker " << m;
    }
  }
}

TEST_F(CalibrationSimulation, DefaultHelixAndPhantomVolume) {
  Simulation sim;
  Properties defaults;
  sim.configuration(&defaults);
  EXPECT_EQ(defaults.subProperties("Projections")->get<int>("width"), 1024);
  EXPECT_EQ(defaults.subProperties("Projections")->get<int>("height"), 1024);
  EXPECT_EQ(defaults.subProperties("Projections")->get<int>("numberOfFrames"), 5);
  EXPECT_EQ(defaults.subProperties("Phantom")->get<std::uint64_t>("N"), 24u);

  // Smaller frames than the default to keep the test short; the phantom is the default one.
  Properties p = smallRun(128, 2, false, false);
  sim.configure(&p);
  sim.compute();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  auto const& X = sim.markerPositions();
  ASSERT_EQ(X.size(), 24u);
  for (int k = 0; k < 24; ++k) {
    double const a = (k + 1) * 2 * std::numbers::pi / 23;
    EXPECT_LT((X[k] - Eigen::Vector3d(50 * std::cos(a), 50 * std::sin(a), -88 + 8.0 * k)).norm(), 1e-9) << k;
  }
  // The volume holds 3025 + 1024 at every bead centre and lies where the beads are.
  SharedImageSet const& volume = *sim.phantomVolume();
  MemImage const& v = *volume.mem(0);
  EXPECT_EQ(v.type(), PixelType::UShort);
  EXPECT_EQ(v.descriptor().shift(), 1024);
  Eigen::Matrix4d const worldToPixel = volume.get(0)->worldToPixelMatrix();
  for (auto const& bead : X) {
    Eigen::Vector3d const p = (worldToPixel * bead.homogeneous()).head<3>();
    Eigen::Vector3i const voxel = p.array().round().cast<int>();
    EXPECT_EQ(v.valueAt(voxel.x(), voxel.y(), voxel.z()), 4049) << bead.transpose();
  }
  EXPECT_EQ(v.valueAt(0, 0, 0), 0);
  EXPECT_EQ(sim.projData()->size(), 2);
  EXPECT_EQ(sim.projData()->mem(0)->width(), 128);
  // Both distortions off: the projections are the undistorted ones.
  EXPECT_TRUE(sameFrames(*sim.projData(), *sim.projDataNoDistortion()));
  EXPECT_EQ(sim.markerProjectionDistortion(), sim.markerProjectionNoDistortion());
  // The phantom is centred at the iso-centre: the iso offset is minus the centre of the beads' box.
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e9), hi = -lo;
  for (int k = 0; k < 24; ++k) {
    double const a = (k + 1) * 2 * std::numbers::pi / 23;
    Eigen::Vector3d const b(50 * std::cos(a), 50 * std::sin(a), -88 + 8.0 * k);
    lo = lo.cwiseMin(b);
    hi = hi.cwiseMax(b);
  }
  EXPECT_LT((sim.geometry().isoOffset() + (lo + hi) / 2).norm(), 1e-9);
  EXPECT_NEAR((lo + hi).z() / 2, 4, 1e-12);
}

TEST_F(CalibrationSimulation, SeedReproducesJitterNoiseAndDistortion) {
  auto run = [](std::optional<unsigned long long> seed) {
    auto sim = std::make_unique<Simulation>();
    Properties p = smallRun(128, 2, false, true, 0.5);
    p.subProperties("Projections")->setParam("addPoissonNoise", true);
    if (seed) p.setParam("seed", *seed);
    sim->configure(&p);
    sim->compute();
    EXPECT_EQ(sim->status(), Algorithm::Success);
    return sim;
  };
  auto a = run(7), b = run(7), c = run(std::nullopt);
  EXPECT_EQ(a->markerPositions(), b->markerPositions());
  EXPECT_NE(a->markerPositions(), c->markerPositions());
  EXPECT_EQ(a->markerProjectionDistortion(), b->markerProjectionDistortion());
  EXPECT_TRUE(sameFrames(*a->projData(), *b->projData()));
  EXPECT_FALSE(sameFrames(*a->projData(), *c->projData()));
  // The jitter moves every bead by about its standard deviation, in no common direction.
  double mean = 0;
  for (std::size_t k = 0; k < a->markerPositions().size(); ++k) {
    double const ak = (k + 1) * 2 * std::numbers::pi / 23;
    mean += (a->markerPositions()[k] - Eigen::Vector3d(50 * std::cos(ak), 50 * std::sin(ak), -88 + 8.0 * k)).norm();
  }
  mean /= 24;
  EXPECT_GT(mean, 0.1);
  EXPECT_LT(mean, 1.0);
}

TEST_F(CalibrationSimulation, MarkersLandWhereTheBeadsAreFound) {
  struct Case {
    bool lens, random;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "lens " << c.lens << " random " << c.random);
    Simulation sim;
    Properties p = smallRun(512, 2, c.lens, c.random);
    p.setParam("seed", 3ull);
    p.subProperties("Distortion")->setParam("exportDeformationMaps", true);
    sim.configure(&p);
    sim.compute();
    ASSERT_EQ(sim.status(), Algorithm::Success);
    expectBeadsAt(*sim.projData(), c.lens || c.random ? sim.markerProjectionDistortion() : sim.markerProjectionNoDistortion(), 0.3);
    if (c.lens || c.random) {
      // The distortion moved the beads, and the undistorted copy still has them at the undistorted places.
      double moved = 0;
      for (std::size_t m = 0; m < 24; ++m)
        moved = std::max(moved, (sim.markerProjectionDistortion()[0][m] - sim.markerProjectionNoDistortion()[0][m]).norm());
      EXPECT_GT(moved, 1.0);
      expectBeadsAt(*sim.projDataNoDistortion(), sim.markerProjectionNoDistortion(), 0.3);
    }
    // Camera field, then forward and inverse free-form fields, of the last frame.
    int const maps = (c.lens ? 1 : 0) + (c.random ? 2 : 0);
    ASSERT_TRUE(sim.deformationMaps());
    EXPECT_EQ(sim.deformationMaps()->size(), maps);
  }
}

TEST_F(CalibrationSimulation, FailuresHandNothingOver) {
  struct Case {
    char const* what;
    std::function<std::unique_ptr<Simulation>()> make;
    int status;
    char const* message;
  };
  static PointCloud empty;
  Case const cases[] = {
      {"no phantom",
       [] {
         auto s = std::make_unique<Simulation>();
         Properties p;
         p.setParam("mode", 0);
         s->configure(&p);
         p.setParam("mode", 1);
         s->configure(&p);
         return s;
       },
       1, "ConeBeamCalibrationSimulationAlgorithm: No phantom configuration provided."},
      {"no clouds", [] { return std::make_unique<Simulation>(std::vector<PointCloud*>{}); }, 2,
       "ConeBeamCalibrationSimulationAlgorithm: No input pointclouds."},
      {"empty cloud", [] { return std::make_unique<Simulation>(std::vector<PointCloud*>{&empty}); }, 2,
       "ConeBeamCalibrationSimulationAlgorithm: The input pointclouds hold no points."},
      {"huge volume",
       [] {
         auto s = std::make_unique<Simulation>();
         Properties p;
         p.setParam("spacing", Eigen::Vector3d(0.05, 0.05, 0.05));
         s->configure(&p);
         return s;
       },
       1, "Volume too large. Phantom creation aborted."},
  };
  for (Case const& c : cases) {
    auto sim = c.make();
    Log::ScopedCapture capture;
    sim->compute();
    EXPECT_EQ(sim->status(), c.status) << c.what;
    EXPECT_TRUE(capture->containsText(c.message)) << c.what;
    EXPECT_TRUE(sim->takeOutput().empty()) << c.what;
    EXPECT_FALSE(sim->projData()) << c.what;
  }
}

TEST_F(CalibrationSimulation, CreationConfigurationAndHandOver) {
  PointCloud a, b;
  a.addPoint(Eigen::Vector3d(0, 0, 0));
  b.addPoint(Eigen::Vector3d(0, 0, 10));
  SharedImageSet image(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4))));
  Algorithm* made = nullptr;
  ASSERT_TRUE(Simulation::createCompatible(DataList(), &made));
  std::unique_ptr<Algorithm> generation(made);
  EXPECT_EQ(static_cast<Simulation*>(made)->mode(), Simulation::PhantomGeneration);
  ASSERT_TRUE(Simulation::createCompatible(DataList({&a, &b}), &made));
  std::unique_ptr<Algorithm> clouds(made);
  EXPECT_EQ(static_cast<Simulation*>(made)->mode(), Simulation::PointClouds);
  EXPECT_EQ(static_cast<Simulation*>(made)->inputPointClouds().size(), 2u);
  EXPECT_FALSE(Simulation::createCompatible(DataList({&a, &image}), nullptr));

  // A configuration read back gives the same configuration, for both modes.
  for (Algorithm* alg : {generation.get(), clouds.get()}) {
    Properties p;
    alg->configuration(&p);
    p.subProperties("Distortion")->setParam("k2", 0.25);
    p.setParam("seed", 11ull);
    if (auto* q = p.subProperties("PointCloud-1")) q->setParam("markerRadius", 1.5);
    alg->configure(&p);
    Properties back;
    alg->configuration(&back);
    EXPECT_EQ(back.subProperties("Distortion")->get<double>("k2"), 0.25);
    EXPECT_EQ(back.get<unsigned long long>("seed"), 11ull);
    if (auto* q = back.subProperties("PointCloud-1")) { EXPECT_EQ(q->get<double>("markerRadius"), 1.5); }
    alg->configure(&back);
    Properties again;
    alg->configuration(&again);
    EXPECT_TRUE(again == back);
  }

  // takeOutput hands over the generated cloud, the volume and both projection sets, and forgets the cloud.
  auto& sim = static_cast<Simulation&>(*generation);
  Properties p = smallRun(64, 1, false, false);
  sim.configure(&p);
  sim.compute();
  ASSERT_EQ(sim.status(), Algorithm::Success);
  OwningDataList out = sim.takeOutput();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]->kind(), Data::POINTSET);
  EXPECT_EQ(out[1]->modality(), Data::CT);
  EXPECT_TRUE(sim.inputPointClouds().empty());
  EXPECT_FALSE(sim.projData());
  EXPECT_TRUE(sim.takeOutput().empty());
}

TEST_F(CalibrationSimulation, CancelledRunHandsNothingOver) {
  // Cancels once the frame processing has begun.
  struct CancelInFrames : Progress::Listener {
    void progressChanged(Progress const& progress, double, std::string const& text) override {
      if (text == "Fluoro Calibration Simulation") const_cast<Progress&>(progress).cancel();
    }
  } cancel;
  Progress progress;
  progress.addListener(&cancel);
  Simulation sim;
  Properties p = smallRun(64, 3, true, false);
  sim.configure(&p);
  sim.setProgress(&progress);
  sim.compute();
  progress.removeListener(&cancel);
  EXPECT_EQ(sim.status(), Algorithm::Cancelled);
  EXPECT_FALSE(sim.projData());
  EXPECT_TRUE(sim.takeOutput().empty());
}

}  // namespace

namespace {

// Beads larger than a third of the helix's height step merge with their neighbours where the helix turns away
// from the source, and a calibration of the sweep loses their tracks: the simulation says so before rendering.
TEST_F(CalibrationSimulation, BeadsTooLargeForTheHelixAreWarnedAbout) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    char const* configuration;
    double markerRadius;
    bool warns;
  } const cases[] = {
      {"Veterinary 121.8 CCW", 2.0, true},   // 4.5-mm step
      {"Veterinary 121.8 CCW", 1.4, false},
      {"", 2.5, false},                      // the built-in helix: 8-mm step
      {"", 3.0, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.configuration) + " " + std::to_string(c.markerRadius));
    ConeBeamCalibrationSimulationAlgorithm sim;
    Properties p = smallRun(32, 1, false, false);
    p.setParam("phantomConfiguration", std::string(c.configuration));
    p.addSubProperties("Phantom")->setParam("markerRadius", c.markerRadius);
    sim.configure(&p);
    Log::ScopedCapture log;
    sim.compute();
    EXPECT_EQ(sim.status(), Algorithm::Success);
    EXPECT_EQ(log->containsText("is too large for the"), c.warns);
  }
}

// A named phantom configuration is the helix simulated: the "Phantom" block shows that helix's bead count, height
// step, radius and angle step (read-only), an edit of the block as written (the marker radius) keeps the name's
// helix, and clearing the name gives the block's own helix back.
TEST_F(CalibrationSimulation, ThePhantomBlockShowsTheNamedHelix) {
  ConeBeamCalibrationSimulationAlgorithm sim;
  Properties own;
  Properties* helix = own.addSubProperties("Phantom");
  helix->setParam("N", 20);
  helix->setParam("deltaPitchZ", 7.0);
  helix->setParam("radius", 45.0);
  helix->setParam("deltaPitchRad", 0.25);
  sim.configure(&own);
  auto shown = [&sim] {
    Properties p;
    sim.configuration(&p);
    return p;
  };
  auto value = [](Properties const& p, char const* key) {
    double v = -1;
    if (Properties const* b = p.subProperties("Phantom")) b->param(key, v);
    return v;
  };
  Properties named;
  named.setParam("phantomConfiguration", std::string("Veterinary 121.8 CCW"));
  sim.configure(&named);
  Properties p = shown();
  // The "Veterinary 121.8 CCW" helix: 24 beads 4.5 mm apart in height and 15 degrees apart, on a 121.8-mm circle.
  EXPECT_EQ(value(p, "N"), 24);
  EXPECT_DOUBLE_EQ(value(p, "deltaPitchZ"), 4.5);
  EXPECT_DOUBLE_EQ(value(p, "radius"), 60.9);
  EXPECT_NEAR(value(p, "deltaPitchRad"), 15 * std::numbers::pi / 180, 1e-12);
  for (char const* key : {"N", "deltaPitchZ", "radius", "deltaPitchRad"}) {
    std::string readOnly;
    for (auto const& param : p.subProperties("Phantom")->params())
      if (param.name == key)
        for (auto const& a : param.attributes)
          if (a.name == "read-only") readOnly = a.value;
    EXPECT_EQ(readOnly, "true") << key;
  }
  // The panel writes a row's edit with its whole block as shown.
  Properties edit;
  *edit.addSubProperties("Phantom") = *p.subProperties("Phantom");
  edit.subProperties("Phantom")->setParam("markerRadius", 1.4);
  sim.configure(&edit);
  EXPECT_EQ(value(shown(), "N"), 24);
  EXPECT_DOUBLE_EQ(value(shown(), "markerRadius"), 1.4);

  Properties cleared;
  cleared.setParam("phantomConfiguration", std::string());
  sim.configure(&cleared);
  Properties q = shown();
  EXPECT_EQ(value(q, "N"), 20);
  EXPECT_DOUBLE_EQ(value(q, "deltaPitchZ"), 7.0);
  EXPECT_DOUBLE_EQ(value(q, "radius"), 45.0);
  EXPECT_DOUBLE_EQ(value(q, "deltaPitchRad"), 0.25);
  EXPECT_DOUBLE_EQ(value(q, "markerRadius"), 1.4);
}

}  // namespace
