// Free-form deformations, their fixed-point inverse and the lens-distortion field, against closed forms: the
// B-spline grid reproduces constant and linear control values exactly, an inverse undoes its deformation, and
// the lens field sends every pixel to the point that the distortion formula maps back onto it.
#include "Lib/FreeFormDeformation.h"
#include "Lib/GlDenseDeformation.h"
#include "Lib/InvertDeformationAlgorithm.h"
#include "Lib/OpenCvDistortion.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

std::shared_ptr<SharedImage> blank(int w, int h, double spacing) {
  auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::Float, w, h))));
  image->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
  return image;
}

TEST(FreeFormDeformation, ReproducesConstantAndLinearControlValues) {
  auto image = blank(40, 30, 0.5);  // 20 x 15 mm
  FreeFormDeformation ffd(Eigen::Vector3i(4, 3, 0), *image);
  EXPECT_EQ(ffd.gridSize(), Eigen::Vector3i(7, 6, 1));
  EXPECT_FALSE(ffd.setDisplacement(std::vector<Eigen::Vector2f>(5)));
  Eigen::Vector3d const probes[] = {{0, 0, 0}, {-9.9, 7.4, 0}, {3.3, -2.2, 0}, {9.99, -7.49, 0}};
  for (auto const& p : probes) EXPECT_EQ(ffd.displacement(p), Eigen::Vector3d::Zero());

  std::vector<Eigen::Vector2f> constant(42, Eigen::Vector2f(0.75f, -1.25f));
  ASSERT_TRUE(ffd.setDisplacement(constant));
  for (auto const& p : probes) EXPECT_LT((ffd.displacement(p) - Eigen::Vector3d(0.75, -1.25, 0)).norm(), 1e-6);

  // Control point (i, j) sits at knot (i - 1, j - 1) of 5 mm cells from the lower edge (-10, -7.5): values
  // linear in the knot position give that linear function everywhere inside the image.
  std::vector<Eigen::Vector2f> linear;
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 7; ++i) {
      double const x = -10 + 5.0 * (i - 1), y = -7.5 + 5.0 * (j - 1);
      linear.emplace_back(float(0.1 * x - 0.05 * y), float(0.2 * y + 1));
    }
  ASSERT_TRUE(ffd.setDisplacement(linear));
  for (auto const& p : probes)
    EXPECT_LT((ffd.displacement(p) - Eigen::Vector3d(0.1 * p.x() - 0.05 * p.y(), 0.2 * p.y() + 1, 0)).norm(), 1e-5)
        << p.transpose();
}

TEST(InvertDeformation, InverseUndoesTheDeformation) {
  auto image = blank(24, 20, 1.0);
  SharedImageSet set;
  set.add(image);
  auto ffd = std::make_shared<FreeFormDeformation>(Eigen::Vector3i(3, 3, 0), *image);
  std::vector<Eigen::Vector2f> d;
  for (int k = 0; k < ffd->gridSize().prod(); ++k) d.emplace_back(float(0.8 * std::sin(k)), float(0.6 * std::cos(3 * k)));
  ASSERT_TRUE(ffd->setDisplacement(d));
  InvertDeformationAlgorithm invert(set, ffd);
  Properties p;
  invert.configuration(&p);
  p.setParam("iterations", 10);
  invert.configure(&p);
  invert.compute();
  ASSERT_EQ(invert.status(), Algorithm::Success);
  auto inverse = invert.inverseDeformation();
  ASSERT_TRUE(inverse);
  // A feature at q moves to q + v(q): baking samples there at (q + v) + d(q + v), which must be q again.
  // The probes are pixel centres, where the dense inverse is sampled.
  for (Eigen::Vector3d q : {Eigen::Vector3d(0.5, 0.5, 0), Eigen::Vector3d(-7.5, 4.5, 0), Eigen::Vector3d(6.5, -8.5, 0)}) {
    Eigen::Vector3d const moved = q + inverse->displacement(q);
    EXPECT_LT((moved + ffd->displacement(moved) - q).norm(), 1e-3) << q.transpose();
  }

  Properties bad;
  bad.setParam("iterations", 0);
  invert.configure(&bad);
  Log::ScopedCapture capture;
  invert.compute();
  EXPECT_EQ(invert.status(), Algorithm::UnusableInput);
  EXPECT_FALSE(invert.inverseDeformation());
}

TEST(OpenCvDistortion, FieldPointsAtTheUndistortedPixel) {
  std::array<double, 5> const k = {-0.9, 0.6, 0.001, -0.002, -0.5};
  Eigen::Matrix3d K;
  K << 300, 0, 40.5, 0, 300, 30.5, 0, 0, 1;
  auto image = blank(80, 60, 0.25);
  auto field = OpenCV::convertOpenCVDistortionToInverseDeformation(*image, k, K);
  ASSERT_TRUE(field);
  // The distortion formula, written out: it maps the undistorted point back onto the pixel.
  auto distort = [&](Eigen::Vector2d u) {
    double const a = (u.x() - K(0, 2)) / K(0, 0), b = (u.y() - K(1, 2)) / K(1, 1), r2 = a * a + b * b;
    double const radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
    double const ad = a * radial + 2 * k[2] * a * b + k[3] * (r2 + 2 * a * a);
    double const bd = b * radial + k[2] * (r2 + 2 * b * b) + 2 * k[3] * a * b;
    return Eigen::Vector2d(K(0, 0) * ad + K(0, 2), K(1, 1) * bd + K(1, 2));
  };
  auto const& f = *field->displacementField().typedMem<float>();
  for (Eigen::Vector2i p : {Eigen::Vector2i(0, 0), Eigen::Vector2i(79, 59), Eigen::Vector2i(40, 30), Eigen::Vector2i(5, 50)}) {
    Eigen::Vector2d const u = p.cast<double>() + Eigen::Vector2d(f.at(p.x(), p.y(), 0, 0), f.at(p.x(), p.y(), 0, 1)) / 0.25;
    EXPECT_LT((distort(u) - p.cast<double>()).norm(), 1e-3) << p.transpose();
  }
}

}  // namespace
}  // namespace Tessarin
