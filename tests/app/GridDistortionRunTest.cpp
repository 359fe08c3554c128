// `tessarin run` of the grid-based distortion correction on a native file of one rendered bead-grid shot with
// a barrel distortion: the corrected frame is written, and its beads sit on the ideal lattice.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

constexpr double kBackground = 1000.0, kPitch = 24.0, kDegrees = 7.0, kBarrel = 2.5e-6, kField = 120.0;

Eigen::Vector2d ideal(int c, int r) {
  double const a = kDegrees * std::numbers::pi / 180;
  return kPitch * (c * Eigen::Vector2d(std::cos(a), std::sin(a)) + r * Eigen::Vector2d(-std::sin(a), std::cos(a)));
}
Eigen::Vector2d distorted(Eigen::Vector2d const& p) { return p + kBarrel * p.squaredNorm() * p; }

// 520 x 520 pixels of 0.5 mm: a bright disc field with dark beads of radius 2 mm at the distorted nodes.
std::unique_ptr<SharedImageSet> shot() {
  int const n = 520;
  auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(n, n, 1))));
  image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1), true);
  std::vector<Eigen::Vector2d> beads;
  for (int c = -8; c <= 8; ++c)
    for (int r = -8; r <= 8; ++r)
      if (distorted(ideal(c, r)).norm() < kField - 4) beads.push_back(distorted(ideal(c, r)));
  TypedImage<float>& m = *image->typedMem<float>();
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      Eigen::Vector2d const w = image->pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>();
      if (w.norm() > kField) continue;
      double v = kBackground;
      for (Eigen::Vector2d const& b : beads) v -= 600 * std::clamp((2.25 - (w - b).norm()) / 0.5, 0.0, 1.0);
      m.at(x, y) = float(v);
    }
  image->setDirtyMem();
  auto set = std::make_unique<SharedImageSet>(image);
  set->setModality(Data::XRAY);
  set->setName("grid");
  return set;
}

// Darkness-weighted centroid of the pixels within `radius` of `guess`.
std::optional<Eigen::Vector2d> darkCentroid(SharedImage const& image, Eigen::Vector2d const& guess, double radius) {
  MemImage const& m = *image.mem();
  Eigen::Vector2d sum = Eigen::Vector2d::Zero();
  double weight = 0;
  for (int y = 0; y < m.height(); ++y)
    for (int x = 0; x < m.width(); ++x) {
      Eigen::Vector2d const w = image.pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>();
      double const dark = kBackground - m.valueAt(x, y);
      if ((w - guess).norm() > radius || dark < 20) continue;
      sum += dark * w;
      weight += dark;
    }
  if (weight == 0) return std::nullopt;
  return sum / weight;
}

class GridDistortionRunTest : public TessarinTest::TessarinProcessTest {};

TEST_F(GridDistortionRunTest, WritesTheCorrectedFrames) {
  auto input = shot();
  fs::path const path = m_dir / "grid.tsr";
  ASSERT_TRUE(IO::saveImageSet(*input, path.string()).ok);
  fs::path const cfg = m_dir / "grid.xml";
  std::ofstream(cfg) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"GridBasedDistortionCorrection\">\n"
                        "  <param name=\"inpaintBeads\" value=\"false\" />\n"
                        "  <param name=\"beadDetectionMode\" value=\"0\" />\n</properties>\n";
  auto r = run("run CT.GridBasedDistortionCorrection --input " + path.string() + " --config " + cfg.string() + " --output " +
               (m_dir / "out").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = IO::loadImageSet((m_dir / "out" / "grid.nrrd").string());
  ASSERT_TRUE(out) << r.out;
  ASSERT_EQ(out->get(0)->descriptor().size(), input->get(0)->descriptor().size());
  // The beads of one lattice row: bent by the barrel before (a cubic in the node index), on a straight,
  // evenly spaced row after.
  auto worstOffLine = [&](SharedImage const& image, bool distortedGuess) {
    std::vector<Eigen::Vector2d> centres;
    for (int k = -4; k <= 4; ++k) {
      Eigen::Vector2d const guess = distortedGuess ? distorted(ideal(k, 0)) : ideal(k, 0);
      auto c = darkCentroid(image, guess, distortedGuess ? 3.0 : 0.45 * kPitch);
      if (!c) return std::numeric_limits<double>::infinity();
      centres.push_back(*c);
    }
    // Least squares a + k b, k = -4..4 (the k sum to 0).
    Eigen::Vector2d a = Eigen::Vector2d::Zero(), b = Eigen::Vector2d::Zero();
    double kk = 0;
    for (int k = -4; k <= 4; ++k) {
      a += centres[std::size_t(k + 4)] / 9.0;
      b += k * centres[std::size_t(k + 4)];
      kk += k * k;
    }
    b /= kk;
    double worst = 0;
    for (int k = -4; k <= 4; ++k) worst = std::max(worst, (centres[std::size_t(k + 4)] - (a + k * b)).norm());
    return worst;
  };
  double const before = worstOffLine(*input->get(0), true), after = worstOffLine(*out->get(0), false);
  EXPECT_GT(before, 0.4);  // about 0.58 mm for this barrel
  EXPECT_LT(after, 0.2) << "before " << before;
}

}  // namespace
