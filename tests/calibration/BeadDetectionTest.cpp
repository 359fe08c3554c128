// The bead detectors on bead-grid images the test renders from a known lattice, and the detector's edge
// cases on small hand-made frames.
#include "calibration/distortion/GridBasedDistortionCorrectionUtils.h"
#include "support/GlContext.h"

#include "Core/Log.h"
#include "Core/Random.h"
#include "GL/GlImage.h"
#include "Lib/ExplicitMask.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>

namespace Tessarin::CT::GridBasedDistortionCorrectionUtils {
namespace {

using Node = std::pair<int, int>;

/// A float frame of `size` pixels with the pose and a lattice G (lattice to world) of the given pitch and
/// angle; bright beads (1 inside radius - 0.5, a one-pixel linear edge) at every node but the empty ones,
/// on a dark background with Gaussian noise.
struct BeadFrame {
  std::shared_ptr<SharedImage> image;
  Eigen::Matrix3d grid;
  std::set<Node> empty;
  double radiusPx = 4.0;

  Eigen::Vector2d nodePixel(Node n) const {
    Eigen::Vector3d w = grid * Eigen::Vector3d(n.first, n.second, 1.0);
    return image->worldToPixel(Eigen::Vector3d(w.x(), w.y(), 0.0)).head<2>();
  }
  Node nodeOf(Eigen::Vector2d const& world) const {
    Eigen::Vector3d uv = grid.inverse() * Eigen::Vector3d(world.x(), world.y(), 1.0);
    return {int(std::round(uv.x())), int(std::round(uv.y()))};
  }
};

BeadFrame renderBeads(int size, double pitchPx, double degrees, double noise, std::set<Node> empty,
                      Eigen::Matrix4d const& pose, double spacing = 0.5) {
  BeadFrame f;
  f.empty = std::move(empty);
  auto mem = TypedImage<float>::create(Eigen::Vector3i(size, size, 1));
  f.image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
  f.image->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
  f.image->setMatrixToWorld(pose);
  // The lattice in pixel space (pitch, angle, origin off the pixel grid), carried to the world.
  double const a = degrees * std::numbers::pi / 180;
  Eigen::Matrix3d pixelLattice;
  pixelLattice << pitchPx * std::cos(a), -pitchPx * std::sin(a), size / 2.0 + 0.37, pitchPx * std::sin(a),
      pitchPx * std::cos(a), size / 2.0 - 0.21, 0, 0, 1;
  Eigen::Matrix4d const p = f.image->pixelToWorldMatrix();
  Eigen::Matrix3d pw;
  pw << p(0, 0), p(0, 1), p(0, 3), p(1, 0), p(1, 1), p(1, 3), 0, 0, 1;
  f.grid = pw * pixelLattice;
  Eigen::Matrix3d const toLattice = pixelLattice.inverse();
  Random::Generator random(2024);
  auto* px = f.image->typedMem<float>();
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      Eigen::Vector3d uv = toLattice * Eigen::Vector3d(x, y, 1);
      Node n(int(std::round(uv.x())), int(std::round(uv.y())));
      double v = 0.0;
      if (!f.empty.count(n)) {
        Eigen::Vector3d c = pixelLattice * Eigen::Vector3d(n.first, n.second, 1);
        double d = std::hypot(x - c.x(), y - c.y());
        v = std::clamp(f.radiusPx + 0.5 - d, 0.0, 1.0);
      }
      px->at(x, y) = float(v + random.getNormal(0.0, noise));
    }
  return f;
}

Eigen::Matrix4d mirroredPose() {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 0) = -1;
  m.col(3).head<3>() << 3.0, -2.0, 0.0;
  return m;
}

struct PoseCase {
  char const* name;
  Eigen::Matrix4d pose;
};

class RenderedGrid : public ::testing::TestWithParam<PoseCase> {};
INSTANTIATE_TEST_SUITE_P(Poses, RenderedGrid,
                         ::testing::Values(PoseCase{"identity", Eigen::Matrix4d::Identity()},
                                           PoseCase{"mirrored", mirroredPose()}),
                         [](auto const& info) { return std::string(info.param.name); });

std::set<Node> const kEmpty = {{0, 0}, {1, 2}, {-3, 1}, {4, -4}, {-2, -5}};

/// Checks one bead per filled node well inside the frame, at its node, and none at the empty nodes:
/// every such node has a bead within `boundPx` (when set), and at least the share `minFound` of them
/// within `centreTolPx`, all with radii within `radiusTolPx`.
void expectBeadsAtNodes(BeadFrame const& f, std::vector<BeadDetection> const& beads, double centreTolPx,
                        double radiusTolPx, double minFound, double boundPx = 0.0) {
  double const s = pixelSize(f.image->pixelToWorldMatrix());
  int const size = f.image->descriptor().width();
  std::map<Node, BeadDetection> found;
  for (BeadDetection const& b : beads) {
    Node n = f.nodeOf(b.center);
    EXPECT_FALSE(f.empty.count(n)) << "a bead at the empty node " << n.first << ", " << n.second;
    EXPECT_FALSE(found.count(n)) << "two beads at node " << n.first << ", " << n.second;
    found[n] = b;
  }
  int expected = 0, good = 0;
  for (int u = -15; u <= 15; ++u)
    for (int v = -15; v <= 15; ++v) {
      Node n(u, v);
      Eigen::Vector2d c = f.nodePixel(n);
      double margin = f.radiusPx + 1.5;
      if (f.empty.count(n) || c.minCoeff() < margin || c.maxCoeff() > size - 1 - margin) continue;
      ++expected;
      auto it = found.find(n);
      if (it == found.end()) continue;
      Eigen::Vector2d got = f.image->worldToPixel(Eigen::Vector3d(it->second.center.x(), it->second.center.y(), 0)).head<2>();
      bool ok = (got - c).norm() <= centreTolPx && std::abs(it->second.radius / s - f.radiusPx) <= radiusTolPx;
      if (boundPx > 0) {
        EXPECT_LE((got - c).norm(), boundPx) << "node " << u << ", " << v;
        EXPECT_NEAR(it->second.radius / s, f.radiusPx, radiusTolPx) << "node " << u << ", " << v;
      }
      good += ok;
    }
  ASSERT_GT(expected, 300);
  EXPECT_GE(good, minFound * expected) << good << " of " << expected;
}

TEST_P(RenderedGrid, MorphologicalDetectorFindsEveryFilledNode) {
  BeadFrame f = renderBeads(512, 24, 7, 0.02, kEmpty, GetParam().pose);
  auto beads = morphologicalOpeningDetectPoints(*f.image, 0.25, f.grid);
  ASSERT_TRUE(beads);
  // The centre is the centroid of the binarised blob: a digitised disc of radius 4.4 px is off its true
  // centre by up to about 0.2 px depending on the sub-pixel position, a little more after the opening.
  expectBeadsAtNodes(f, *beads, 0.2, 1.0, 0.98, 0.25);
  for (BeadDetection const& b : *beads) {
    EXPECT_FALSE(b.valid);
    EXPECT_FALSE(b.latticeCoordinates);
    EXPECT_EQ(b.score, b.radius);
  }
  // The frame keeps its values on the beads only, and carries the near-node mask.
  auto const* mask = dynamic_cast<ExplicitMask const*>(f.image->mask().get());
  ASSERT_NE(mask, nullptr);
  Eigen::Vector2d between = 0.5 * (f.nodePixel({2, 3}) + f.nodePixel({3, 4}));
  int bx = int(std::round(between.x())), by = int(std::round(between.y()));
  EXPECT_EQ(mask->maskImageTyped()->at(bx, by), 0);
  EXPECT_EQ(f.image->mem()->valueAt(bx, by), 0.0);
  Eigen::Vector2d node = f.nodePixel({2, 3});
  int nx = int(std::round(node.x())), ny = int(std::round(node.y()));
  EXPECT_EQ(mask->maskImageTyped()->at(nx, ny), 1);
  EXPECT_GT(f.image->mem()->valueAt(nx, ny), 0.5);
}

TEST_P(RenderedGrid, HoughFindsAlmostAllBeadsToAPixel) {
  BeadFrame f = renderBeads(512, 24, 7, 0.02, kEmpty, GetParam().pose);
  std::vector<BeadDetection> beads = houghDetectPoints(*f.image, Eigen::Vector2i(2, 15), 0.2f, 0.8f, 5);
  expectBeadsAtNodes(f, beads, 1.0, 1.0, 0.95);
  for (BeadDetection const& b : beads) {
    EXPECT_DOUBLE_EQ(b.score, double(0.8f));
    Eigen::Vector3d p = f.image->worldToPixel(Eigen::Vector3d(b.center.x(), b.center.y(), 0));
    EXPECT_NEAR(p.x(), std::round(p.x()), 1e-9) << "centres are whole pixels";
  }
}

// The same detection with the frame on the GPU: the formulas run there and give the same beads.
class RenderedGridGpu : public Tessarin::Test::GlTest {};

TEST_F(RenderedGridGpu, MorphologicalDetectorAgreesWithTheCpu) {
  TESSARIN_REQUIRE_GL();
  BeadFrame cpu = renderBeads(256, 24, 7, 0.02, kEmpty, Eigen::Matrix4d::Identity());
  BeadFrame gpu = renderBeads(256, 24, 7, 0.02, kEmpty, Eigen::Matrix4d::Identity());
  gpu.image->gl();
  auto a = morphologicalOpeningDetectPoints(*cpu.image, 0.25, cpu.grid);
  auto b = morphologicalOpeningDetectPoints(*gpu.image, 0.25, gpu.grid);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gpu.image->isMemCurrent()) << "the GPU did not take the formulas";
  ASSERT_EQ(a->size(), b->size());
  ASSERT_GT(a->size(), 60u);
  for (std::size_t i = 0; i < a->size(); ++i) {
    EXPECT_LT(((*a)[i].center - (*b)[i].center).norm(), 1e-4) << i;
    EXPECT_NEAR((*a)[i].radius, (*b)[i].radius, 1e-4) << i;
  }
}

// --- small frames ---------------------------------------------------------------------------------

/// A 64 x 64 float frame, spacing 1, identity pose (world = pixel - 31.5), lattice of pitch 16 with nodes
/// at the pixels 8, 24, 40, 56.
struct SmallFrame {
  std::shared_ptr<SharedImage> image;
  Eigen::Matrix3d grid;
  explicit SmallFrame(float background = 0.f, int pitch = 16) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(64, 64, 1));
    mem->fill(background);
    image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
    grid << pitch, 0, pitch / 2.0 - 31.5, 0, pitch, pitch / 2.0 - 31.5, 0, 0, 1;
  }
  void disc(double cx, double cy, double r, float value) {
    auto* m = image->typedMem<float>();
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        if (std::hypot(x - cx, y - cy) <= r) m->at(x, y) = value;
  }
  Eigen::Vector2d pixelOf(BeadDetection const& b) const {
    return image->worldToPixel(Eigen::Vector3d(b.center.x(), b.center.y(), 0)).head<2>();
  }
};

TEST(MorphologicalDetector, BlackFrameFailsAndKeepsItsMaskAndPixels) {
  Log::ScopedCapture capture;
  SmallFrame f;
  auto previous = std::make_shared<ExplicitMask>(Eigen::Vector3i(64, 64, 1), std::uint8_t(7));
  f.image->setMask(previous);
  EXPECT_FALSE(morphologicalOpeningDetectPoints(*f.image, 0.25, f.grid));
  EXPECT_TRUE(capture->contains(4, "", "Failed to compute threshold"));
  EXPECT_EQ(f.image->mask(), previous);
  EXPECT_EQ(f.image->mem()->valueAt(8, 8), 0.0);
}

TEST(MorphologicalDetector, SingularGridIsRefusedWithTheMaskKept) {
  Log::ScopedCapture capture;
  SmallFrame f;
  f.disc(8, 8, 4, 100.f);
  EXPECT_FALSE(morphologicalOpeningDetectPoints(*f.image, 0.25, Eigen::Matrix3d::Zero()));
  EXPECT_EQ(f.image->mask(), nullptr);
  EXPECT_EQ(f.image->mem()->valueAt(8, 8), 100.0);
}

TEST(MorphologicalDetector, BackgroundThresholdIsTheNinetyPercentBin) {
  // The image maximum is 128, so bins are 1 wide. Ten background pixels count (the rest is negative,
  // outside the histogram's range): 9 in bin 0 and 1 in bin 1 put the threshold at 1.5 (the running
  // count 9 does not exceed 90% of 10), all 10 in bin 0 at 0.5. A faint bead of 2 passes only 2 t = 1.
  struct Case {
    char const* what;
    float tenth;
    std::size_t beads;
  };
  for (Case c : {Case{"9 + 1", 1.5f, 1}, Case{"10 + 0", 0.5f, 2}}) {
    SmallFrame f(-1.f);
    f.disc(8, 8, 4, 128.f);
    f.disc(24, 24, 4, 2.f);
    auto* m = f.image->typedMem<float>();
    for (int k = 0; k < 9; ++k) m->at(16, 2 + k) = 0.5f;
    m->at(16, 12) = c.tenth;
    auto beads = morphologicalOpeningDetectPoints(*f.image, 0.3, f.grid);
    ASSERT_TRUE(beads) << c.what;
    EXPECT_EQ(beads->size(), c.beads) << c.what;
  }
}

TEST(MorphologicalDetector, NothingAboveTheThresholdIsAnEmptySuccess) {
  SmallFrame f;
  for (int x = 0; x < 64; ++x) f.image->typedMem<float>()->at(x, 0) = 1.f;  // between the nodes only
  auto beads = morphologicalOpeningDetectPoints(*f.image, 0.25, f.grid);
  ASSERT_TRUE(beads);
  EXPECT_TRUE(beads->empty());
}

TEST(MorphologicalDetector, LargerBlobWinsItsNodeAndTheLowerLabelATie) {
  // Two blobs near node (0, 0) at pixel (16, 16) of a pitch-32 lattice: 6 px left and right of it.
  struct Case {
    char const* what;
    double leftRadius, rightRadius, winnerX;
  };
  for (Case c : {Case{"right larger", 3, 4, 22}, Case{"left larger", 4, 3, 10}, Case{"tie", 3, 3, 10}}) {
    SmallFrame f(0.f, 32);
    f.disc(10, 16, c.leftRadius, 50.f);
    f.disc(22, 16, c.rightRadius, 50.f);
    f.image->typedMem<float>()->at(0, 0) = 0.1f;  // some background above 0 for the histogram
    auto beads = morphologicalOpeningDetectPoints(*f.image, 0.45, f.grid);
    ASSERT_TRUE(beads) << c.what;
    ASSERT_EQ(beads->size(), 1u) << c.what;
    EXPECT_NEAR(f.pixelOf(beads->front()).x(), c.winnerX, 1e-9) << c.what;
  }
}

TEST(MorphologicalDetector, NearNodeMaskIsStrict) {
  // Node (0, 0) at pixel (8, 8); 0.25 lattice units are 4 pixels.
  SmallFrame f;
  f.disc(8, 8, 3, 10.f);
  f.image->typedMem<float>()->at(0, 20) = 0.1f;
  ASSERT_TRUE(morphologicalOpeningDetectPoints(*f.image, 0.25, f.grid));
  auto const* mask = dynamic_cast<ExplicitMask const*>(f.image->mask().get());
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->maskImageTyped()->at(11, 8), 1);
  EXPECT_EQ(mask->maskImageTyped()->at(12, 8), 0) << "offset equal to the distance is outside";
  EXPECT_EQ(mask->maskImageTyped()->at(8, 4), 0);
}

TEST(HoughDetector, HalfMillimetreSpacingHalvesTheRadii) {
  SmallFrame f;
  f.image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  f.disc(20, 20, 6, 1.f);
  f.disc(44, 40, 6, 1.f);
  std::vector<BeadDetection> beads = houghDetectPoints(*f.image, Eigen::Vector2i(3, 10), 0.2f, 0.8f, 5);
  ASSERT_EQ(beads.size(), 2u);
  for (BeadDetection const& b : beads) {
    Eigen::Vector2d p = f.pixelOf(b);
    double r = std::min((p - Eigen::Vector2d(20, 20)).norm(), (p - Eigen::Vector2d(44, 40)).norm());
    EXPECT_LE(r, 1.0);
    EXPECT_NEAR(b.radius, 0.5 * 6, 0.5 + 1e-9);
    EXPECT_DOUBLE_EQ(b.radius / 0.5, std::round(b.radius / 0.5)) << "whole-pixel radii, halved";
  }
}

}  // namespace
}  // namespace Tessarin::CT::GridBasedDistortionCorrectionUtils
