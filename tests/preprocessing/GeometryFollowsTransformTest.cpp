// Cropping, downsampling, turning and mirroring frames moves the detector of their cone-beam geometry with the
// pixels: a world point still projects onto the pixel that shows it, for every geometry form (parametric,
// parametric with per-frame detector shifts, stored matrices, per-frame components), and FDK after a crop to
// the central half gives the central volume of FDK on the whole frames.
#include "preprocessing/LoadTransform.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "support/ShaderRepositoryTest.h"
#include "support/FdkReconstruction.h"

#include "Core/Properties.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryUtils.h"
#include "plugin/CTAlgorithmFactory.h"
#include "plugin/Registration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace Tessarin::CT::FollowingGeometry {
namespace {

using Matrix34d = ProjectiveGeometry::Matrix34d;

constexpr int kW = 40, kH = 28, kFrames = 3;

double pixelValue(double x, double y, int k) { return 1000.0 * k + 37.0 * x + y; }

std::unique_ptr<SharedImageSet> frames(Eigen::Vector2d const& pitch) {
  auto set = Utils::makeConeBeamData();
  for (int k = 0; k < kFrames; ++k) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(kW, kH, 1), 1);
    mem->setSpacing(Eigen::Vector3d(pitch.x(), pitch.y(), 1), true);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) mem->at(x, y) = float(pixelValue(x, y, k));
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  return set;
}

/// A scan whose detector is shifted, turned in its plane and tilted, with 40 x 28 pixels of 0.5 x 0.75 mm.
ConeBeamGeometry scan() {
  ConeBeamGeometry g;
  g.sourceDetDistance = 900;
  g.sourcePatDistance = 600;
  g.detSizeX = kW * 0.5;
  g.detSizeY = kH * 0.75;
  g.detShearX = 1.5;
  g.detShearY = -0.8;
  g.detRotation = 7;
  g.angleTilt = 0.3;
  g.angleRange = 90;
  g.reconSize = 10;
  g.useMatrices = false;
  return g;
}

enum class Form { Parametric, ShiftPerFrame, StoredMatrices, Components };

/// The set's pixel projection of frame i (pixel centres on integers).
Matrix34d pixelMatrix(SharedImageSet const& set, int i) {
  ConeBeamMetadata const& meta = *ConeBeamMetadata::get(set);
  if (!meta.usingLegacyGeometry) return GeometryUtils::matrixOpenCVToPixel(set, i);
  SharedImage const& f = *set.get(i);
  return ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(
      meta.geometry().matrix(i, set.size()), f.descriptor().width(), f.descriptor().height());
}

void setUp(SharedImageSet& set, Form form) {
  ConeBeamMetadata& meta = *ConeBeamMetadata::get(set);
  ConeBeamGeometry& g = meta.geometry();
  g = scan();
  if (form == Form::ShiftPerFrame)
    for (int k = 0; k < kFrames; ++k)
      for (int v = 0; v < 9; ++v) g.frameGeometryRecords.push_back(v == 5 ? 2.0 + 1.5 * k : 0.0);
  if (form == Form::StoredMatrices) {
    // Matrices that are not those of the parameters: another detector pose each.
    ConeBeamGeometry other = g;
    for (int k = 0; k < kFrames; ++k) {
      other.detShearX = 3.0 - k;
      other.detRotation = -4.0 * k;
      g.projectionMatrices.push_back(other.matrix(k, kFrames) * other.modelMatrix(k, kFrames).inverse());
    }
    g.useMatrices = true;
  }
  if (form == Form::Components) {
    auto reps = GeometryUtils::perFrameGeometry(set);
    ASSERT_TRUE(GeometryUtils::applyFullGeometryRepresentation(set, reps));
    meta.usingLegacyGeometry = false;
  }
}

struct Transform {
  char const* name;
  Preprocessing::LoadTransform t;
  Eigen::Vector2i size;
  /// Where old pixel (u, v) lies on the new frame, written out from what each step does.
  std::function<Eigen::Vector2d(Eigen::Vector2d)> move;
  bool mirrors = false;
};

Preprocessing::LoadTransform make(Eigen::Vector4i crop, bool down, bool left, bool right, bool fh, bool fv) {
  Preprocessing::LoadTransform t;
  t.cropping = crop;
  t.downsample = down;
  t.rotateLeft = left;
  t.rotateRight = right;
  t.flipHorizontal = fh;
  t.flipVertical = fv;
  return t;
}

std::vector<Transform> transforms() {
  using V = Eigen::Vector2d;
  Eigen::Vector4i const none = Eigen::Vector4i::Zero(), crop(3, 5, 2, 4);  // 32 x 22 pixels remain
  // Turning right (clockwise as shown, rows down) a w x h frame: (u, v) -> (h - 1 - v, u).
  return {
      {"crop", make(crop, false, false, false, false, false), {32, 22}, [](V p) { return V(p.x() - 3, p.y() - 2); }},
      {"downsample", make(none, true, false, false, false, false), {20, 14},
       [](V p) { return V((p.x() - 0.5) / 2, (p.y() - 0.5) / 2); }},
      {"turn right", make(none, false, false, true, false, false), {kH, kW}, [](V p) { return V(kH - 1 - p.y(), p.x()); }},
      {"turn left", make(none, false, true, false, false, false), {kH, kW}, [](V p) { return V(p.y(), kW - 1 - p.x()); }},
      {"mirror columns", make(none, false, false, false, true, false), {kW, kH},
       [](V p) { return V(kW - 1 - p.x(), p.y()); }, true},
      {"mirror rows", make(none, false, false, false, false, true), {kW, kH}, [](V p) { return V(p.x(), kH - 1 - p.y()); },
       true},
      {"half turn", make(none, false, false, false, true, true), {kW, kH},
       [](V p) { return V(kW - 1 - p.x(), kH - 1 - p.y()); }},
      {"turn right, then mirror its columns", make(none, false, false, true, true, false), {kH, kW},
       [](V p) { return V(p.y(), p.x()); }, true},
      {"crop, downsample, turn right", make(crop, true, false, true, false, false), {11, 16},
       [](V p) {
         V const q((p.x() - 3 - 0.5) / 2, (p.y() - 2 - 0.5) / 2);  // on the 16 x 11 downsampled crop
         return V(11 - 1 - q.y(), q.x());
       }},
  };
}

// World points inside the scanned volume.
std::vector<Eigen::Vector3d> const kPoints = {{0, 0, 0}, {3, -2, 1}, {-4, 1, -2.5}, {1.5, 4, 3}};

}  // namespace

TEST(GeometryFollowsTransform, EveryPointStillProjectsOntoThePixelThatShowsIt) {
  for (Form form : {Form::Parametric, Form::ShiftPerFrame, Form::StoredMatrices, Form::Components}) {
    for (Transform const& c : transforms()) {
      SCOPED_TRACE(std::string(c.name) + ", geometry form " + std::to_string(int(form)));
      auto set = frames({0.5, 0.75});
      setUp(*set, form);
      std::vector<std::vector<Eigen::Vector2d>> before(kFrames);
      for (int k = 0; k < kFrames; ++k)
        for (auto const& X : kPoints) before[k].push_back(ProjectiveGeometry::project(pixelMatrix(*set, k), X));
      std::vector<SharedImage*> all;
      for (int k = 0; k < kFrames; ++k) all.push_back(set->get(k));
      auto const failures = Preprocessing::transformFramesAndGeometry(*set, all, c.t);
      ASSERT_TRUE(failures.empty()) << failures.front();
      for (int k = 0; k < kFrames; ++k) {
        ASSERT_EQ(Eigen::Vector2i(set->get(k)->descriptor().width(), set->get(k)->descriptor().height()), c.size);
        // The written-out move is the one the pixels made: new pixel (3, 2) shows the old point that moves
        // there (the values are linear in x and y, so a 2 x 2 mean is the value at the block's centre).
        Eigen::Vector2d const o = c.move({0, 0});
        Eigen::Matrix2d L;
        L << c.move({1, 0}) - o, c.move({0, 1}) - o;
        Eigen::Vector2d const old = L.inverse() * (Eigen::Vector2d(3, 2) - o);
        EXPECT_NEAR(set->mem(k)->valueAt(3, 2), pixelValue(old.x(), old.y(), k), 1e-3) << "frame " << k;
        for (std::size_t j = 0; j < kPoints.size(); ++j) {
          Eigen::Vector2d const expected = c.move(before[k][j]);
          Eigen::Vector2d const got = ProjectiveGeometry::project(pixelMatrix(*set, k), kPoints[j]);
          EXPECT_LT((got - expected).norm(), 1e-6) << "frame " << k << " point " << j << ": " << got.transpose()
                                                   << " instead of " << expected.transpose();
        }
      }
    }
  }
}

}  // namespace Tessarin::CT::FollowingGeometry

// --- FDK after a crop ----------------------------------------------------------------------------------------

namespace Tessarin::CT::FollowingGeometry {
namespace {

constexpr int kViews = 40, kDetW = 64, kDetH = 48, kVolume = 24;

struct Ball {
  Eigen::Vector3d centre;
  double radius, density;
};
Ball const kBalls[] = {{{1, -0.5, 1}, 4, 1.0}, {{-2, 2, -1}, 1.5, 0.5}};

ConeBeamGeometry circle() {
  ConeBeamGeometry g;
  g.sourceDetDistance = 500;
  g.sourcePatDistance = 250;
  g.detSizeX = kDetW;
  g.detSizeY = kDetH;
  g.angleRange = 360.0 * (kViews - 1) / kViews;
  g.reconSize = kVolume;
  g.useMatrices = false;
  return g;
}

/// Closed-form line integrals through the balls along the ray of every pixel centre of P.
std::unique_ptr<MemImage> project(Matrix34d const& P) {
  Eigen::Matrix3d const Minv = P.leftCols<3>().inverse();
  Eigen::Vector3d const C = -Minv * P.col(3);
  auto image = TypedImage<float>::create(Eigen::Vector3i(kDetW, kDetH, 1), 1);
  image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  for (int v = 0; v < kDetH; ++v)
    for (int u = 0; u < kDetW; ++u) {
      Eigen::Vector3d const d = (Minv * Eigen::Vector3d(u, v, 1)).normalized();
      double sum = 0;
      for (Ball const& b : kBalls) {
        Eigen::Vector3d const oc = b.centre - C;
        double const dist2 = oc.squaredNorm() - std::pow(oc.dot(d), 2);
        if (dist2 < b.radius * b.radius) sum += b.density * 2 * std::sqrt(b.radius * b.radius - dist2);
      }
      image->at(u, v) = float(sum);
    }
  return image;
}

class CropThenFdk : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }
  static std::unique_ptr<SharedImageSet> fdk(SharedImageSet& projections) {
    CTAlgorithmFactory factory;
    auto mem = TypedImage<float>::create(Eigen::Vector3i(kVolume, kVolume, kVolume), 1);
    mem->setSpacing(Eigen::Vector3d::Ones(), true);
    SharedImageSet grid(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    return Tessarin::Test::reconstructFdk(factory, projections, grid);
  }
};

}  // namespace

TEST_F(CropThenFdk, CroppingToTheCentralHalfKeepsTheCentralVolume) {
  TESSARIN_REQUIRE_GL();
  auto scan = Utils::makeConeBeamData();
  ConeBeamMetadata::get(*scan)->geometry() = circle();
  ConeBeamGeometry const& g = ConeBeamMetadata::get(*scan)->geometry();
  for (int i = 0; i < kViews; ++i)
    scan->add(std::make_shared<SharedImage>(
        project(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, kViews), kDetW, kDetH))));
  auto whole = fdk(*scan);
  ASSERT_TRUE(whole);

  // Only the crop: no log conversion, no range measurement; the values are stretched from 0 .. airVal and
  // their scale undoes it.
  ProjectionPreProcessingAlgorithm crop(*scan);
  Properties config;
  config.setParam("performLogConversion", false);
  config.setParam("performGainCorrection", false);
  config.setParam("normalize", false);
  config.setParam("airVal", 1000.0);
  config.setParam("minVal", 0.0);
  config.setParam("loadCropping", Eigen::Vector4i(kDetW / 4, kDetW / 4, kDetH / 4, kDetH / 4));
  crop.configure(&config);
  crop.compute();
  ASSERT_EQ(crop.status(), 0);
  auto cropped = crop.takeOutput().extractFirstImage();
  ASSERT_TRUE(cropped);
  ASSERT_EQ(cropped->get(0)->descriptor().width(), kDetW / 2);
  ASSERT_EQ(cropped->get(0)->descriptor().height(), kDetH / 2);
  auto central = fdk(*cropped);
  ASSERT_TRUE(central);

  // The balls lie inside what the central half of the detector sees: within 5 mm of the centre (inside the
  // cone the cropped detector still covers) the two volumes agree up to the shorter ramp filter of the
  // narrower frames (its tail beyond 16 pixels, some 1e-3), and both see the large ball.
  MemImage const& a = *whole->mem(0);
  MemImage const& b = *central->mem(0);
  double err = 0, norm = 0;
  int count = 0;
  for (int z = 0; z < kVolume; ++z)
    for (int y = 0; y < kVolume; ++y)
      for (int x = 0; x < kVolume; ++x) {
        Eigen::Vector3d const p(x - (kVolume - 1) / 2.0, y - (kVolume - 1) / 2.0, z - (kVolume - 1) / 2.0);
        if (p.norm() > 5) continue;
        err += std::pow(a.valueAt(x, y, z) - b.valueAt(x, y, z), 2);
        norm += std::pow(a.valueAt(x, y, z), 2);
        ++count;
      }
  ASSERT_GT(count, 0);
  double const relative = std::sqrt(err / norm);
  EXPECT_LT(relative, 5e-3);  // NaN fails too; without the moved detector it is about 0.9
  std::printf("central volume after the crop: relative RMSE %.3g\n", relative);
  int const c = kVolume / 2;
  EXPECT_NEAR(a.valueAt(c + 1, c, c + 1), 1.0, 0.2);
  EXPECT_NEAR(b.valueAt(c + 1, c, c + 1), 1.0, 0.2);
}

}  // namespace Tessarin::CT::FollowingGeometry
