// The field-of-view mask leaf: the trajectory fit, the radius and cone bounds by mode, its texts, and its
// GLSL against its CPU value.
#include "reconstruction/weights/GeometricLeaves.h"

#include "FDKTestSupport.h"
#include "ImageMath/ImageMath.h"
#include "reconstruction/weights/WeightFormulas.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Tessarin;
using namespace Tessarin::CT;
using Tessarin::CT::Test::ScanSpec;

namespace {

using std::numbers::pi;

// A 256 mm cube of n^3 voxels centred on the world origin.
ImageDescriptorWorld volume(int n) {
  ImageDescriptor d(PixelType::Float, n, n, n, 1);
  // The spacing shrinks as n grows, 32 mm for n = 8, so the half width stays 128 mm and the radii
  // expected below hold for every n.
  d.setSpacing(Eigen::Vector3d::Constant(256.0 / n), true);
  return ImageDescriptorWorld(d);
}

std::unique_ptr<SharedImageSet> scan() {
  ScanSpec s;
  s.frames = 36;
  s.sdd = 1000;
  s.spd = 500;
  // Half of the height, 100 mm seen from 1000 mm, gives the cone limits of atan(0.1) that the
  // tests expect.
  s.detSizeY = 200;
  return CT::Test::makeProjections(s);
}

// A world point at radius r from the axis, azimuth a and height z along the axis (geometry centre frame).
Eigen::Vector3d pointAt(CropFan const& c, double r, double a, double z) {
  // Inverts the leaf's own matrix, so the cases can be stated in cylinder coordinates around the
  // fitted axis without knowing how that axis lies in the world.
  Eigen::Matrix4d const toWorld = c.matrixWorldToGeometryCenter().inverse();
  return (toWorld * Eigen::Vector4d(r * std::cos(a), r * std::sin(a), z, 1.0)).head<3>();
}

}  // namespace

TEST(CropFanLeaf, FitsTheTrajectory) {
  auto set = scan();
  CropFan const c(*set, volume(8), int(Weights::CropFanMode::Both), 0.9);
  ASSERT_TRUE(c.valid());
  EXPECT_NEAR(c.srcPatDist(), 500.0, 1e-6);
  // The radius is a fraction of the volume's half width: 0.9 * 128 = 115.2 mm.
  EXPECT_NEAR(c.cropRadius(), 115.2, 1e-9);
  // The detector's edges, 100 mm above and below the principal point at 1000 mm.
  EXPECT_NEAR(c.phiMax(), std::atan(0.1), 1e-9);
  EXPECT_NEAR(c.phiMin(), -std::atan(0.1), 1e-9);
  // The centre sits on the world origin.
  EXPECT_NEAR((c.matrixWorldToGeometryCenter() * Eigen::Vector4d(0, 0, 0, 1)).head<3>().norm(), 0.0, 1e-6);
}

TEST(CropFanLeaf, RadiusAndConeByMode) {
  auto set = scan();
  double const cone = std::atan(0.1);
  // As the table shows, mode 1 cuts above and below the cone, 2 only above, 3 only below, and 0
  // leaves the cone out. A radius of 0 switches the radius test off, a negative one masks even the
  // axis, and an unknown mode such as 7 gives 0 everywhere.
  struct Case {
    int mode;
    double radius, r, z;
    double expected;
  };
  // z at r = 0 on the cone edge is 500 tan(phi) = 50 mm.
  Case const cases[] = {
      {1, 0.9, 100, 0, 1},    {1, 0.9, 120, 0, 0},     {1, 0.9, 0, 45, 1},      {1, 0.9, 0, 55, 0},
      {1, 0.9, 0, -55, 0},    {2, 0.9, 0, -55, 1},     {2, 0.9, 0, 55, 0},      {3, 0.9, 0, 55, 1},
      {3, 0.9, 0, -55, 0},    {0, 0.9, 0, 500, 1},     {0, 0.9, 120, 0, 0},     {1, 0.0, 300, 0, 1},
      {0, 0.0, 1000, 900, 1}, {1, -0.5, 0, 0, 0},      {7, 0.9, 0, 0, 0},
  };
  for (Case const& k : cases) {
    CropFan const c(*set, volume(8), k.mode, k.radius);
    // The mask must not depend on the azimuth, so every case is tried at three angles.
    for (double a : {0.0, 1.0, 4.0}) {
      Eigen::Vector3d const w = pointAt(c, k.r, a, k.z);
      EXPECT_EQ(c.valueAtWorld(w), k.expected) << "mode " << k.mode << " radius " << k.radius << " r " << k.r
                                               << " z " << k.z;
      // The leaf's value is the CPU formula's.
      Eigen::Vector3d const g = (c.matrixWorldToGeometryCenter() * w.homogeneous()).head<3>();
      EXPECT_EQ(c.valueAtWorld(w), Weights::cropFanMask(g, 500, -cone, cone, k.radius * 128, k.radius != 0, k.mode));
    }
  }
}

TEST(CropFanLeaf, Texts) {
  auto set = scan();
  // Tests that are switched off leave no trace in the text: with neither cone nor radius only the
  // constant remains, and with mode 0 and a radius just the radius flag.
  EXPECT_EQ(CropFan(*set, volume(8), 0, 0.0).evalString(true), "float(1.0)");
  EXPECT_EQ(CropFan(*set, volume(8), 0, 0.9).evalString(true), "float(CropFan0IsInsideRadius)");
  EXPECT_EQ(CropFan(*set, volume(8), 1, 0.9).evalString(true),
            "float(!((CropFan0Phi < CropFan0PhiMin) || (CropFan0Phi > CropFan0PhiMax)) && CropFan0IsInsideRadius)");
  // Two masks in one tree keep their helper variables apart.
  ImageMath::GlExpr const g(CropFan(*set, volume(8), 1, 0.9) * CropFan(*set, volume(8), 2, 0.5));
  EXPECT_NE(g.variables().find("vec3 CropFan0coordGeom"), std::string::npos);
  EXPECT_NE(g.variables().find("vec3 CropFan1coordGeom"), std::string::npos);
}

// One source position does not determine a circle, so there is no centre to measure from. The mask
// then becomes 0 everywhere, on the CPU and in the GLSL text, instead of letting everything
// through.
TEST(CropFanLeaf, NoCentreMasksEverything) {
  ScanSpec s;
  s.frames = 1;
  auto one = CT::Test::makeProjections(s);
  CropFan const c(*one, volume(4), 1, 0.9);
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(c.valueAtWorld(Eigen::Vector3d::Zero()), 0.0);
  EXPECT_EQ(c.evalString(true), "float(0.0)");
}

TEST(CropFanLeaf, AssignsIntoAVolume) {
  auto set = scan();
  int const n = 8;
  CropFan const c(*set, volume(n), 1, 0.9);
  auto vol = TypedImage<float>::create(Eigen::Vector3i(n, n, n), 1);
  vol->setSpacing(Eigen::Vector3d::Constant(256.0 / n), true);
  // The volume moves into the shared image and vol is null from here on; the result is read back
  // through img.mem().
  SharedImage img(std::unique_ptr<MemImage>(std::move(vol)));
  ImageMath::Array<SharedImage> target(img);
  EXPECT_TRUE((target = c * 2.0));
  auto const* t = dynamic_cast<TypedImage<float> const*>(img.mem());
  ASSERT_NE(t, nullptr);
  int inside = 0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        float const v = t->pointer()[(z * n + y) * n + x];
        EXPECT_EQ(v, float(2.0 * c.eval(0, ImageMath::Position(x, y, z, 0))));
        inside += v > 0;
      }
  // Both bounds are needed: a mask that is constantly 0 or constantly 1 would also pass the
  // comparison with eval().
  EXPECT_GT(inside, 0);
  EXPECT_LT(inside, n * n * n);
}

class CropFanGl : public Tessarin::Test::GlTest {};

TEST_F(CropFanGl, GpuEqualsCpu) {
  TESSARIN_REQUIRE_GL();
  auto set = scan();
  int const n = 12;
  for (int mode : {0, 1, 2, 3}) {
    // Mode 0 has no cone test, so its radius must not be 0, or the mask would be all ones and the
    // check for voxels outside would fail.
    CropFan const c(*set, volume(n), mode, mode == 0 ? 0.9 : 0.7);
    std::string log;
    auto gpu = CT::Test::renderExpression(c, n, n, n, &log);
    ASSERT_EQ(gpu.size(), size_t(n * n * n)) << log;
    int differ = 0, inside = 0;
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          double const cpu = c.eval(0, ImageMath::Position(x, y, z, 0));
          // The mask takes only the values 0 and 1, so CPU and GPU can be compared exactly.
          // Mismatches are counted to get one message per mode instead of up to 1728.
          differ += gpu[(z * n + y) * n + x] != float(cpu);
          inside += cpu > 0;
        }
    EXPECT_EQ(differ, 0) << "mode " << mode;
    EXPECT_GT(inside, 0) << "mode " << mode;
    EXPECT_LT(inside, n * n * n) << "mode " << mode;
  }
}
