// Coordinates leaf: the kinds of coordinates, a radial mask, and CPU/GPU agreement.
#include "ImageMathFixtures.h"

#include "support/GlContext.h"

#include <gtest/gtest.h>

namespace Tessarin::ImageMath::test {
namespace {

// Assigns coordinate expressions to float images and compares the pixels with formulas in the
// pixel index, image size and spacing. The plain tests cover the coordinate kinds, the projection
// onto a four-vector and a mask built from a length; the GL fixture evaluates one expression on
// both devices and compares all pixels.
TEST(Coordinates, KindsOfCoordinates) {
  auto img = makeImage<float>({4, 4, 1}, 1);
  auto out = makeImage<float>({4, 4, 1}, 4);
  ImageLeaf o(*out);
  EXPECT_TRUE((o = makeCoordinates(*img, CoordinateType::Image)));
  // Image coordinates start from the centre of the grid, (4 - 1) / 2 = 1.5 along x.
  for (int x = 0; x < 4; ++x) EXPECT_DOUBLE_EQ(at(*out, x, 2, 0, 0), x - 1.5);
  EXPECT_DOUBLE_EQ(at(*out, 0, 3, 0, 1), 1.5);
  EXPECT_DOUBLE_EQ(at(*out, 0, 3, 0, 2), 0.0);
  EXPECT_DOUBLE_EQ(at(*out, 1, 1, 0, 3), 1.0);
  EXPECT_TRUE((o = makeCoordinates(*img, CoordinateType::Pixel)));
  EXPECT_DOUBLE_EQ(at(*out, 3, 2, 0, 0), 3);
  EXPECT_DOUBLE_EQ(at(*out, 3, 2, 0, 1), 2);
  EXPECT_TRUE((o = makeCoordinates(*img, CoordinateType::Texture)));
  // Texture coordinates refer to pixel centres: (1 + 0.5) / 4 = 0.375.
  EXPECT_DOUBLE_EQ(at(*out, 1, 0, 0, 0), 0.375);
  EXPECT_DOUBLE_EQ(at(*out, 1, 0, 0, 1), 0.125);
}

TEST(Coordinates, ProjectionFormIsOneChannel) {
  auto img = makeImage<float>({4, 2, 3}, 1);
  img->setSpacing(Eigen::Vector3d(2, 1, 0.5), true);
  // The vector is multiplied with the homogeneous position, so its last entry is a plain offset.
  auto c = makeCoordinates(*img, CoordinateType::Image, Eigen::Vector4d(1, -2, 4, 0.25));
  EXPECT_EQ(c.imgDesc().channels(), 1);
  auto out = makeImage<float>({4, 2, 3}, 2);
  ImageLeaf o(*out);
  EXPECT_TRUE((o = c));
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        // Spacing scales each axis after centring. At the origin this is -3 + 1 - 2 + 0.25 =
        // -3.75. All values are multiples of a quarter, exact in single precision, which allows
        // the tight tolerance.
        double e = 2 * (x - 1.5) - 2 * (y - 0.5) + 4 * 0.5 * (z - 1) + 0.25;
        EXPECT_NEAR(at(*out, x, y, z, 0), e, 1e-12);
        EXPECT_NEAR(at(*out, x, y, z, 1), e, 1e-12);  // broadcast like any one-channel value
      }
}

TEST(Coordinates, RadialMask) {
  auto img = makeImage<float>({5, 5, 1}, 1);
  auto out = makeImage<std::uint8_t>({5, 5, 1}, 1);
  ImageLeaf o(*out);
  // The fourth component is a constant 1 and must be dropped: with it, pixel (3, 3) would have
  // length sqrt(3), about 1.73, and leave the mask.
  EXPECT_TRUE((o = channelLength(makeCoordinates(*img, CoordinateType::Image).head<3>()) < 1.5));
  EXPECT_EQ(at(*out, 2, 2), 1);
  EXPECT_EQ(at(*out, 3, 3), 1);  // sqrt(2)
  EXPECT_EQ(at(*out, 4, 2), 0);
}

class CoordinatesGpu : public Tessarin::Test::GlTest {};

TEST_F(CoordinatesGpu, CpuAndGpuAgree) {
  auto img = makeImage<float>({5, 4, 3}, 1);
  // Different sizes and spacings per axis make a mix-up of axes visible.
  img->setSpacing(Eigen::Vector3d(0.5, 1, 2), true);
  for (auto type : {CoordinateType::Pixel, CoordinateType::Texture, CoordinateType::Image, CoordinateType::World}) {
    SCOPED_TRACE(int(type));
    auto cpu = makeImage<float>({5, 4, 3}, 4);
    auto gpu = makeImage<float>({5, 4, 3}, 4);
    ASSERT_TRUE(gpu->gl());
    ImageLeaf oc(*cpu), og(*gpu);
    auto c = makeCoordinates(*img, type);
    EXPECT_TRUE((oc = c * 2.0 + 1.0));
    EXPECT_TRUE((og = c * 2.0 + 1.0));
    // Shows that the shader wrote the result, so the comparison below is not CPU against CPU.
    EXPECT_FALSE(gpu->isMemCurrent());
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
          for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(at(*gpu, x, y, z, ch), at(*cpu, x, y, z, ch), 1e-5);
  }
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
