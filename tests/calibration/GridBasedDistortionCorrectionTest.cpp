// The grid-based distortion correction end to end on a rendered bead-grid shot with a known barrel
// distortion (the corrected beads must sit on a regular lattice of the rendered pitch and angle), and its
// bookkeeping steps (lattice assignment, hole filling, the displacement grid) on hand-set beads.
#include "calibration/distortion/GridBasedDistortionCorrection.h"
#include "calibration/FlatFrames.h"
#include "simulation/ConeBeamSimulation.h"
#include "support/GlContext.h"
#include "support/ShaderRepositoryTest.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/WorkCounts.h"
#include "Lib/DataList.h"
#include "Lib/GlDenseDeformation.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Tessarin::CT {
namespace {

using BeadDetection = GridBasedDistortionCorrection::BeadDetection;

constexpr double kBackground = 1000.0;

struct GridShot {
  double pitch = 24.0;  // mm
  double degrees = 7.0;
  Eigen::Vector2d origin{1.3, -0.7};
  double beadRadius = 2.0;
  double barrel = 2.5e-6;  // displacement k |p|^2 p, mm
  Eigen::Vector2d fovCentre{5.0, -4.0};
  double fovRadius = 120.0;
  double spacingY = 0.5;  // mm per pixel row (x is 0.5 mm); rows grow to keep the field covered
  bool uniform = false;   // the field without beads

  Eigen::Vector2d ideal(int c, int r) const {
    double const a = degrees * std::numbers::pi / 180;
    return origin + pitch * (c * Eigen::Vector2d(std::cos(a), std::sin(a)) + r * Eigen::Vector2d(-std::sin(a), std::cos(a)));
  }
  Eigen::Vector2d distorted(Eigen::Vector2d const& p) const { return p + barrel * p.squaredNorm() * p; }

  // 520 x 520 pixels of 0.5 mm centred on the world origin: a bright disc field with dark beads.
  std::shared_ptr<SharedImage> render() const {
    int const n = 520, rows = int(std::lround(n * 0.5 / spacingY));
    auto mem = TypedImage<float>::create(Eigen::Vector3i(n, rows, 1));
    auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
    image->setSpacing(Eigen::Vector3d(0.5, spacingY, 1), true);
    std::vector<Eigen::Vector2d> beads;
    for (int c = -8; c <= 8 && !uniform; ++c)
      for (int r = -8; r <= 8; ++r) {
        Eigen::Vector2d const o = distorted(ideal(c, r));
        if ((o - fovCentre).norm() < fovRadius - 4) beads.push_back(o);
      }
    TypedImage<float>& m = *image->typedMem<float>();
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < n; ++x) {
        Eigen::Vector2d const w = image->pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>();
        if ((w - fovCentre).norm() > fovRadius) continue;
        double v = kBackground + 0.05 * w.x();  // a slight gradient, as a real field has
        for (Eigen::Vector2d const& b : beads) {
          double const d = (w - b).norm();
          // A one-pixel linear edge keeps the bead centre measurable to sub-pixel precision.
          double const coverage = std::clamp((beadRadius + 0.25 - d) / 0.5, 0.0, 1.0);
          v -= 600 * coverage;
        }
        m.at(x, y) = float(v);
      }
    image->setDirtyMem();
    return image;
  }
};

// Darkness-weighted centroid of the pixels within `radius` of `guess` (world), or none without dark pixels.
std::optional<Eigen::Vector2d> darkCentroid(SharedImage const& image, Eigen::Vector2d const& guess, double radius) {
  MemImage const& m = *image.mem();
  Eigen::Vector3d const p = image.worldToPixel(Eigen::Vector3d(guess.x(), guess.y(), 0));
  double const r = radius / std::min(image.descriptor().spacing().x(), image.descriptor().spacing().y());
  Eigen::Vector2d sum = Eigen::Vector2d::Zero();
  double weight = 0;
  for (int y = int(p.y() - r); y <= int(p.y() + r); ++y)
    for (int x = int(p.x() - r); x <= int(p.x() + r); ++x) {
      if (x < 0 || y < 0 || x >= m.width() || y >= m.height()) continue;
      Eigen::Vector2d const w = image.pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>();
      double const dark = kBackground + 0.05 * w.x() - m.valueAt(x, y);
      if ((w - guess).norm() > radius || dark < 20) continue;
      sum += dark * w;
      weight += dark;
    }
  if (weight == 0) return std::nullopt;
  return sum / weight;
}

// With the plug-in's shaders: the bead-less cube case simulates its frames with the cone-beam projector.
class GridCorrection : public Tessarin::Test::ShaderRepositoryTest {};

// The shots of the end-to-end cases: both detection roads on a barrel distortion, the closing road on a
// pincushion one, on anisotropic pixels and on a grid without distortion.
struct Road {
  char const* name;
  int mode;
  double barrel;
  double spacingY;
};

void PrintTo(Road const& r, std::ostream* os) { *os << r.name; }

class GridCorrectionRoads : public Tessarin::Test::GlTest, public ::testing::WithParamInterface<Road> {};

TEST_P(GridCorrectionRoads, MovesTheBeadsOfADistortedShotOntoARegularLattice) {
  Road const road = GetParam();
  GridShot shot;
  shot.barrel = road.barrel;
  shot.spacingY = road.spacingY;
  SharedImageSet input(shot.render());
  input.setModality(Data::XRAY);
  Log::ScopedCapture capture;
  GridBasedDistortionCorrection correction(input);
  correction.p_inpaintBeads.setValue(false);  // the beads must stay visible to be measured
  correction.p_beadDetectionMode.setValue(road.mode);
  int changes = 0;
  auto connection = correction.detectionsChanged.connect(nullptr, [&] { ++changes; });
  correction.compute();
  ASSERT_EQ(correction.status(), Algorithm::Success);
  EXPECT_GT(changes, 0);
  ASSERT_NE(correction.preparedProjections(), nullptr);
  if (road.spacingY != 0.5) {
    EXPECT_TRUE(capture->containsText("Spacing is not isotropic, resampling to isotropic spacing"));
  }

  // The fitted lattice map is a similarity of the rendered pitch (the distortion changes it a little) and angle.
  ASSERT_EQ(correction.latticeHomographies().size(), 1u);
  ASSERT_TRUE(correction.latticeHomographies()[0]);
  Eigen::Matrix3d const h = *correction.latticeHomographies()[0];
  Eigen::Vector2d const u = h.block<2, 1>(0, 0);
  EXPECT_NEAR(u.norm(), shot.pitch, 0.05 * shot.pitch);
  double angle = std::fmod(std::atan2(u.y(), u.x()) * 180 / std::numbers::pi - shot.degrees + 360.0, 90.0);
  if (angle > 45) angle -= 90;
  EXPECT_NEAR(angle, 0.0, 0.3);

  // Before: beads sit up to several mm off the ideal lattice. After: on it, to a fraction of a pixel.
  auto const& beads = correction.detections()->at(0);
  ASSERT_GT(beads.size(), 60u);
  double worstBefore = 0, worstAfter = 0;
  std::shared_ptr<SharedImage> const original = shot.render();
  int measured = 0;
  for (BeadDetection const& b : beads) {
    if (!b.latticeCoordinates) continue;
    Eigen::Vector2d const node = b.center;  // moved to the ideal node by the run
    if ((node - shot.fovCentre).norm() > shot.fovRadius - 15) continue;
    auto before = darkCentroid(*original, node, 0.45 * u.norm());
    auto after = darkCentroid(*input.get(0), node, 3.5);
    ASSERT_TRUE(before && after);
    worstBefore = std::max(worstBefore, (*before - node).norm());
    worstAfter = std::max(worstAfter, (*after - node).norm());
    ++measured;
  }
  EXPECT_GT(measured, 40);
  if (road.barrel != 0) { EXPECT_GT(worstBefore, 0.8); }
  EXPECT_LT(worstAfter, 0.15);
  EXPECT_EQ(input.get(0)->deformation(), nullptr);  // baked in, not left attached
}

INSTANTIATE_TEST_SUITE_P(
    Shots, GridCorrectionRoads,
    ::testing::Values(Road{"ClosingBarrel", int(GridBasedDistortionCorrection::MorphologicalClosing), 2.5e-6, 0.5},
                      Road{"HoughBarrel", int(GridBasedDistortionCorrection::HoughTransform), 2.5e-6, 0.5},
                      Road{"ClosingPincushionAnisotropic", int(GridBasedDistortionCorrection::MorphologicalClosing),
                           -2.0e-6, 0.25},
                      Road{"ClosingUndistorted", int(GridBasedDistortionCorrection::MorphologicalClosing), 0.0, 0.5}),
    [](::testing::TestParamInfo<Road> const& info) { return std::string(info.param.name); });

// A field without beads has no grid: the run says so, fails with status 1 and leaves the frame alone.
TEST_F(GridCorrection, AUniformFieldIsRefusedAndLeftAsItWas) {
  GridShot shot;
  shot.uniform = true;
  SharedImageSet input(shot.render());
  std::shared_ptr<SharedImage> const original = shot.render();
  SharedImage const* object = input.get(0);
  GridBasedDistortionCorrection correction(input);
  correction.p_beadDetectionMode.setValue(int(GridBasedDistortionCorrection::HoughTransform));  // the quicker road
  Log::ScopedCapture capture;
  correction.compute();
  EXPECT_EQ(correction.status(), Algorithm::Error);
  EXPECT_TRUE(capture->containsText("Failed to detect grid"));
  EXPECT_EQ(input.get(0), object);
  EXPECT_EQ(input.get(0)->deformation(), nullptr);
  MemImage const* now = input.get(0)->mem();
  MemImage const* was = original->mem();
  for (std::size_t k = 0; k < now->elementCount(); k += 17) ASSERT_EQ(now->elementAsDouble(k), was->elementAsDouble(k)) << k;
}

// On the default closing road a field without beads (flat, or flat with noise) is refused before the grid search,
// which spends seconds per frame on sinograms: status 2, a message naming what is missing, the frames untouched.
// A shot with beads passes the same check (its run is the end-to-end case above).
TEST_F(GridCorrection, AFieldWithoutBeadsIsRefusedBeforeTheGridSearch) {
  struct Case {
    char const* what;
    double noise;
    bool object;  // a dark square of 60 mm with a 4-mm notch cut into it: edges and a narrow dark gap, no beads
  } const cases[] = {{"flat", 0.0, false}, {"noisy", 8.0, false}, {"an object", 0.0, true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    GridShot shot;
    shot.uniform = true;
    std::shared_ptr<SharedImage> frame = shot.render();
    if (c.object) {
      TypedImage<float>& m = *frame->typedMem<float>();
      for (int y = 0; y < m.height(); ++y)
        for (int x = 0; x < m.width(); ++x) {
          Eigen::Vector2d const w = frame->pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>();
          bool const square = std::abs(w.x()) < 30 && std::abs(w.y()) < 30;
          bool const notch = std::abs(w.x()) < 2 && w.y() > 0;
          if (square && !notch && m.at(x, y) != 0.0f) m.at(x, y) -= 400.0f;
        }
      frame->setDirtyMem();
    }
    std::uint32_t state = 12345;
    if (c.noise > 0) {
      TypedImage<float>& m = *frame->typedMem<float>();
      for (std::size_t k = 0; k < m.elementCount(); ++k) {
        state = state * 1664525u + 1013904223u;
        if (m.pointer()[k] != 0.0f) m.pointer()[k] += float(c.noise * (double(state >> 8) / double(1 << 24) - 0.5));
      }
      frame->setDirtyMem();
    }
    SharedImageSet input(frame);
    std::vector<double> before;
    for (std::size_t k = 0; k < input.mem(0)->elementCount(); k += 13) before.push_back(input.mem(0)->elementAsDouble(k));
    GridBasedDistortionCorrection correction(input);
    ASSERT_EQ(correction.p_beadDetectionMode.value(), int(GridBasedDistortionCorrection::MorphologicalClosing));
    Log::ScopedCapture capture;
    correction.compute();
    EXPECT_EQ(correction.status(), Algorithm::UnusableInput);
    EXPECT_TRUE(capture->containsText("No beads on any of the 1 frames"));
    EXPECT_EQ(correction.latticeHomographies().size(), 0u) << "the grid search ran";
    std::vector<double> after;
    for (std::size_t k = 0; k < input.mem(0)->elementCount(); k += 13) after.push_back(input.mem(0)->elementAsDouble(k));
    EXPECT_EQ(after, before);
  }
  // A uniform cube simulated as the window simulates it (the Cone-beam Simulation fitted to the volume, photon
  // counts, and with log attenuations): 24 frames of 64^2, which the preparation scales up 16 times, so the
  // cube's edges are staircases whose teeth the closing turns into many small blobs. None is a bead (the cube is
  // beside each), and the set is refused before the grid search, which took minutes on it.
  for (auto const type : {ConeBeamSimulation::PhotonCount, ConeBeamSimulation::LogAttenuation}) {
    SCOPED_TRACE(type == ConeBeamSimulation::PhotonCount ? "a simulated cube, photon counts"
                                                         : "a simulated cube, attenuations");
    auto mem = TypedImage<float>::create(Eigen::Vector3i(64, 64, 64), 1);
    mem->setSpacing(Eigen::Vector3d::Constant(2.0), true);
    std::fill(mem->pointer(), mem->pointer() + mem->pixelCount(), 0.02f);
    SharedImageSet cube(std::shared_ptr<Image>(std::move(mem)));
    cube.setModalityOverride(Data::CT);
    ConeBeamSimulation sim(*cube.get(0), nullptr);
    sim.fitToVolume();
    sim.p_width = 64;
    sim.p_height = 64;
    sim.p_frames = 24;
    sim.p_projType = type;
    sim.compute();
    ASSERT_EQ(sim.status(), Algorithm::Success);
    OwningDataList out = sim.takeOutput();
    std::unique_ptr<SharedImageSet> frames = out.extractFirstImage();
    ASSERT_TRUE(frames && frames->size() == 24);
    auto sample = [&frames] {
      std::vector<double> v;
      MemImage const& m = *frames->mem(5);
      for (std::size_t k = 0; k < m.elementCount(); k += 7) v.push_back(m.elementAsDouble(k));
      return v;
    };
    std::vector<double> const before = sample();
    GridBasedDistortionCorrection correction(*frames);
    Log::ScopedCapture capture;
    correction.compute();
    EXPECT_EQ(correction.status(), Algorithm::UnusableInput);
    EXPECT_TRUE(capture->containsText("No beads on any of the 24 frames"));
    EXPECT_EQ(correction.latticeHomographies().size(), 0u) << "the grid search ran";
    EXPECT_EQ(sample(), before) << "the frames are left as they were";
  }

  GridShot const withBeads;
  SharedImageSet input(withBeads.render());
  GridBasedDistortionCorrection correction(input);
  ASSERT_FALSE(correction.computeBeadImageMorphologicalClosing(15));
  EXPECT_EQ(correction.refuseWithoutBeads(), Algorithm::Success);
}

TEST_F(GridCorrection, InpaintingRemovesTheBeadsOfTheMask) {
  GridShot const shot;
  SharedImageSet input(shot.render());
  GridBasedDistortionCorrection correction(input);
  EXPECT_EQ(correction.inpaintBeads(), 1);  // no mask yet
  // The rendered beads themselves, on the lattice they were drawn from.
  std::vector<BeadDetection> beads;
  for (int c = -8; c <= 8; ++c)
    for (int r = -8; r <= 8; ++r) {
      BeadDetection b;
      b.center = shot.distorted(shot.ideal(c, r));
      b.radius = shot.beadRadius + 0.25;
      b.score = 1;
      if ((b.center - shot.fovCentre).norm() < shot.fovRadius - 4) beads.push_back(b);
    }
  double const a = shot.degrees * std::numbers::pi / 180;
  Eigen::Matrix3d lattice;
  lattice << shot.pitch * std::cos(a), -shot.pitch * std::sin(a), shot.origin.x(), shot.pitch * std::sin(a),
      shot.pitch * std::cos(a), shot.origin.y(), 0, 0, 1;
  correction.setBeadsCenters({beads});
  correction.setLatticeHomographies({lattice});
  correction.p_maxRelativeDistortion.setValue(0.5);
  correction.updateCorrespondences(false);
  ASSERT_NE(correction.inpaintingMask(), nullptr);
  ASSERT_EQ(correction.inpaintBeads(), 0);
  SharedImage const& out = *input.get(0);
  int dark = 0, inside = 0;
  for (int y = 0; y < 520; ++y)
    for (int x = 0; x < 520; ++x) {
      Eigen::Vector2d const w = out.pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>();
      if ((w - shot.fovCentre).norm() > shot.fovRadius - 20) continue;
      ++inside;
      if (out.mem()->valueAt(x, y) < kBackground - 100) ++dark;
    }
  EXPECT_GT(inside, 100000);
  EXPECT_EQ(dark, 0);
}

// A small flat frame: preparation works, and registrations on it leave centres where they are.
std::unique_ptr<SharedImageSet> flatFrames(int count) { return test::flatFrames(count, kBackground); }

BeadDetection bead(Eigen::Vector2d const& centre, double score = 0.0, double radius = 1.0) {
  BeadDetection b;
  b.center = centre;
  b.score = score;
  b.radius = radius;
  return b;
}

TEST(GridCorrectionSteps, AssignsEachBeadItsNearestNodeAndKeepsTheBestPerNode) {
  struct Case {
    char const* name;
    std::vector<BeadDetection> beads;
    bool erase;
    std::vector<std::pair<Eigen::Vector2d, bool>> expected;  // surviving centres and their "valid" flag
  };
  Case const cases[] = {
      {"exactly the limit is within, just beyond is not",
       {bead({0.25, 0}), bead({5, 3.2500001})},
       false,
       {{{0.25, 0}, true}, {{5, 3.2500001}, false}}},
      {"halves round away from zero", {bead({2.5, -1.5})}, false, {{{2.5, -1.5}, false}}},
      {"the higher score wins a node", {bead({1.1, 1}, 0.6), bead({0.9, 1}, 0.8)}, false, {{{0.9, 1}, true}}},
      {"on equal scores the nearer bead wins", {bead({2.1, 0}), bead({2.05, 0})}, true, {{{2.05, 0}, true}}},
      {"and in either order", {bead({2.05, 0}), bead({2.1, 0})}, true, {{{2.05, 0}, true}}},
      {"a lone bead beyond the limit stays without erasing", {bead({0.4, 0})}, false, {{{0.4, 0}, false}}},
      {"and is erased with erasing", {bead({0.4, 0})}, true, {}},
  };
  auto frames = flatFrames(1);
  GridBasedDistortionCorrection correction(*frames);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    correction.setBeadsCenters({c.beads});
    correction.setLatticeHomographies({Eigen::Matrix3d::Identity()});
    correction.updateCorrespondences(c.erase);
    auto const& out = correction.detections()->at(0);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      EXPECT_EQ(out[k].center, c.expected[k].first);
      EXPECT_EQ(out[k].valid, c.expected[k].second);
      ASSERT_TRUE(out[k].latticeCoordinates);
    }
  }
  correction.setBeadsCenters({{bead({2.5, -1.5})}});
  correction.updateCorrespondences(false);
  EXPECT_EQ(*correction.detections()->at(0)[0].latticeCoordinates, Eigen::Vector2i(3, -2));

  // A lattice map that cannot be inverted gives no lattice positions (and no NaN node), and is dropped.
  Eigen::Matrix3d flat = Eigen::Matrix3d::Identity();
  flat.row(1) = flat.row(0);
  for (Eigen::Matrix3d const& singular : {Eigen::Matrix3d(Eigen::Matrix3d::Zero()), flat}) {
    correction.setBeadsCenters({{bead({2.5, -1.5}), bead({1, 1})}});
    correction.setLatticeHomographies({singular});
    Log::ScopedCapture capture;
    correction.updateCorrespondences(false);
    EXPECT_TRUE(capture->containsText("cannot be inverted"));
    for (auto const& b : correction.detections()->at(0)) EXPECT_FALSE(b.latticeCoordinates);
    EXPECT_FALSE(correction.latticeHomographies()[0]);
  }
}

TEST(GridCorrectionSteps, FillsOnlyHolesInsideTheDetectedBlock) {
  Eigen::Matrix3d h;
  h << 2, 0, 10, 0, 2, 20, 0, 0, 1;
  struct Case {
    char const* name;
    std::vector<Eigen::Vector2i> nodes;
    std::vector<Eigen::Vector2d> added;
  };
  std::vector<Eigen::Vector2i> block, corner;
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y)
      if (x != 2 || y != 2) block.emplace_back(x, y);
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 3; ++y)
      if (x != 0 || y != 0) corner.emplace_back(x, y);
  Case const cases[] = {
      {"a hole in a 5 x 5 block", block, {{14, 24}}},
      {"a missing corner is outside the ranges", corner, {}},
      {"a row pair and a column pair", {{0, 1}, {2, 1}, {1, 0}, {1, 2}}, {{12, 22}}},
      {"a row pair alone", {{0, 1}, {2, 1}}, {}},
  };
  auto frames = flatFrames(1);
  GridBasedDistortionCorrection correction(*frames);
  EXPECT_EQ(correction.addMissingDetections(), 1);  // nothing detected yet
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BeadDetection> beads;
    for (auto const& n : c.nodes) {
      BeadDetection b = bead({10 + 2.0 * n.x(), 20 + 2.0 * n.y()}, 0.0, 1.5);
      b.latticeCoordinates = n;
      beads.push_back(b);
    }
    correction.setBeadsCenters({beads});
    correction.setLatticeHomographies({h});
    ASSERT_EQ(correction.addMissingDetections(), 0);
    auto const& out = correction.detections()->at(0);
    ASSERT_EQ(out.size(), beads.size() + c.added.size());
    for (std::size_t k = 0; k < c.added.size(); ++k) {
      BeadDetection const& added = out[beads.size() + k];
      EXPECT_LT((added.center - c.added[k]).norm(), 1e-9);
      EXPECT_EQ(added.radius, 1.5);
      EXPECT_FALSE(added.latticeCoordinates);
    }
  }
}

TEST(GridCorrectionSteps, DisplacementGridFollowsTheLatticeAndHoldsTheMeasuredOffsets) {
  auto frames = flatFrames(1);
  GridBasedDistortionCorrection correction(*frames);
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  h(0, 0) = h(1, 1) = 2.0;
  // Offsets linear in the position: the smooth model reproduces them, so every measurement is kept.
  auto offset = [](Eigen::Vector2d const& p) { return Eigen::Vector2d(0.01 * p.x() + 0.3, -0.02 * p.y() + 0.2); };
  std::vector<BeadDetection> beads;
  for (int c = -12; c <= 15; ++c)
    for (int r = -10; r <= 10; r += 2) {
      Eigen::Vector2d const ideal = (h * Eigen::Vector3d(c, r, 1)).head<2>();
      BeadDetection b = bead(ideal + offset(ideal));
      b.latticeCoordinates = Eigen::Vector2i(c, r);
      beads.push_back(b);
    }
  correction.setBeadsCenters({beads});
  correction.setLatticeHomographies({h});
  ASSERT_EQ(correction.createDeformation(), 0);
  auto dense = std::dynamic_pointer_cast<GlDenseDeformation>(frames->get(0)->deformation());
  ASSERT_NE(dense, nullptr);
  SharedImage const& field = dense->displacementField();
  EXPECT_EQ(field.descriptor().size(), Eigen::Vector3i(39, 31, 1));  // 27 + 11 made odd, 20 + 11
  // Centred on node (1, 0): the integer halves of 3 and 0.
  EXPECT_TRUE(field.pixelToWorld(Eigen::Vector3d(19, 15, 0)).head<2>().isApprox(Eigen::Vector2d(2, 0)));
  for (Eigen::Vector2d const& p : {Eigen::Vector2d(-24, -20), Eigen::Vector2d(6, 4), Eigen::Vector2d(30, 18),
                                  Eigen::Vector2d(8, -2) /* unmeasured: odd row */}) {
    Eigen::Vector3d const d = dense->displacementAtWorld(Eigen::Vector3d(p.x(), p.y(), 0));
    EXPECT_NEAR(d.x(), offset(p).x(), 1e-4) << p.transpose();
    EXPECT_NEAR(d.y(), offset(p).y(), 1e-4) << p.transpose();
  }
  // A lattice wider than 1000 cells is refused.
  beads.back().latticeCoordinates = Eigen::Vector2i(989, 0);
  correction.setBeadsCenters({beads});
  EXPECT_EQ(correction.createDeformation(), 1);
}

// A frame gets a field only from a lattice map and at least as many measured nodes as the model has terms;
// otherwise it is named and left alone, and the frames that qualify are still corrected.
TEST(GridCorrectionSteps, FramesWithoutAMapOrWithTooFewNodesGetNoFieldAndAreNamed) {
  auto frames = flatFrames(3);
  GridBasedDistortionCorrection correction(*frames);
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  h(0, 0) = h(1, 1) = 2.0;
  auto lattice = [&](int columns, int rows) {
    std::vector<BeadDetection> beads;
    for (int c = 0; c < columns; ++c)
      for (int r = 0; r < rows; ++r) {
        Eigen::Vector2d const ideal = (h * Eigen::Vector3d(c, r, 1)).head<2>();
        BeadDetection b = bead(ideal + Eigen::Vector2d(0.3, -0.2));
        b.latticeCoordinates = Eigen::Vector2i(c, r);
        beads.push_back(b);
      }
    return beads;
  };
  // Frame 0: 5 x 5 nodes; frame 1: 3 x 3 (9 nodes, fewer than the 21 terms); frame 2: no map.
  correction.setBeadsCenters({lattice(5, 5), lattice(3, 3), lattice(5, 5)});
  correction.setLatticeHomographies({h, h, std::nullopt});
  Log::ScopedCapture capture;
  ASSERT_EQ(correction.createDeformation(), 0);
  auto dense = std::dynamic_pointer_cast<GlDenseDeformation>(frames->get(0)->deformation());
  ASSERT_NE(dense, nullptr);
  Eigen::Vector3d const d = dense->displacementAtWorld(Eigen::Vector3d(4, 4, 0));
  EXPECT_NEAR(d.x(), 0.3, 1e-4);
  EXPECT_NEAR(d.y(), -0.2, 1e-4);
  EXPECT_EQ(frames->get(1)->deformation(), nullptr);
  EXPECT_EQ(frames->get(2)->deformation(), nullptr);
  EXPECT_TRUE(capture->containsText("Frame 1 has 9 measured lattice nodes, 21 are needed"));
  EXPECT_TRUE(capture->containsText("Frame 2 has no lattice map"));
}

// A run in which no frame can be corrected has no result: it fails, attaches nothing, and a run with
// "applyDeformation" off does not hand the frames back as corrected either.
TEST(GridCorrectionSteps, NoCorrectedFrameIsAFailure) {
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  h(0, 0) = h(1, 1) = 2.0;
  auto lattice = [&](int columns, int rows, bool assigned) {
    std::vector<BeadDetection> beads;
    for (int c = 0; c < columns; ++c)
      for (int r = 0; r < rows; ++r) {
        BeadDetection b = bead((h * Eigen::Vector3d(c, r, 1)).head<2>() + Eigen::Vector2d(0.3, -0.2));
        if (assigned) b.latticeCoordinates = Eigen::Vector2i(c, r);
        beads.push_back(b);
      }
    return beads;
  };
  using Maps = std::vector<std::optional<Eigen::Matrix3d>>;
  struct Case {
    char const* what;
    GridBasedDistortionCorrection::Detections detections;
    Maps maps;
  };
  Case const cases[] = {
      {"too few nodes on every frame", {lattice(3, 3, true), lattice(4, 4, true)}, {h, h}},
      {"no lattice map", {lattice(5, 5, true), lattice(5, 5, true)}, {std::nullopt, std::nullopt}},
      {"no bead on the lattice", {lattice(5, 5, false), lattice(5, 5, false)}, {h, h}},
      {"no frame in the detections", {}, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = flatFrames(2);
    SharedImage const* before = frames->get(0);
    GridBasedDistortionCorrection correction(*frames);
    correction.p_applyDeformation.setValue(false);
    correction.p_inpaintBeads.setValue(false);
    correction.setBeadsCenters(c.detections);
    correction.setLatticeHomographies(c.maps);
    Log::ScopedCapture capture;
    EXPECT_EQ(correction.createDeformation(), 1);
    EXPECT_TRUE(capture->containsText("could be corrected"));
    correction.compute();
    EXPECT_EQ(correction.status(), Algorithm::Error);
    EXPECT_TRUE(capture->containsText("Failed to create deformation"));
    EXPECT_EQ(frames->get(0), before);
    for (int i = 0; i < frames->size(); ++i) EXPECT_EQ(frames->get(i)->deformation(), nullptr) << i;
  }
}

// One wrong bead among exact ones is an outlier by its absolute residual, also where the field is zero
// (a ratio to the displacement would divide by it).
TEST(GridCorrectionSteps, AnOutlierOnAZeroFieldIsReplacedByTheModel) {
  auto frames = flatFrames(1);
  GridBasedDistortionCorrection correction(*frames);
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  h(0, 0) = h(1, 1) = 2.0;
  std::vector<BeadDetection> beads;
  for (int c = -6; c <= 6; ++c)
    for (int r = -6; r <= 6; ++r) {
      BeadDetection b = bead((h * Eigen::Vector3d(c, r, 1)).head<2>());
      b.latticeCoordinates = Eigen::Vector2i(c, r);
      if (c == 2 && r == 1) b.center += Eigen::Vector2d(2.0, 0);  // the neighbour's blob, one pitch off
      beads.push_back(b);
    }
  correction.setBeadsCenters({beads});
  correction.setLatticeHomographies({h});
  ASSERT_EQ(correction.createDeformation(), 0);
  auto dense = std::dynamic_pointer_cast<GlDenseDeformation>(frames->get(0)->deformation());
  ASSERT_NE(dense, nullptr);
  for (Eigen::Vector2d const& p : {Eigen::Vector2d(4, 2), Eigen::Vector2d(0, 0), Eigen::Vector2d(-8, 6)}) {
    Eigen::Vector3d const d = dense->displacementAtWorld(Eigen::Vector3d(p.x(), p.y(), 0));
    EXPECT_LT(d.head<2>().norm(), 0.1) << p.transpose();
  }
}

// A bead refinement that runs off beyond the bead's radius (to a neighbour or into noise) is not taken.
TEST(GridCorrectionSteps, ARefinementMovingBeyondTheRadiusIsRejected) {
  auto frames = flatFrames(1);
  SharedImage& frame = *frames->get(0);
  // One dark bead of radius 3 mm at (10, 10) on the 64 mm frame.
  auto* m = frame.typedMem<float>();
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      Eigen::Vector2d const w = frame.pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>();
      if ((w - Eigen::Vector2d(10, 10)).norm() <= 3.0) m->at(x, y) = float(kBackground - 600);
    }
  frame.setDirtyMem();
  std::vector<BeadDetection> beads{bead({11, 10.5}, 1.0, 3.0), bead({10, 15}, 1.0, 3.0)};
  GridBasedDistortionCorrection::cleanDetectionsFrame(frame, beads, 1.2, 3.0);
  EXPECT_LT((beads[0].center - Eigen::Vector2d(10, 10)).norm(), 0.5);  // near: refined onto the bead
  EXPECT_EQ(beads[1].center, Eigen::Vector2d(10, 15));                 // 5 mm off: kept where it was
}

TEST(GridCorrectionSteps, ComputeKeepsGivenDetectionsAndCanStopBeforeBaking) {
  auto frames = flatFrames(1);
  GridBasedDistortionCorrection correction(*frames);
  correction.p_applyDeformation.setValue(false);
  correction.p_inpaintBeads.setValue(false);
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  std::vector<BeadDetection> beads;
  for (int c = 0; c < 5; ++c)  // 25 nodes: at least the 21 the field model needs
    for (int r = 0; r < 5; ++r) {
      BeadDetection b = bead({c + 0.1, r});
      b.latticeCoordinates = Eigen::Vector2i(c, r);
      beads.push_back(b);
    }
  correction.setBeadsCenters({beads});
  correction.setLatticeHomographies({h});
  SharedImage const* before = frames->get(0);
  int changes = 0;
  auto connection = correction.detectionsChanged.connect(nullptr, [&] { ++changes; });
  correction.compute();
  EXPECT_EQ(correction.status(), Algorithm::Success);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(frames->get(0), before);
  EXPECT_NE(frames->get(0)->deformation(), nullptr);
  EXPECT_EQ(correction.detections()->at(0)[1].center, beads[1].center);
}

// Beads are inpainted into copies: a run that fails later (here: a lattice too wide for a field) leaves
// the input frames as they were, the same image objects with the same pixels and no field attached.
TEST(GridCorrectionSteps, AFailedRunLeavesTheInputFramesAsTheyWere) {
  auto frames = flatFrames(1);
  SharedImage& frame = *frames->get(0);
  auto* m = frame.typedMem<float>();
  Eigen::Vector2d const dark(8, 8);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if ((frame.pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>() - dark).norm() <= 2.0)
        m->at(x, y) = float(kBackground - 600);
  frame.setDirtyMem();
  auto darkValue = [&] {
    Eigen::Vector3d const p = frames->get(0)->worldToPixel(Eigen::Vector3d(dark.x(), dark.y(), 0));
    return frames->get(0)->mem()->valueAt(int(std::round(p.x())), int(std::round(p.y())));
  };
  double const before = darkValue();
  ASSERT_LT(before, kBackground - 500);
  SharedImage const* object = frames->get(0);

  GridBasedDistortionCorrection correction(*frames);
  correction.p_inpaintBeads.setValue(true);
  Eigen::Matrix3d h;
  h << 8, 0, 8, 0, 8, 8, 0, 0, 1;
  std::vector<BeadDetection> beads;
  for (int c = -3; c <= 3; ++c)
    for (int r = -3; r <= 3; ++r) beads.push_back(bead((h * Eigen::Vector3d(c, r, 1)).head<2>(), 1.0, 2.0));
  correction.setBeadsCenters({beads});
  correction.setLatticeHomographies({h});
  correction.updateCorrespondences(false);  // the inpainting mask
  ASSERT_NE(correction.inpaintingMask(), nullptr);
  GridBasedDistortionCorrection::Detections changed = *correction.detections();
  changed[0].back().latticeCoordinates = Eigen::Vector2i(1200, 0);
  correction.setBeadsCenters(changed);
  Log::ScopedCapture capture;
  correction.compute();
  EXPECT_EQ(correction.status(), Algorithm::Error);
  EXPECT_TRUE(capture->containsText("Failed to create deformation"));
  EXPECT_EQ(frames->get(0), object);
  EXPECT_EQ(frames->get(0)->deformation(), nullptr);
  EXPECT_EQ(darkValue(), before);
}

TEST(GridCorrectionSteps, ParametersActionsAndCompatibility) {
  auto frames = flatFrames(1);
  frames->setModality(Data::XRAY);
  GridBasedDistortionCorrection correction(*frames);
  Properties p;
  correction.configuration(&p);
  EXPECT_EQ(p.get<int>("beadDetectionMode"), 1);
  EXPECT_EQ(p.get<double>("maxRelativeDistortion"), 0.25);
  EXPECT_EQ(correction.p_beadDetectionMode.attribute("values"), "HoughTransform,MorphologicalClosing,None");
  EXPECT_EQ(correction.p_beadDetectionMode.paramType(), 8);
  p.setParam("debugMode", true);
  p.setParam("maxRelativeDistortion", 0.30000000000000004);
  GridBasedDistortionCorrection other(*frames);
  other.configure(&p);
  Properties q;
  other.configuration(&q);
  EXPECT_EQ(p, q);

  ASSERT_EQ(correction.actions().size(), 2u);
  EXPECT_EQ(correction.actions()[0].id, "detectGrid");
  EXPECT_EQ(correction.actions()[0].label, "Detect grid");
  EXPECT_EQ(correction.actions()[1].id, "addMissingDetections");
  EXPECT_EQ(correction.actions()[1].label, "Add missing detections");

  EXPECT_EQ(correction.takeOutput().size(), 0u);  // no debug outputs without debugMode

  DataList one;
  one.add(frames.get());
  Algorithm* made = nullptr;
  EXPECT_TRUE(GridBasedDistortionCorrection::createCompatible(one, &made));
  ASSERT_NE(made, nullptr);
  delete made;
  DataList two = one;
  two.add(frames.get());
  EXPECT_FALSE(GridBasedDistortionCorrection::createCompatible(two, nullptr));
  auto ct = flatFrames(1);
  ct->setModality(Data::CT);
  DataList notXray;
  notXray.add(ct.get());
  EXPECT_FALSE(GridBasedDistortionCorrection::createCompatible(notXray, nullptr));
}

TEST(GridCorrectionSteps, PreparedFramesAreCutToTheDiscAndFilledOutside) {
  auto frames = flatFrames(1);
  SharedImageSet empty;
  GridBasedDistortionCorrection none(empty);
  EXPECT_EQ(none.prepareProjections(), Algorithm::Error);
  EXPECT_EQ(none.preparedProjections(), nullptr);
  none.compute();
  EXPECT_EQ(none.status(), Algorithm::Error);

  GridBasedDistortionCorrection correction(*frames);
  EXPECT_EQ(correction.preparedProjections(), nullptr) << "prepared at creation";
  EXPECT_FALSE(correction.isInsideCropRadius(Eigen::Vector2d(0, 0), 0)) << "no disc before the preparation";
  ASSERT_EQ(correction.prepareProjections(), Algorithm::Success);
  SharedImageSet const* prepared = correction.preparedProjections();
  ASSERT_NE(prepared, nullptr);
  SharedImage const& frame = *prepared->get(0);
  EXPECT_EQ(frame.descriptor().size(), Eigen::Vector3i(1024, 1024, 1));
  // A flat frame has no field mask: the radius is half the 64 mm frame, the disc spans 0.8 of 2.5 r.
  EXPECT_NEAR(frame.descriptor().spacing().x(), 2.5 * 32 / 1024, 1e-12);
  EXPECT_TRUE(correction.isInsideCropRadius(Eigen::Vector2d(31.9, 0), 0));
  EXPECT_FALSE(correction.isInsideCropRadius(Eigen::Vector2d(32.2, 0), 0));
  EXPECT_FALSE(correction.isInsideCropRadius(Eigen::Vector2d(0, 0), 1));
  // Inside the flat disc and in the filled outside the value is the frame's.
  EXPECT_NEAR(frame.mem()->valueAt(512, 512), kBackground, 1e-3);
  EXPECT_NEAR(frame.mem()->valueAt(3, 1020), kBackground, 1e-3);
}

// The working frames are made by compute, not at creation, and a Cancel stops their making after the frame at
// hand: a listener cancels once the preparation has reached its third frame of eight; the run ends Cancelled
// with at most one more frame resampled, no working frames kept and the input frames as they were.
TEST(GridCorrectionSteps, FramesArePreparedByComputeAndACancelStopsThePreparationAtTheNextFrame) {
  constexpr int kFrames = 8, kCancelAt = 2;
  auto frames = flatFrames(kFrames);
  std::vector<SharedImage const*> objects;
  for (int i = 0; i < kFrames; ++i) objects.push_back(frames->get(i));
  std::int64_t const atStart = workCount(Work::Resampling);
  GridBasedDistortionCorrection correction(*frames);
  Properties config;
  correction.configuration(&config);
  correction.configure(&config);
  EXPECT_EQ(workCount(Work::Resampling), atStart) << "resampled at creation or configuration";
  EXPECT_EQ(correction.preparedProjections(), nullptr);

  struct CancelAtStep : Progress::Listener {
    Progress* progress = nullptr;
    void progressChanged(Progress const&, double fraction, std::string const& text) override {
      if (text == "Preparing the frames" && fraction >= double(kCancelAt) / kFrames) progress->cancel();
    }
  } listener;
  Progress progress;
  listener.progress = &progress;
  progress.addListener(&listener);
  correction.setProgress(&progress);
  correction.compute();
  progress.removeListener(&listener);
  EXPECT_EQ(correction.status(), Algorithm::Cancelled);
  std::int64_t const resampled = workCount(Work::Resampling) - atStart;
  EXPECT_GE(resampled, kCancelAt);
  EXPECT_LE(resampled, kCancelAt + 1) << "the cancel was not read once a frame";
  EXPECT_EQ(correction.preparedProjections(), nullptr);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(frames->get(i), objects[std::size_t(i)]) << i;

  // Asked again, the preparation makes every frame.
  progress.resetCancel();
  std::int64_t const again = workCount(Work::Resampling);
  ASSERT_EQ(correction.prepareProjections(), Algorithm::Success);
  EXPECT_EQ(workCount(Work::Resampling) - again, kFrames);
  ASSERT_NE(correction.preparedProjections(), nullptr);
  EXPECT_EQ(correction.preparedProjections()->size(), kFrames);
}

}  // namespace
}  // namespace Tessarin::CT
