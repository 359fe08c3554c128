/*
 * Renders a 100 mm cube through meshForwardProjection and compares single pixels with path lengths
 * computed analytically. The box helper builds the closed mesh, backproject turns a pixel centre
 * into a ray, and chord measures that ray between the same two corners. Another test covers sets
 * that leave the projection nothing to draw.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Core/Log.h"
#include "Lib/MemImage.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorProjection.h"
#include "geometry/MeshProjection.h"
#include "support/GlContext.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

/// An axis-aligned box with outward-facing triangles.
Mesh box(Eigen::Vector3d const& lo, Eigen::Vector3d const& hi) {
  std::vector<Eigen::Vector3d> v;
  // Bits 0, 1 and 2 of the index choose hi over lo in x, y and z, so corner 5 (binary 101) is
  // (hi.x, lo.y, hi.z). The face table depends on this numbering.
  for (int i = 0; i < 8; ++i)
    v.emplace_back(i & 1 ? hi.x() : lo.x(), i & 2 ? hi.y() : lo.y(), i & 4 ? hi.z() : lo.z());
  std::vector<Eigen::Vector3i> faces{{0, 1, 3}, {0, 3, 2}, {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1},
                                     {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
  Eigen::Vector3d const centre = (lo + hi) / 2;
  for (auto& f : faces) {
    Eigen::Vector3d const n = (v[f[1]] - v[f[0]]).cross(v[f[2]] - v[f[0]]);
    // A normal that points towards the centre is inward; swapping two corners reverses the
    // winding.
    if (n.dot(v[f[0]] - centre) < 0)
      std::swap(f[1], f[2]);
  }
  return Mesh(v, faces);
}

/// Length of the line through the segment inside the box (slab method).
double chord(CT::Utils::LineSegment const& s, Eigen::Vector3d const& lo, Eigen::Vector3d const& hi) {
  Eigen::Vector3d const d = (s.end - s.start).normalized();
  double t0 = -1e30, t1 = 1e30;
  for (int i = 0; i < 3; ++i) {
    // A zero direction component divides to infinities: between the two planes the interval stays
    // unbounded, outside them t1 - t0 goes negative and the result is clamped to 0.
    double a = (lo[i] - s.start[i]) / d[i], b = (hi[i] - s.start[i]) / d[i];
    if (a > b)
      std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
  }
  return std::max(0.0, t1 - t0);
}

}  // namespace

class MeshProjection : public Tessarin::Test::GlTest {};

TEST_F(MeshProjection, BoxGivesItsCentralPathLength) {
  auto set = CT::Utils::makeConeBeamData();
  for (int i = 0; i < 2; ++i) {
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 100, 80))));
    // 100 x 80 pixels of 4 mm cover 400 x 320 mm, which has to agree with detSizeX and detSizeY
    // below.
    set->get(i)->setSpacing(Eigen::Vector3d(4, 4, 1), true);
  }
  ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 600;
  g.detSizeX = 400;
  g.detSizeY = 320;
  g.angleRange = 60;  // frame 1 sees the box obliquely
  Eigen::Vector3d const lo(-50, -50, -50), hi(50, 50, 50);
  ASSERT_TRUE(CT::Utils::meshForwardProjection(*set, box(lo, hi)));
  for (int frame = 0; frame < 2; ++frame) {
    auto const* pixels = static_cast<float const*>(set->get(frame)->mem()->data());
    // The first two pixels hit the cube. Pixel (5, 5) lies 178 mm beside the detector centre,
    // while the cube's shadow reaches less than 120 mm, so it has to stay 0.
    for (auto [x, y] : {std::pair{50, 40}, std::pair{45, 38}, std::pair{5, 5}}) {
      auto const ray = CT::Utils::backproject(*set, frame, {Eigen::Vector2d((x + 0.5) / 100, (y + 0.5) / 80)},
                                              CT::Utils::TextureCoordinates);
      double const expected = chord(ray[0], lo, hi);
      double const value = pixels[y * 100 + x];
      if (expected > 0) {
        EXPECT_NEAR(value, expected, 0.01 * expected) << frame << " " << x << "," << y;
      } else {
        EXPECT_NEAR(value, 0.0, 1e-3) << frame << " " << x << "," << y;
      }
    }
  }
  // The frame value at the centre of frame 0 is the box's width along the central ray.
  EXPECT_NEAR(static_cast<float const*>(set->get(0)->mem()->data())[40 * 100 + 50], 100.0, 1.0);
}

TEST_F(MeshProjection, NothingToDraw) {
  // This set has cone-beam metadata but no frames; the plain one further down has neither.
  auto empty = CT::Utils::makeConeBeamData();
  EXPECT_FALSE(CT::Utils::meshForwardProjection(*empty, box({0, 0, 0}, {1, 1, 1})));
  SharedImageSet plain;
  Log::ScopedCapture capture;
  EXPECT_FALSE(CT::Utils::meshForwardProjection(plain, box({0, 0, 0}, {1, 1, 1})));
}
