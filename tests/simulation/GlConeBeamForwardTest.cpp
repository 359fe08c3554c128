// The legacy GLSL forward projector: its define text and uniform formulas, and end to end on the GPU a
// uniform sphere against the analytic chord lengths (log-attenuation, photon count and difference modes).
#include "simulation/GlConeBeamForward.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "Lib/ImageDescriptor.h"
#include "Lib/MemImage.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamGeometry.h"
#include "support/ShaderRepositoryTest.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace gl_cone_beam_forward_test {

constexpr int kN = 64;         // voxels per edge, 1 mm
constexpr double kR = 24.0;    // sphere radius, mm
constexpr float kValue = 0.02f;
constexpr int kDet = 32;       // detector pixels per edge

// A sphere with partial-volume edges (4^3 samples per voxel) so the line integral converges to the chord.
std::unique_ptr<TypedImage<float>> sphere(float value) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kN, kN, kN), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  float* p = mem->pointer();
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int x = 0; x < kN; ++x) {
        int in = 0;
        for (int k = 0; k < 64; ++k) {
          Eigen::Vector3d q(x - 31.5 + (k % 4 - 1.5) / 4, y - 31.5 + (k / 4 % 4 - 1.5) / 4, z - 31.5 + (k / 16 - 1.5) / 4);
          in += q.norm() <= kR;
        }
        *p++ = value * float(in) / 64.f;
      }
  return mem;
}

ConeBeamGeometry geometry() {
  ConeBeamGeometry g;
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 500;
  g.detSizeX = g.detSizeY = 140;  // 70 mm at the iso-centre
  g.angleRange = 270;             // 4 frames at 0, 90, 180, 270 degrees
  g.angleTilt = 0;
  g.useMatrices = false;
  return g;
}

// Distance of the sphere's centre from the ray of pixel (c, r) of a target seen through `m`.
double impact(Eigen::Matrix4d const& m, int c, int r) {
  Eigen::Matrix4d const inv = m.inverse();
  auto dehom = [](Eigen::Vector4d const& v) { return Eigen::Vector3d(v.head<3>() / v.w()); };
  Eigen::Vector3d const eye = dehom(inv * Eigen::Vector4d(0, 0, 1, 0));
  double const x = (c + 0.5) / kDet * 2 - 1, y = 1 - (r + 0.5) / kDet * 2;
  Eigen::Vector3d const dir = (dehom(inv * Eigen::Vector4d(x, y, 1, 1)) - eye).normalized();
  return (eye - eye.dot(dir) * dir).norm();
}

class GlConeBeamForwardTest : public Tessarin::Test::ShaderRepositoryTest {};

TEST(GlConeBeamForwardFormulas, AttenuationScaleStepAndFanScale) {
  EXPECT_FLOAT_EQ(GlConeBeamForward::attScale(false, 3.0, 77, 0.3), 0.12022812f);
  EXPECT_NEAR(GlConeBeamForward::attScale(true, 1.0, 512, 0.5), 229.77942f, 1e-3);
  EXPECT_NEAR(GlConeBeamForward::attScale(true, 1.0, 256, 1.0), 229.77942f, 1e-3);
  EXPECT_FLOAT_EQ(GlConeBeamForward::yScaleFarPlane(Eigen::Matrix4d::Identity(), 7.0), 3.5f);
  EXPECT_EQ(GlConeBeamForward::yScaleFarPlane(Eigen::Matrix4d::Identity(), 0.0), 0.f);

  ImageDescriptor d(PixelType::Float, Eigen::Vector3i(200, 4, 4), 1);
  EXPECT_EQ(GlConeBeamForward::defaultMinVal(d), 0.0);  // -1024 clamps to 0
  d.setShiftAndScale(1024 + 10, 1.0);
  EXPECT_DOUBLE_EQ(GlConeBeamForward::defaultMinVal(d), 10.0);
  ImageDescriptor u(PixelType::UShort, Eigen::Vector3i(4, 4, 4), 1);
  u.setShiftAndScale(2048, 1.0);
  EXPECT_DOUBLE_EQ(GlConeBeamForward::defaultMinVal(u), 1024.0 / 65535.0);
}

TEST_F(GlConeBeamForwardTest, DefineTextKeepsItsOrder) {
  TESSARIN_REQUIRE_GL();
  GlImage vol(PixelType::Float, 4, 4, 4);
  GlConeBeamForward f(vol);
  EXPECT_EQ(f.definesText(false, false), "");
  f.m_mult = true;
  f.m_i0 = -1;  // any non-zero intensity
  f.m_metalThreshold = 0.5;
  f.m_metalMaskOnly = true;
  f.setUseFanBeam(true, 0);
  EXPECT_EQ(f.definesText(true, true),
            "#define DIFF\n#define MULT\n#define DETVAL\n#define MASK\n#define METAL\n#define METAL_MASK_ONLY\n"
            "#define FANBEAM\n");
  EXPECT_EQ(f.definesText(false, false), "#define MULT\n#define DETVAL\n#define METAL_MASK_ONLY\n#define FANBEAM\n");
  GlImage vol2(PixelType::Float, 4, 4, 4);
  f.setSecondVolume(&vol2);
  EXPECT_EQ(f.definesText(false, false),
            "#define MULT\n#define MULTI\n#define DETVAL\n#define METAL_MASK_ONLY\n#define FANBEAM\n");
}

TEST_F(GlConeBeamForwardTest, SphereProjectsToChordLengthTimesValue) {
  TESSARIN_REQUIRE_GL();
  auto mem = sphere(kValue);
  GlImage vol(*mem);
  ConeBeamGeometry const g = geometry();
  GlConeBeamForward f(vol);
  GlImage target(PixelType::Float, kDet, kDet);
  GlImage counts(PixelType::Float, kDet, kDet);
  GlImage diff(PixelType::Float, kDet, kDet);
  int checked = 0;
  for (int i = 0; i < 4; ++i) {
    Eigen::Matrix4d const m = g.matrix(i, 4);
    f.m_i0 = 0;
    ASSERT_TRUE(f.compute(&target, m));
    f.m_i0 = 1000;
    ASSERT_TRUE(f.compute(&counts, m));
    f.m_i0 = 0;
    ASSERT_TRUE(f.compute(&diff, m, &target));  // the attenuation minus itself
    auto out = target.toMem(), cnt = counts.toMem(), dif = diff.toMem();
    ASSERT_TRUE(out && cnt && dif);
    for (int r = 0; r < kDet; ++r)
      for (int c = 0; c < kDet; ++c) {
        double const d = impact(m, c, r);
        double const expected = d < kR ? kValue * 2 * std::sqrt(kR * kR - d * d) : 0.0;
        double const got = out->valueAt(c, r, 0);
        ASSERT_NEAR(dif->valueAt(c, r, 0), 0.0, 1e-6);
        // Within two voxels of the rim the voxelised surface decides, not the projector: only a bound there.
        if (std::abs(d - kR) < 2) {
          ASSERT_LT(got, kValue * 2 * std::sqrt(4 * kR + 4)) << "frame " << i << " pixel " << c << "," << r;
          continue;
        }
        double const tol = 0.01 * expected + 1e-6;
        ASSERT_NEAR(got, expected, tol) << "frame " << i << " pixel " << c << "," << r;
        // I = i0 exp(-p): an error of tol in p moves I by about I * tol.
        ASSERT_NEAR(cnt->valueAt(c, r, 0), 1000 * std::exp(-expected), 1000 * std::exp(-expected) * tol * 1.05 + 1e-3);
        checked += expected > 0;
      }
  }
  EXPECT_GT(checked, 4 * 250);  // the sphere covers most of the detector
}

TEST_F(GlConeBeamForwardTest, NoTargetNoVolumeOrSingularMatrixDrawNothing) {
  TESSARIN_REQUIRE_GL();
  GlImage vol(PixelType::Float, 4, 4, 4);
  GlConeBeamForward f(vol);
  GlImage target(PixelType::Float, 4, 4);
  EXPECT_FALSE(f.compute(nullptr, Eigen::Matrix4d::Identity()));
  EXPECT_FALSE(f.compute(&target, Eigen::Matrix4d::Zero()));
  f.setVolume(nullptr);
  EXPECT_FALSE(f.compute(&target, Eigen::Matrix4d::Identity()));
}

TEST_F(GlConeBeamForwardTest, EveryVariantBuildsAndDraws) {
  TESSARIN_REQUIRE_GL();
  auto mem = sphere(kValue);
  GlImage vol(*mem), vol2(*mem);
  GlImage target(PixelType::Float, kDet, kDet), proj(PixelType::Float, kDet, kDet), mask(PixelType::Float, kDet, kDet);
  Eigen::Matrix4d const m = geometry().matrix(0, 4);
  Log::ScopedCapture capture;
  // Each switch alone, then all together: every define reaches a program that builds.
  for (int variant : {0, 1, 2, 4, 8, 16, 32, 63}) {
    GlConeBeamForward f(vol);
    f.m_mult = variant & 1;
    f.m_i0 = (variant & 2) ? 1.0 : 0.0;
    f.m_metalThreshold = (variant & 4) ? 0.01 : 0.0;
    f.m_metalMaskOnly = variant & 8;
    f.setUseFanBeam(variant & 16, 70.0);
    if (variant & 32) f.setSecondVolume(&vol2);
    EXPECT_TRUE(f.compute(&target, m, &proj, &mask)) << variant;
    EXPECT_TRUE(f.compute(&target, m)) << variant;
  }
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(GlConeBeamForwardTest, SeriesDrawsTheShorterListWithTheOnlyMask) {
  TESSARIN_REQUIRE_GL();
  auto mem = sphere(kValue);
  GlImage vol(*mem);
  GlConeBeamForward f(vol);
  ConeBeamGeometry const g = geometry();
  GlImage t0(PixelType::Float, kDet, kDet), t1(PixelType::Float, kDet, kDet), t2(PixelType::Float, kDet, kDet);
  auto zero = TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 1);
  std::fill(zero->pointer(), zero->pointer() + kDet * kDet, -7.f);
  t2.upload(*zero);
  // A mask of zeros blanks every pixel of every drawn projection.
  auto blank = TypedImage<float>::create(Eigen::Vector3i(kDet, kDet, 1), 1);
  std::fill(blank->pointer(), blank->pointer() + kDet * kDet, 0.f);
  GlImage mask(*blank);
  std::vector<GlImage const*> masks{&mask};
  f.compute({&t0, &t1, &t2}, {g.matrix(0, 4), g.matrix(1, 4)}, {}, &masks);
  for (GlImage* t : {&t0, &t1}) {
    auto out = t->toMem();
    EXPECT_EQ(out->valueAt(kDet / 2, kDet / 2, 0), 0.0);
  }
  EXPECT_EQ(t2.toMem()->valueAt(kDet / 2, kDet / 2, 0), -7.0);  // no third matrix: untouched
}

}  // namespace gl_cone_beam_forward_test
