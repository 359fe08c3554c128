// Dense deformations and baking them into images, against images and displacements given in closed form.
#include "Lib/BakeDeformationAlgorithm.h"
#include "Lib/GlDenseDeformation.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

/// A displacement that is affine in the image point: d(p) = a p + b.
class AffineDeformation : public Deformation {
public:
  // The matrix acts on millimetres in the image plane. A zero matrix leaves a constant shift by b,
  // which the baking tests use.
  AffineDeformation(Eigen::Matrix3d a, Eigen::Vector3d b) : m_a(std::move(a)), m_b(std::move(b)) {}
  Eigen::Vector3d displacement(Eigen::Vector3d const& p) const override { return m_a * p + m_b; }

private:
  Eigen::Matrix3d m_a;
  Eigen::Vector3d m_b;
};

// Fills a frame from a function of the pixel indices. With the spacing of 0.5 mm set here, a
// displacement in millimetres counts double in pixels: 0.25 mm is half a pixel.
std::shared_ptr<SharedImage> frame(PixelType type, int w, int h, std::function<double(int, int)> const& f) {
  auto mem = MemImage::create(ImageDescriptor(type, w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mem->setElementFromDouble(mem->elementIndex(x, y), f(x, y));
  auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
  image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  return image;
}

TEST(DenseDeformation, SamplesADeformationAndInterpolatesLinearly) {
  auto image = frame(PixelType::Float, 12, 10, [](int, int) { return 0.0; });
  Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
  // Each axis is displaced according to the other, with different signs and sizes, so swapped axes
  // or components would show up.
  a(0, 1) = 0.1;
  a(1, 0) = -0.2;
  AffineDeformation affine(a, Eigen::Vector3d(0.3, -0.4, 0));
  auto dense = GlDenseDeformation::createFrom(affine, *image);
  SharedImage const& field = dense->displacementField();
  EXPECT_EQ(field.descriptor().channels(), 3);
  EXPECT_EQ(field.descriptor().pixelType(), PixelType::Float);
  // Between grid pixels the field of an affine displacement is exact (up to float storage).
  for (Eigen::Vector3d p : {Eigen::Vector3d(0.1, -0.3, 0), Eigen::Vector3d(-2.2, 1.7, 0), Eigen::Vector3d(2.6, 2.1, 0)}) {
    // For the first point (0.1, -0.3) this gives x = 0.1 * -0.3 + 0.3 = 0.27 and y = -0.2 * 0.1 -
    // 0.4 = -0.42.
    Eigen::Vector3d want = affine.displacement(p);
    EXPECT_LT((dense->displacement(p) - want).norm(), 1e-6) << p.transpose();
    EXPECT_LT((dense->displacementAtWorld(image->matrixToWorld().topLeftCorner<3, 3>() * p) - want).norm(), 1e-6);
  }
  // Beyond the grid the edge value holds.
  Eigen::Vector3d edge = affine.displacement(Eigen::Vector3d(2.75, 0, 0));
  // Twelve pixels 0.5 mm apart, centred on zero, put the last column at 5.5 * 0.5 = 2.75 mm. A
  // query at 40 mm must therefore give the displacement found there, (0.3, -0.95), and not an
  // extrapolated one.
  EXPECT_LT((dense->displacement(Eigen::Vector3d(40, 0, 0)) - edge).norm(), 1e-6);
}

TEST(BakeDeformation, ResamplesAtPositionPlusDisplacement) {
  // Image values linear in the pixel index and a displacement of (1, -0.5) mm = (2, -1) pixels: the baked
  // image holds f(x + 2, y - 1), clamped to the edge.
  auto f = [](double x, double y) { return 3.0 * x + 10.0 * y + 5.0; };
  // Both types can be compared exactly: the shift is a whole number of pixels and f yields
  // integers from 5 to 128, which an unsigned short holds without rounding.
  for (PixelType type : {PixelType::Float, PixelType::UShort}) {
    auto image = frame(type, 12, 10, [&](int x, int y) { return f(x, y); });
    image->setDeformation(std::make_shared<AffineDeformation>(Eigen::Matrix3d::Zero(), Eigen::Vector3d(1.0, -0.5, 0)));
    SharedImageSet set(image);
    BakeDeformationAlgorithm bake(set, &set);
    bake.compute();
    ASSERT_EQ(bake.status(), Algorithm::Success);
    auto out = bake.takeOutput().extractFirstImage();
    ASSERT_TRUE(out);
    SharedImage const& baked = *out->get(0);
    // The result must carry no deformation, otherwise the displacement would be applied a second
    // time when the image is used.
    EXPECT_EQ(baked.deformation(), nullptr);
    // Pixel (0, 1) reads f(2, 0) = 11, while pixel (11, 0) is clamped on both axes and reads f(11,
    // 0) = 38.
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x)
        EXPECT_EQ(baked.mem()->valueAt(x, y), f(std::min(x + 2, 11), std::max(y - 1, 0))) << pixelTypeName(type) << x << ", " << y;
    EXPECT_EQ(image->mem()->valueAt(0, 0), f(0, 0)) << "the input stays";
  }
}

TEST(BakeDeformation, DenseFieldOnAnotherGridMovesFeaturesToTheirIdealPlace) {
  // A field on a coarser rotated grid holding a smooth affine displacement; the image is linear, so the
  // baked value at p is f(p + d(p)) exactly wherever p + d(p) stays inside.
  auto image = frame(PixelType::Double, 20, 16, [](int x, int y) { return 2.0 * x - 0.5 * y; });
  // Nine samples 1.5 mm apart span 12 mm, enough to cover the image of 9.5 x 7.5 mm between its
  // outer pixel centres even with the grid turned by 0.2 radians. No image point has to rely on
  // clamped field values.
  ImageDescriptor gridDescriptor(PixelType::Float, 9, 9);
  gridDescriptor.setSpacing(Eigen::Vector3d(1.5, 1.5, 1.0), true);
  Eigen::Matrix4d gridPose = Eigen::Matrix4d::Identity();
  gridPose.topLeftCorner<2, 2>() << std::cos(0.2), -std::sin(0.2), std::sin(0.2), std::cos(0.2);
  GlDenseDeformation field(ImageDescriptorWorld(gridDescriptor, gridPose));
  auto* d = field.displacementField().typedMem<float>();
  Eigen::Matrix4d gridPixelToWorld = field.displacementField().pixelToWorldMatrix();
  auto displacementAt = [](Eigen::Vector3d const& w) { return Eigen::Vector3d(0.05 * w.y() + 0.2, -0.04 * w.x(), 0); };
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) {
      // The displacement is evaluated at the world position of each grid pixel, so the rotation of
      // the grid enters through the position only.
      Eigen::Vector3d v = displacementAt((gridPixelToWorld * Eigen::Vector4d(x, y, 0, 1)).head<3>());
      // The vector is stored along the world axes and not turned into those of the grid, in line
      // with the expected value below, which adds it directly to a world point.
      for (int c = 0; c < 3; ++c) d->at(x, y, 0, c) = float(v[c]);
    }
  auto shared = std::make_shared<GlDenseDeformation>(field);
  image->setDeformation(shared);
  auto baked = BakeDeformationAlgorithm::bake(*image, shared.get(), false);
  ASSERT_TRUE(baked);
  Eigen::Matrix4d toWorld = image->pixelToWorldMatrix(), toPixel = image->worldToPixelMatrix();
  // The loops leave out a border of at least four pixels. Within them the displacement stays below
  // 0.3 mm, about 0.6 pixels, so no sample reaches the edge, where clamping would break the linear
  // formula.
  for (int y = 4; y < 12; ++y)
    for (int x = 5; x < 15; ++x) {
      Eigen::Vector3d p = (toWorld * Eigen::Vector4d(x, y, 0, 1)).head<3>();
      // The expected source position is built in world space and then converted to pixels: the
      // point is moved first, and only then mapped back into the image.
      Eigen::Vector3d q = (toPixel * (p + displacementAt(p)).homogeneous()).head<3>();
      // The tolerance allows for the field being stored as float, although the image itself is
      // double.
      EXPECT_NEAR(baked->valueAt(x, y), 2.0 * q.x() - 0.5 * q.y(), 1e-5) << x << ", " << y;
    }
}

TEST(BakeDeformation, FramesWithoutDeformationAreCopiedAndBadInputRefused) {
  auto a = frame(PixelType::UByte, 4, 3, [](int x, int y) { return x + 4 * y; });
  auto b = frame(PixelType::UByte, 4, 3, [](int x, int) { return 10 * x; });
  // Only the second frame is deformed, so one run covers both the plain copy and the resampling.
  b->setDeformation(std::make_shared<AffineDeformation>(Eigen::Matrix3d::Zero(), Eigen::Vector3d(0.25, 0, 0)));
  SharedImageSet set;
  set.add(a);
  set.add(b);
  BakeDeformationAlgorithm bake(set);
  bake.compute();
  ASSERT_EQ(bake.status(), Algorithm::Success);
  auto out = bake.takeOutput().extractFirstImage();
  // A frame without a deformation still yields an output frame, which keeps the indices of input
  // and output aligned.
  ASSERT_EQ(out->size(), 2);
  EXPECT_EQ(out->get(0)->mem()->valueAt(2, 1), 6.0);
  EXPECT_EQ(out->get(1)->mem()->valueAt(1, 0), 15.0) << "half a pixel: the mean of 10 and 20";
  Log::ScopedCapture quiet;
  SharedImageSet empty, one(a);
  BakeDeformationAlgorithm none(empty);
  none.compute();
  // An empty set is reported through the status rather than by an exception.
  EXPECT_EQ(none.status(), Algorithm::UnusableInput);
  // Two input frames against a second set with one frame: the counts do not pair up, so the run is
  // refused.
  BakeDeformationAlgorithm mismatched(set, &one);
  mismatched.compute();
  EXPECT_EQ(mismatched.status(), Algorithm::UnusableInput);
}

}  // namespace
}  // namespace Tessarin
