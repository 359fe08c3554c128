// The fluoroscopy field mask finds the box of the exposed disc; the registration moves a template onto the
// blob it was cut from, to a fraction of a pixel, from a start a few pixels away.
#include "Reg/ImageRegistration.h"
#include "Seg/MaskFluoroImageAlgorithm.h"

#include "Lib/CroppingMask.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Tessarin {
namespace {

std::shared_ptr<SharedImage> frame(int w, int h, double spacing, std::function<double(Eigen::Vector2d const&)> const& f) {
  auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(w, h, 1))));
  image->setSpacing(Eigen::Vector3d(spacing, spacing, 1), true);
  TypedImage<float>& m = *image->typedMem<float>();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at(x, y) = float(f(image->pixelToWorld(Eigen::Vector3d(x, y, 0)).head<2>()));
  image->setDirtyMem();
  return image;
}

TEST(MaskFluoro, CropsToTheExposedDisc) {
  // Pixel (x, y) of a 100 x 80 frame of spacing 1 sits at world (x - 49.5, y - 39.5); the disc of radius 20
  // about world (5.5, -4.5), i.e. pixel (55, 35), covers columns 35..75 and rows 15..55.
  SharedImageSet set(frame(100, 80, 1.0, [](Eigen::Vector2d const& w) {
    return (w - Eigen::Vector2d(5.5, -4.5)).norm() <= 20 ? 800.0 : 3.0;
  }));
  set.add(frame(10, 10, 1.0, [](Eigen::Vector2d const&) { return 7.0; }));
  MaskFluoroImageAlgorithm fluoro(set);
  fluoro.compute();
  ASSERT_EQ(fluoro.status(), Algorithm::Success);
  auto const* crop = dynamic_cast<CroppingMask const*>(set.get(0)->mask().get());
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(crop->lowerBorder(), Eigen::Vector3i(35, 15, 0));
  EXPECT_EQ(crop->upperBorder(), Eigen::Vector3i(99 - 75, 79 - 55, 0));
  EXPECT_EQ(set.get(1)->mask(), nullptr);  // a flat frame shows no field
}

TEST(ImageRegistration, MovesATemplateOntoItsBlob) {
  Eigen::Vector2d const blob(3.3, -2.15);
  auto blobAt = [](Eigen::Vector2d const& c) {
    return [c](Eigen::Vector2d const& w) { return 100.0 * std::exp(-(w - c).squaredNorm() / 8.0); };
  };
  SharedImageSet fixed(frame(80, 60, 0.5, blobAt(blob)));
  SharedImageSet moving(frame(24, 24, 0.25, blobAt(Eigen::Vector2d::Zero())));
  Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
  start(0, 3) = 2.0;
  start(1, 3) = -1.0;
  moving.get(0)->setMatrixToWorld(start);
  ImageRegistration registration(fixed, moving);
  registration.parametric().affine = true;
  registration.compute();
  ASSERT_EQ(registration.status(), Algorithm::Success);
  Eigen::Vector2d const found = moving.get(0)->matrixToWorld().block<2, 1>(0, 3);
  EXPECT_LT((found - blob).norm(), 0.03);
  EXPECT_GT(registration.similarity(), 0.99);

  SharedImageSet empty;
  ImageRegistration refused(fixed, empty);
  refused.compute();
  EXPECT_EQ(refused.status(), Algorithm::UnusableInput);
}

}  // namespace
}  // namespace Tessarin
