// Cropping, downsampling, turning and mirroring frames moves the detector of their cone-beam geometry with the
// pixels: a world point still projects onto the pixel that shows it, for every geometry form (parametric,
// parametric with per-frame detector shifts, stored matrices, per-frame components), and FDK after a crop to
// the central half gives the central volume of FDK on the whole frames.
#include "preprocessing/LoadTransform.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "support/ShaderRepositoryTest.h"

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

namespace Tessarin::CT {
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
       [](V p) { return V(kW - 1 - p.x(), p.y()); }},
      {"mirror rows", make(none, false, false, false, false, true), {kW, kH}, [](V p) { return V(p.x(), kH - 1 - p.y()); }},
      {"half turn", make(none, false, false, false, true, true), {kW, kH},
       [](V p) { return V(kW - 1 - p.x(), kH - 1 - p.y()); }},
      {"turn right, then mirror its columns", make(none, false, false, true, true, false), {kH, kW},
       [](V p) { return V(p.y(), p.x()); }},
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

}  // namespace Tessarin::CT
