/*
 * Checks how an image descriptor turns size, spacing, channels and pixel type into extents, byte
 * counts and comparisons, and how its world variant maps between pixel, texture, image and world
 * coordinates. The descriptor tests use small literal sizes whose results can be worked out by
 * hand, plus sizes that must be rejected. The world tests first require every matrix pair to
 * cancel out, then pin the conventions with known points, since mutually inverse matrices could
 * still share a wrong origin.
 */
#include "Lib/ImageDescriptorWorld.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <limits>

using namespace Tessarin;

namespace {

// The pose turns by 0.3 rad about an oblique axis and then translates, so no axis maps onto itself
// and a swapped order or a missed translation shows up in the products.
ImageDescriptorWorld makeWorld(Eigen::Vector3i size, Eigen::Vector3d spacing) {
  ImageDescriptor d(PixelType::Float, size, 1);
  d.setSpacing(spacing, true);
  Eigen::Affine3d pose = Eigen::Translation3d(10, -20, 5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized());
  return ImageDescriptorWorld(d, pose.matrix());
}

}  // namespace

TEST(ImageDescriptor, DimensionExtentAndByteSize) {
  ImageDescriptor d(PixelType::UShort, 10, 20, 1, 2);
  d.setSpacing(Eigen::Vector3d(0.5, 2, 1), true);
  EXPECT_EQ(d.dimension(), 2);
  EXPECT_EQ(d.extent(), Eigen::Vector3d(5, 40, 1));
  EXPECT_EQ(d.byteSize().value(), 10u * 20 * 2 * 2);
  EXPECT_EQ(ImageDescriptor(PixelType::Float, 7, 1, 1).dimension(), 1);
  // The dimension follows the last axis longer than one, not the number of such axes: 7 x 1 x 3
  // has only two but counts as 3.
  EXPECT_EQ(ImageDescriptor(PixelType::Float, 7, 1, 3).dimension(), 3);
}

TEST(ImageDescriptor, ByteSizeRejectsOverflowAndNegativeSizes) {
  int const big = std::numeric_limits<int>::max();
  // Three sizes near 2^31 multiply to about 2^93, beyond 64 bits, so the result must come back
  // empty and not wrapped.
  EXPECT_FALSE(ImageDescriptor(PixelType::Double, big, big, big, 4).byteSize());
  EXPECT_FALSE(ImageDescriptor(PixelType::Float, -1, 4, 1).byteSize());
  EXPECT_FALSE(ImageDescriptor(PixelType::Float, 4, 4, 1, -2).elementCount());
  EXPECT_FALSE(ImageDescriptor(PixelType::Float, 0, 4, 1).isValid());
  EXPECT_TRUE(ImageDescriptor(PixelType::Float, 4, 4, 1).isValid());
}

TEST(ImageDescriptor, IsApproxHonoursFlags) {
  ImageDescriptor a(PixelType::Float, 8, 8, 1);
  ImageDescriptor b = a;
  b.setPixelType(PixelType::UByte);
  // A spacing difference of 1e-9 is within tolerance, whereas the 1.01 used further down is not.
  // Only the pixel type therefore separates a from b at this point.
  b.setSpacing(Eigen::Vector3d(1 + 1e-9, 1, 1), false);
  EXPECT_FALSE(a.isApprox(b, ImageDescriptor::CompareAll));
  EXPECT_TRUE(a.isApprox(b, 0x60));  // size and spacing only
  EXPECT_FALSE(a.isApprox(b, 0x71));  // with the pixel type
  b.setDimensions(8, 9);
  EXPECT_FALSE(a.isApprox(b, 0x60));
  ImageDescriptor c = a;
  c.setSpacing(Eigen::Vector3d(1.01, 1, 1), false);
  EXPECT_FALSE(a.isApprox(c, ImageDescriptor::CompareSpacing));
}

TEST(ImageDescriptorWorld, MatrixPairsAreMutualInverses) {
  // The last case has no pixels and a zero spacing along x. A plain scale by either would be
  // singular, yet the pairs must still be inverses of each other.
  for (auto [size, spacing] : {std::pair{Eigen::Vector3i(64, 32, 1), Eigen::Vector3d(0.5, 0.25, 1)},
                               std::pair{Eigen::Vector3i(5, 7, 9), Eigen::Vector3d(1.5, 2, 3)},
                               std::pair{Eigen::Vector3i(0, 0, 0), Eigen::Vector3d(0, 1, 1)}}) {
    ImageDescriptorWorld w = makeWorld(size, spacing);
    Eigen::Matrix4d const I = Eigen::Matrix4d::Identity();
    EXPECT_TRUE((w.pixelToImageMatrix() * w.imageToPixelMatrix()).isApprox(I, 1e-12));
    EXPECT_TRUE((w.textureToImageMatrix() * w.imageToTextureMatrix()).isApprox(I, 1e-12));
    EXPECT_TRUE((w.pixelToTextureMatrix() * w.textureToPixelMatrix()).isApprox(I, 1e-12));
    EXPECT_TRUE((w.pixelToWorldMatrix() * w.worldToPixelMatrix()).isApprox(I, 1e-12));
    EXPECT_TRUE((w.textureToWorldMatrix() * w.worldToTextureMatrix()).isApprox(I, 1e-12));
    EXPECT_TRUE((w.imageToWorldMatrix() * w.worldToImageMatrix()).isApprox(I, 1e-12));
    // The chains agree: pixel -> texture -> image equals pixel -> image.
    EXPECT_TRUE((w.textureToImageMatrix() * w.pixelToTextureMatrix()).isApprox(w.pixelToImageMatrix(), 1e-12));
  }
}

TEST(ImageDescriptorWorld, PixelCentresAndImageOrigin) {
  ImageDescriptor d(PixelType::Float, 4, 2, 1);
  d.setSpacing(Eigen::Vector3d(2, 3, 1), true);
  ImageDescriptorWorld w(d);
  auto apply = [](Eigen::Matrix4d const& m, Eigen::Vector3d p) -> Eigen::Vector3d {
    return (m * p.homogeneous()).head<3>();
  };
  // The image centre (pixel (1.5, 0.5, 0)) is the image-space origin.
  EXPECT_TRUE(apply(w.pixelToImageMatrix(), {1.5, 0.5, 0}).isZero(1e-12));
  // Pixel 0 sits half a pixel inside the image edge: texture 1/8 along x.
  EXPECT_NEAR(apply(w.pixelToTextureMatrix(), {0, 0, 0}).x(), 0.125, 1e-12);
  // Texture (0, 0) is the outer corner: image (-4, -3).
  EXPECT_TRUE(apply(w.textureToImageMatrix(), {0, 0, 0.5}).isApprox(Eigen::Vector3d(-4, -3, 0), 1e-12));
  // A pure translation pose moves the world point of the centre.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(100, 0, 0);
  w.setMatrixToWorld(pose);
  EXPECT_TRUE(w.pixelToWorld({1.5, 0.5, 0}).isApprox(Eigen::Vector3d(100, 0, 0), 1e-12));
  // Backwards by hand: (102, 3) less the pose is (2, 3) in the image, which is one pixel per axis
  // at spacing (2, 3). Added to the centre (1.5, 0.5), that gives (2.5, 1.5).
  EXPECT_TRUE(w.worldToPixel({102, 3, 0}).isApprox(Eigen::Vector3d(2.5, 1.5, 0), 1e-12));
}
