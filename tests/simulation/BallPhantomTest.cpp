/*
 * Checks the ball masks that writeBallMask stores in one image and the ball volume that
 * makeBallPhantom builds from a whole image set. Small images are created, a BallMask is filled in
 * and written, and the non-zero voxels are read back through setVoxels or countSet and compared
 * with positions or counts worked out by hand. The cases cover the strict distance rule, the
 * coordinate types, the target's shift and scale, saturation and images of different depth.
 */
#include "ImageMath/BallPhantom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// Shift and scale stay at their defaults here; a test that needs a mapping sets it on the returned
// image before the mask is written.
std::unique_ptr<MemImage> image(PixelType type, Eigen::Vector3i size, int channels = 1,
                                Eigen::Vector3d spacing = Eigen::Vector3d::Ones()) {
  auto m = MemImage::create(ImageDescriptor(type, size, channels));
  m->setSpacing(spacing, true);
  return m;
}

// Indices (x, y, z) of the voxels whose first channel is not 0.
std::vector<Eigen::Vector3i> setVoxels(MemImage const& m) {
  // The result is compared with literal lists by operator==, so the order counts: x runs fastest,
  // then y, then z. The test against 0 finds the ball only where outside voxels read 0, which a
  // non-zero shift would break.
  std::vector<Eigen::Vector3i> out;
  for (int z = 0; z < m.slices(); ++z)
    for (int y = 0; y < m.height(); ++y)
      for (int x = 0; x < m.width(); ++x)
        if (m.valueAt(x, y, z) != 0) out.emplace_back(x, y, z);
  return out;
}

std::size_t countSet(MemImage const& m) { return setVoxels(m).size(); }

}  // namespace

// The ball is centred at half the size and has a radius of 4 voxels. Size 256 puts the centre on
// voxel 128: 257 grid points have a distance of at most 4, and the 6 at exactly 4 drop out,
// leaving 251. Size 255 puts it at 127.5, between voxels, where 280 points are closer than 4.
TEST(BallPhantomTest, TestBallCountsAndTheInputStaysUntouched) {
  struct Case {
    int dim;
    std::size_t count;
  };
  for (Case c : {Case{256, 251}, Case{255, 280}}) {
    SharedImageSet volume(std::shared_ptr<Image>(image(PixelType::UByte, Eigen::Vector3i::Constant(c.dim))));
    // A fill value other than 0 and 1 makes a write into the input visible, as the ball itself
    // only stores those two.
    volume.mem(0)->fillStorage(7);
    auto ball = makeBallPhantom(volume);
    ASSERT_TRUE(ball) << c.dim;
    MemImage const& m = *ball->mem(0);
    EXPECT_EQ(countSet(m), c.count) << c.dim;
    if (c.dim == 256) {
      EXPECT_EQ(m.valueAt(128, 128, 128), 1);
      EXPECT_EQ(m.valueAt(131, 128, 128), 1);
      EXPECT_EQ(m.valueAt(132, 128, 128), 0);  // distance exactly 4
    }
    // The host's volume is not written.
    EXPECT_EQ(volume.mem(0)->valueAt(128, 128, 128), 7) << c.dim;
  }
}

TEST(BallPhantomTest, TestBallUsesTheFirstImagesCentreAndEachImagesMapping) {
  SharedImageSet volume;
  volume.add(std::shared_ptr<Image>(image(PixelType::Float, {16, 16, 16})));
  auto second = image(PixelType::Short, {8, 8, 8});
  second->setShift(1.0);
  second->setScale(10.0);
  volume.add(std::shared_ptr<Image>(std::move(second)));
  auto ball = makeBallPhantom(volume);
  ASSERT_TRUE(ball);
  // The first image is 16 voxels wide, so the centre is 16 / 2 = 8 on each axis.
  EXPECT_EQ(ball->mem(0)->valueAt(8, 8, 8), 1.0);
  // Centre (8, 8, 8) lies outside the 8^3 image; its corner voxel (7, 7, 7) is at distance sqrt(3).
  MemImage const& m = *ball->mem(1);
  EXPECT_EQ(m.valueAt(7, 7, 7), 20);  // (1 + 1) * 10
  EXPECT_EQ(m.valueAt(0, 0, 0), 10);  // (1 + 0) * 10
  // A set without images has no first image to take the centre from, so the result is null.
  EXPECT_FALSE(makeBallPhantom(SharedImageSet()));
}

TEST(BallPhantomTest, CoordinateTypes) {
  struct Case {
    char const* what;
    CoordinateType type;
    Eigen::Vector3i size;
    Eigen::Vector3d spacing;
    Eigen::Vector3d centre;
    double radius;
    std::vector<Eigen::Vector3i> expected;
  };
  // The matrix is given to each case, but only the world case may react to it: there x = -3, -1,
  // 1, 3 becomes 7, 9, 11, 13, and the centre 9 picks index 1.
  Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
  shifted(0, 3) = 10.0;
  std::vector<Case> const cases = {
      {"pixel: index, no half-voxel offset", CoordinateType::Pixel, {4, 4, 1}, {2, 2, 2}, {1, 2, 0}, 0.5, {{1, 2, 0}}},
      {"pixel: distance equal to the radius is outside", CoordinateType::Pixel, {3, 1, 1}, {1, 1, 1}, {0, 0, 0}, 1.0,
       {{0, 0, 0}}},
      {"pixel: radius 0", CoordinateType::Pixel, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 0.0, {}},
      {"pixel: negative radius", CoordinateType::Pixel, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, -1.0, {}},
      // dim 5, spacing 2: x = -4, -2, 0, 2, 4
      {"image: odd size", CoordinateType::Image, {5, 1, 1}, {2, 1, 1}, {-4, 0, 0}, 0.5, {{0, 0, 0}}},
      {"image: odd size centre", CoordinateType::Image, {5, 1, 1}, {2, 1, 1}, {0, 0, 0}, 0.5, {{2, 0, 0}}},
      // dim 4, spacing 2: x = -3, -1, 1, 3
      {"image: even size", CoordinateType::Image, {4, 1, 1}, {2, 1, 1}, {3, 0, 0}, 0.5, {{3, 0, 0}}},
      {"image: even size has no voxel at 0", CoordinateType::Image, {4, 1, 1}, {2, 1, 1}, {0, 0, 0}, 0.9, {}},
      // world = image coordinates shifted by 10 mm in x
      {"world: matrix applied", CoordinateType::World, {4, 1, 1}, {2, 1, 1}, {9, 0, 0}, 0.5, {{1, 0, 0}}},
  };
  for (Case const& c : cases) {
    auto m = image(PixelType::UByte, c.size, 1, c.spacing);
    BallMask mask;
    mask.coordinates = c.type;
    mask.centre = c.centre;
    mask.radius = c.radius;
    // Raw mode stores 1 and 0 directly, without the image's shift and scale.
    mask.raw = true;
    mask.matrix = shifted;
    writeBallMask(*m, mask);
    EXPECT_EQ(setVoxels(*m), c.expected) << c.what;
  }
}

TEST(BallPhantomTest, TextureCoordinatesUseTheAxisFactors) {
  auto m = image(PixelType::Float, {4, 2, 1});
  BallMask mask;
  mask.coordinates = CoordinateType::Texture;
  // A voxel's coordinate is (index + 0.5) * factor, so the centre below is exactly voxel (2, 1,
  // 0). The nearest neighbour is 0.25 away, well outside the radius of 0.1.
  mask.axisFactors = {0.25, 0.5, 1.0};  // x: 0.125, 0.375, 0.625, 0.875; y: 0.25, 0.75; z: 0.5
  mask.centre = {0.625, 0.75, 0.5};
  mask.radius = 0.1;
  writeBallMask(*m, mask);
  EXPECT_EQ(setVoxels(*m), (std::vector<Eigen::Vector3i>{{2, 1, 0}}));
}

TEST(BallPhantomTest, SingleFormAndChannelCount) {
  auto m = image(PixelType::UByte, {3, 3, 5});
  BallMask mask;
  mask.linearForm = Eigen::Vector4d(0, 0, 1, 0);  // v = z
  mask.centre = {2, 2, 2};
  mask.radius = 1.0;  // sqrt(3) |z - 2| < 1 only on slice 2
  writeBallMask(*m, mask);
  for (auto const& v : setVoxels(*m)) EXPECT_EQ(v.z(), 2);
  // The loop above also passes on an empty list; the count of 3 * 3 voxels proves that slice 2 was
  // filled.
  EXPECT_EQ(countSet(*m), 9u);

  // Without compared channels every voxel is at distance 0, inside any positive radius.
  BallMask none;
  none.components = 0;
  none.radius = 0.5;
  none.centre = {100, 100, 100};
  writeBallMask(*m, none);
  EXPECT_EQ(countSet(*m), 45u);
}

TEST(BallPhantomTest, StoresThroughTheTargetsMappingInEveryPixelType) {
  for (PixelType type : kAllPixelTypes) {
    auto m = image(type, {5, 5, 1}, 3);
    // Stored values are (mask + 0.5) * 2, so 3 inside and 1 outside. Both are whole numbers, which
    // lets integer and floating-point types share one exact expectation.
    m->setShift(0.5);
    m->setScale(2.0);
    BallMask mask;
    mask.centre = {2, 2, 0};
    mask.radius = 1.0;
    writeBallMask(*m, mask);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(m->valueAt(2, 2, 0, c), 3) << pixelTypeName(type) << " channel " << c;
      EXPECT_EQ(m->valueAt(0, 0, 0, c), 1) << pixelTypeName(type) << " channel " << c;
    }
    mask.raw = true;
    // The second write goes over the first, so reading 0 at the corner, which held 1, shows that
    // outside voxels are written too.
    writeBallMask(*m, mask);
    EXPECT_EQ(m->valueAt(2, 2, 0, 1), 1) << pixelTypeName(type);
    EXPECT_EQ(m->valueAt(0, 0, 0, 1), 0) << pixelTypeName(type);
  }
  // Integer stores saturate instead of wrapping.
  auto m = image(PixelType::Byte, {1, 1, 1});
  m->setScale(200.0);
  BallMask mask;
  mask.radius = 1.0;
  writeBallMask(*m, mask);
  // The mapped value is 1 * 200 = 200, above the signed 8-bit maximum of 127.
  EXPECT_EQ(m->valueAt(0, 0, 0), 127);
}

TEST(BallPhantomTest, SerialAndParallelSlicesAgree) {
  auto eight = image(PixelType::Float, {12, 12, 8});
  auto nine = image(PixelType::Float, {12, 12, 9});
  BallMask mask;
  // The ball reaches from z = 0.3 to 7.7, so it lies within the slices both images share.
  mask.centre = {5.5, 6, 4};
  mask.radius = 3.7;
  writeBallMask(*eight, mask);
  writeBallMask(*nine, mask);
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x) ASSERT_EQ(eight->valueAt(x, y, z), nine->valueAt(x, y, z)) << x << y << z;
  // Two images of zeros would agree as well; this rules that out.
  EXPECT_GT(countSet(*nine), 0u);
}
