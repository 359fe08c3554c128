// End to end on llvmpipe: a simulated 200-degree sweep of the bead helix (jitter 0.1 mm, photon noise, a seed) is
// calibrated, and both the simulation's recorded ground truth and the calibrated geometry are compared with the
// C-arm trajectory written out in closed form.
// The sweep has 512 x 512 frames over the 400-mm detector instead of the 1024 x 1024 of a real run to keep the
// test short; bench/CalibrationSimulationBench.cpp renders the full size. The full size gives the same picture
// (docs/calibration.md): the limits below come from the phantom, not from the pixel size.
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <numbers>

#include "Core/Filesystem.h"
#include "Core/PropertiesIO.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "GL/GlImage.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/MemImage.h"
#include "Lib/PointCloud.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "support/ShaderRepositoryTest.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

constexpr int kSize = 512;
constexpr int kFrames = 36;
constexpr double kPixel = 400.0 / kSize;
constexpr double kSdd = 1200, kSpd = 700, kRange = 200;
constexpr double kDeg = std::numbers::pi / 180;

struct Camera {
  Eigen::Vector3d source, detectorCentre, direction;
};

// Source, centre of the image on the detector plane and viewing direction (optical axis) of K [R | t].
Camera camera(Eigen::Matrix3d const& K, Eigen::Matrix3d const& R, Eigen::Vector3d const& t) {
  Camera c;
  c.source = -R.transpose() * t;
  c.direction = R.row(2).transpose();
  Eigen::Vector3d const ray = R.transpose() * (K.inverse() * Eigen::Vector3d((kSize - 1) * 0.5, (kSize - 1) * 0.5, 1));
  c.detectorCentre = c.source + ray * K(0, 0) * kPixel;
  return c;
}

double degreesBetween(Eigen::Vector3d const& a, Eigen::Vector3d const& b) {
  return std::acos(std::clamp(a.normalized().dot(b.normalized()), -1.0, 1.0)) / kDeg;
}

// The simulated C-arm written out from its parameters: frame j at theta = 200 j / 35 degrees, the source at
// iso + SPD (sin theta, cos theta, 0) looking at the iso-centre (the centre of the helix's bounding box), the
// detector SDD away with its columns along (-cos theta, sin theta, 0) and its rows down world z; pixel (i, k)
// is centred at (i, k) with the central ray through ((W - 1) / 2, (H - 1) / 2).
struct Trajectory {
  Eigen::Vector3d iso;
  static Eigen::Vector3d radial(int j) {
    double const a = kRange * j / (kFrames - 1) * kDeg;
    return {std::sin(a), std::cos(a), 0};
  }
  Eigen::Vector3d source(int j) const { return iso + kSpd * radial(j); }
  Eigen::Vector3d detectorCentre(int j) const { return iso - (kSdd - kSpd) * radial(j); }
  Eigen::Vector2d pixel(int j, Eigen::Vector3d const& X) const {
    Eigen::Vector3d const r = radial(j);
    Eigen::Vector3d const d = X - source(j), columns(-r.y(), r.x(), 0), rows(0, 0, -1);
    double const depth = -d.dot(r);
    return Eigen::Vector2d::Constant((kSize - 1) * 0.5) + kSdd / kPixel / depth * Eigen::Vector2d(d.dot(columns), d.dot(rows));
  }
};

class SimulatedCalibration : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    Tessarin::Test::ShaderRepositoryTest::SetUpTestSuite();
    if (!Tessarin::Test::glContext()) return;
    s_simulation = new ConeBeamCalibrationSimulationAlgorithm;
    Properties p;
    s_simulation->configuration(&p);
    p.setParam("seed", 2026ull);
    p.setParam("phantomNoiseStd", 0.1);
    Properties* q = p.subProperties("Projections");
    q->setParam("width", kSize);
    q->setParam("height", kSize);
    q->setParam("numberOfFrames", kFrames);
    q->setParam("addPoissonNoise", true);
    q = p.subProperties("Geometry");
    q->setParam("sourceDetDistance", kSdd);
    q->setParam("sourcePatDistance", kSpd);
    q->setParam("angleRange", kRange);
    q->setParam("detSizeX", 400.0);
    q->setParam("detSizeY", 400.0);
    q = p.subProperties("Distortion");
    q->setParam("addCameraDistortion", false);
    q->setParam("addElecMagDistortion", false);
    s_simulation->configure(&p);
    Log::ScopedCapture quiet;
    s_simulation->compute();
    s_folder = Filesystem::createTemporaryDirectory("simulated-calibration");
  }
  static void TearDownTestSuite() {
    s_plain.reset();
    delete s_simulation;
    s_simulation = nullptr;
    if (!s_folder.empty()) Filesystem::removeAll(s_folder);
    Tessarin::Test::ShaderRepositoryTest::TearDownTestSuite();
  }

  // The helix as generated, without the jitter: the phantom file of a calibration.
  static std::vector<Eigen::Vector3d> const& helix() { return s_simulation->inputPointClouds().front()->points(); }

  static Trajectory trajectory() {
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e9), hi = -lo;
    for (auto const& b : helix()) {
      lo = lo.cwiseMin(b);
      hi = hi.cwiseMax(b);
    }
    return {(lo + hi) / 2};
  }

  // A calibration of the simulated projections with `beads` as its phantom file.
  std::unique_ptr<ConeBeamCalibration> calibrate(Properties keys, std::string const& name,
                                                 std::vector<Eigen::Vector3d> const& beads) {
    EXPECT_EQ(s_simulation->status(), Algorithm::Success);
    std::string const folder = Filesystem::joinPath(s_folder, name);
    Filesystem::createDirectories(folder);
    std::string const phantomFile = Filesystem::joinPath(folder, "helix.txt");
    {
      Log::ScopedCapture quiet;
      ConeBeamCalibration writer(nullptr);
      Properties where;
      where.setParam("outputFolder", folder);
      writer.configure(&where);
      writer.setPhantomPoints(beads, false);
      EXPECT_TRUE(writer.savePhantom(phantomFile));
    }
    auto c = std::make_unique<ConeBeamCalibration>(s_simulation->projData());
    keys.setParam("pixelSize", kPixel);
    keys.setParam("phantomFile", phantomFile);
    keys.setParam("outputFolder", folder);
    // Free bead positions leave the principal point unobservable on a circular sweep (docs/calibration.md).
    keys.setParam("optimizePoints", false);
    // Beads on the helix's rim move about 11 px between frames of this sweep.
    keys.setParam("pointExtractionMatchingThreshold", 25);
    c->configure(&keys);
    Log::ScopedCapture quiet;
    c->compute();
    return c;
  }

  // The calibration with the generated helix as its phantom file, made once for the tests that read it.
  ConeBeamCalibration const& plain() {
    if (!s_plain) s_plain = calibrate(Properties(), "plain", helix());
    return *s_plain;
  }

  static inline ConeBeamCalibrationSimulationAlgorithm* s_simulation = nullptr;
  static inline std::unique_ptr<ConeBeamCalibration> s_plain;
  static inline std::string s_folder;
};

// Sum of squared pixel distances between the tracked beads and the projections of `beads` through P_j.
template <typename Projection>
double squaredResiduals(ConeBeamCalibration const& c, std::vector<Eigen::Vector3d> const& beads, Projection project) {
  std::vector<std::vector<PointInfo>> points;
  c.imagePoints(points);
  double sum = 0;
  for (int j = 0; j < kFrames; ++j)
    for (auto const& p : points[static_cast<std::size_t>(j)])
      sum += (project(j, beads[static_cast<std::size_t>(p.trackId)]) - Eigen::Vector2d(p.x, p.y)).squaredNorm();
  return sum;
}

TEST_F(SimulatedCalibration, GroundTruthAndBeadsFollowTheTrajectory) {
  ASSERT_EQ(s_simulation->status(), Algorithm::Success);
  Trajectory const closed = trajectory();
  SharedImageSet const& projections = *s_simulation->projDataNoDistortion();
  ConeBeamGeometry const& g = ConeBeamMetadata::get(projections)->geometry();
  auto const& markers = s_simulation->markerPositions();
  auto const& recorded = s_simulation->markerProjectionNoDistortion();
  ASSERT_EQ(static_cast<int>(recorded.size()), kFrames);
  for (int j = 0; j < kFrames; ++j) {
    ProjectiveGeometry::Matrix34d P;
    ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(j, kFrames), kSize, kSize, P);
    Eigen::Matrix3d K, R;
    Eigen::Vector3d t;
    ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true);
    Camera const truth = camera(K, R, t);
    EXPECT_LT((truth.source - closed.source(j)).norm(), 1e-6) << j;
    EXPECT_LT((truth.detectorCentre - closed.detectorCentre(j)).norm(), 1e-6) << j;
    EXPECT_LT(degreesBetween(truth.direction, -Trajectory::radial(j)), 1e-5) << j;
    for (std::size_t m = 0; m < markers.size(); ++m) {
      Eigen::Vector2d const pixel = recorded[j][m] / kPixel + Eigen::Vector2d::Constant((kSize - 1) * 0.5);
      EXPECT_LT((pixel - closed.pixel(j, markers[m])).norm(), 1e-6) << j << " " << m;
    }
  }

  // The beads the calibration finds are centred on the pinhole projections of the rendered beads: no half-pixel,
  // flip or detector shift between the projector and the calibration.
  ConeBeamCalibration const& c = plain();
  ASSERT_EQ(c.status(), Algorithm::Success);
  std::vector<std::vector<PointInfo>> points;
  c.imagePoints(points);
  Eigen::Vector2d mean = Eigen::Vector2d::Zero();
  int count = 0;
  for (int j = 0; j < kFrames; ++j)
    for (auto const& p : points[static_cast<std::size_t>(j)]) {
      Eigen::Vector2d const d = Eigen::Vector2d(p.x, p.y) - closed.pixel(j, markers[static_cast<std::size_t>(p.trackId)]);
      EXPECT_LT(d.norm(), 0.3) << j << " " << p.trackId;
      mean += d;
      ++count;
    }
  EXPECT_GE(count, kFrames * 24 - 2);
  mean /= count;
  EXPECT_LT(mean.cwiseAbs().maxCoeff(), 0.02) << mean.transpose();
}

// The initial estimate is the helix as generated (no jitter) through the sweep as written out: the rendered beads
// (the jittered ones) miss it by a fraction of a pixel.
TEST_F(SimulatedCalibration, InitialEstimateIsTheDesignedHelixThroughTheNominalSweep) {
  ASSERT_EQ(s_simulation->status(), Algorithm::Success);
  Trajectory const closed = trajectory();
  auto const& initial = s_simulation->markerInitialEstimationProjection();
  auto const& recorded = s_simulation->markerProjectionNoDistortion();
  ASSERT_EQ(static_cast<int>(initial.size()), kFrames);
  double moved = 0;
  for (int j = 0; j < kFrames; ++j) {
    ASSERT_EQ(initial[j].size(), helix().size()) << j;
    for (std::size_t m = 0; m < helix().size(); ++m) {
      Eigen::Vector2d const pixel = initial[j][m] / kPixel + Eigen::Vector2d::Constant((kSize - 1) * 0.5);
      EXPECT_LT((pixel - closed.pixel(j, helix()[m])).norm(), 1e-6) << j << " " << m;
      moved = std::max(moved, (initial[j][m] - recorded[j][m]).norm() / kPixel);
    }
  }
  EXPECT_GT(moved, 0.01) << "the jitter shows";
  EXPECT_LT(moved, 1.0);
}

// The phantom file is the helix as generated, which the rendered beads miss by the 0.1-mm jitter. That error alone
// lets the principal point slide (with every frame's optical axis and distance): the calibration fits the phantom
// file better than the true geometry does, so no least-squares calibration can hold its sources within 1 mm or its optical
// axes within 0.1 degrees here. What the beads pin down stays: detector centres and central rays.
TEST_F(SimulatedCalibration, GeometryOfTheSweepIsRecovered) {
  ConeBeamCalibration const& c = plain();
  ASSERT_EQ(c.status(), Algorithm::Success);
  EXPECT_LE(c.meanReprojectionError(), 0.3);
  Trajectory const closed = trajectory();
  for (int j = 0; j < kFrames; ++j) {
    Camera const found = camera(c.intrinsics(), c.rotations()[j], c.translations()[j]);
    EXPECT_LT((found.detectorCentre - closed.detectorCentre(j)).norm(), 2.0) << j;
    EXPECT_LT(degreesBetween(found.detectorCentre - found.source, -Trajectory::radial(j)), 0.1) << j;
  }
  auto const calibrated = [&](int j, Eigen::Vector3d const& X) {
    return (c.intrinsics() * (c.rotations()[j] * X + c.translations()[j])).hnormalized().eval();
  };
  auto const truth = [&](int j, Eigen::Vector3d const& X) { return closed.pixel(j, X); };
  EXPECT_LT(squaredResiduals(c, helix(), calibrated), squaredResiduals(c, helix(), truth));
}

// With the beads where they were rendered (a phantom measured exactly) the whole geometry comes back.
TEST_F(SimulatedCalibration, SourcesAndViewingDirections) {
  Properties fit;
  fit.setParam("fitDeviceParameters", true);
  // The poses stay in the world frame, where the trajectory is written out.
  fit.setParam("alignMatricesToDeviceParameters", false);
  auto c = calibrate(fit, "sources", s_simulation->markerPositions());
  ASSERT_EQ(c->status(), Algorithm::Success);
  EXPECT_LE(c->meanReprojectionError(), 0.3);
  Trajectory const closed = trajectory();
  for (int j = 0; j < kFrames; ++j) {
    Camera const found = camera(c->intrinsics(), c->rotations()[j], c->translations()[j]);
    EXPECT_LT((found.source - closed.source(j)).norm(), 1.0) << j;
    EXPECT_LT((found.detectorCentre - closed.detectorCentre(j)).norm(), 2.0) << j;
    EXPECT_LT(degreesBetween(found.direction, -Trajectory::radial(j)), 0.1) << j;
  }
  Vision::DeviceParameters const& d = c->deviceParameters();
  EXPECT_NEAR(d.sourceDetDistance, kSdd, 2);
  EXPECT_NEAR(d.sourcePatDistance, kSpd, 2);
  EXPECT_NEAR(std::abs(d.angleRange), kRange, 0.1);
  EXPECT_NEAR(d.detOffsetX, 0, 0.5);
}

TEST_F(SimulatedCalibration, DeviceModelOfTheSweep) {
  Properties fit;
  fit.setParam("fitDeviceParameters", true);
  auto c = calibrate(fit, "fit", helix());
  ASSERT_EQ(c->status(), Algorithm::Success);
  Vision::DeviceParameters const& d = c->deviceParameters();
  EXPECT_NEAR(d.sourceDetDistance, kSdd, 2);
  EXPECT_NEAR(d.sourcePatDistance, kSpd, 2);
  EXPECT_NEAR(std::abs(d.angleRange), kRange, 0.1);
  // The fit is what the device file holds; without a fit there is no such file (it held zeros before).
  auto saved = PropertiesIO::load(Filesystem::joinPath(Filesystem::joinPath(s_folder, "fit"), "deviceParameters.xml"));
  ASSERT_TRUE(saved);
  ASSERT_NE(saved->subProperties("Geometry"), nullptr);
  EXPECT_NEAR(saved->subProperties("Geometry")->get<double>("sourceDetDistance"), kSdd, 2);
  EXPECT_NEAR(saved->subProperties("Geometry")->get<double>("sourcePatDistance"), kSpd, 2);
  ASSERT_EQ(plain().status(), Algorithm::Success);
  EXPECT_TRUE(Filesystem::isFile(Filesystem::joinPath(Filesystem::joinPath(s_folder, "plain"), "P.txt")));
  EXPECT_FALSE(Filesystem::exists(Filesystem::joinPath(Filesystem::joinPath(s_folder, "plain"), "deviceParameters.xml")));

  Properties replace;
  replace.setParam("optimizeDeviceParameters", true);
  auto m = calibrate(replace, "optimize", helix());
  ASSERT_EQ(m->status(), Algorithm::Success);
  // The model's matrices replaced the calibration's and still reproject the beads.
  EXPECT_LE(m->errorHistory().back(), 0.5);
}

// Frames held only on the GPU (a simulation without photon noise) are read on the calling thread: the extraction's
// worker threads have no OpenGL context and used to find nothing in their frames.
TEST_F(SimulatedCalibration, FramesOnlyOnTheGpuAreExtracted) {
  ASSERT_EQ(s_simulation->status(), Algorithm::Success);
  SharedImageSet gpuOnly;
  for (int j = 0; j < 8; ++j) {
    auto frame = std::make_shared<GlImage>(*s_simulation->projData()->mem(j));
    gpuOnly.add(std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(std::move(frame))));
  }
  ConeBeamCalibration c(&gpuOnly);
  int const threads = omp_get_max_threads();
  omp_set_num_threads(4);
  bool ok = false;
  {
    Log::ScopedCapture quiet;
    ok = c.extractPoints(-1);
  }
  omp_set_num_threads(threads);
  ASSERT_TRUE(ok);
  for (int j = 0; j < 8; ++j) {
    std::vector<PointInfo> points;
    c.imagePoints(j, points);
    EXPECT_EQ(points.size(), 24u) << j;
  }
}

}  // namespace
