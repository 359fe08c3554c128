// Connected components, distance fronts, fiducial circles and the normalised float copy.
#include <gtest/gtest.h>

#include <cmath>

#include "Lib/ConnectivityAnalysis.h"
#include "Lib/FiducialExtraction.h"
#include "Lib/ImageProcessing.h"
#include "Lib/LevelSet.h"
#include "Lib/TypedImage.h"

using namespace Tessarin;

// Each foreground pixel ends up labelled 1, 2, 3 in the order a row-by-row scan first meets its
// component. The diagonal pair comes first, then the pixel at the end of row 0, then the one in
// row 2.
TEST(ConnectivityAnalysis, EightConnectedComponentsInRasterOrder) {
  // Two diagonal pixels touch under 8-connectivity; the pixel at the right stands alone.
  std::vector<unsigned char> img{1, 0, 0, 1,  //
                                 0, 1, 0, 0,  //
                                 0, 0, 0, 1};
  // The buffer starts at 99, so the zero expected at index 1 proves that background labels are
  // written, not just left alone.
  std::vector<std::uint32_t> labels(12, 99);
  EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents<unsigned char>(img.data(), 4, 3, labels.data(), 8, 1), 3);
  EXPECT_EQ(labels[0], 1u);
  EXPECT_EQ(labels[5], 1u);
  EXPECT_EQ(labels[3], 2u);
  EXPECT_EQ(labels[11], 3u);
  EXPECT_EQ(labels[1], 0u);
  // With 4-connectivity the diagonal pair splits, giving 4 components. A connectivity of 6 has no
  // meaning here and is answered with -1.
  EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents<unsigned char>(img.data(), 4, 3, labels.data(), 4, 1), 4);
  EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents<unsigned char>(img.data(), 4, 3, labels.data(), 6, 1), -1);
}

TEST(LevelSet, FrontIsTheEuclideanDistanceCapped) {
  std::vector<float> buf(21 * 11);
  // The single seed is column 10 of row 5. Pixel (0, 0) lies about 11.2 away from it, so it holds
  // the cap of 6 instead.
  LevelSet::fastMarching2D(buf.data(), 21, 11, {{10, 5}}, 6.0);
  EXPECT_EQ(buf[5 * 21 + 10], 0.0f);
  EXPECT_NEAR(buf[5 * 21 + 13], 3.0f, 1e-4);
  EXPECT_NEAR(buf[8 * 21 + 14], 5.0f, 1e-4);  // (4, 3)
  EXPECT_EQ(buf[0], 6.0f);
  // Without seeds the whole buffer must be rewritten with the cap. The old seed pixel, 0 after the
  // first call, now reads 6.
  LevelSet::fastMarching2D(buf.data(), 21, 11, {}, 6.0);
  EXPECT_EQ(buf[5 * 21 + 10], 6.0f);
}

TEST(FiducialExtraction, CircleOfADarkDisc) {
  auto img = TypedImage<unsigned short>::create(Eigen::Vector3i(60, 50, 1));
  double const cx = 30.4, cy = 24.7, r = 8;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 60; ++x) {
      double const d = std::hypot(x - cx, y - cy);
      // The rim is a ramp one pixel wide, which carries the sub-pixel position of the edge: at d =
      // r the value is 0.2 + 0.8 * 0.5 = 0.6 of 60000, or 36000.
      img->at(x, y) = static_cast<unsigned short>(60000 * (d < r - 0.5 ? 0.2 : d > r + 0.5 ? 1.0 : 0.2 + 0.8 * (d - r + 0.5)));
    }
  FiducialExtraction f(*img);
  Eigen::Vector2d c;
  double radius = 1;
  // The start point is more than two pixels off the true centre and the radius starts at 1, so
  // neither can pass the tolerances below unless the search refines it.
  ASSERT_TRUE(f.findCircle({28, 26}, {18, 18}, c, radius));
  EXPECT_NEAR(c.x(), cx, 0.05);
  EXPECT_NEAR(c.y(), cy, 0.05);
  EXPECT_NEAR(radius, r, 0.3);
  // A flat image has no edges.
  auto flat = TypedImage<unsigned short>::create(Eigen::Vector3i(60, 50, 1));
  flat->fill(100);
  EXPECT_FALSE(FiducialExtraction(*flat).findCircle({30, 25}, {18, 18}, c, radius));
}

TEST(ImageProcessing, NormalisedFloatCopyPutsTheBackgroundNearOne) {
  auto img = TypedImage<unsigned short>::create(Eigen::Vector3i(40, 40, 1));
  img->fill(30000);
  for (int i = 0; i < 5; ++i) img->at(i, 0) = 65535;  // a few hot pixels
  for (int y = 10; y < 20; ++y)
    for (int x = 10; x < 20; ++x) img->at(x, y) = 9000;
  // Mode 2 divides by the background level and not by the maximum: 9000 / 30000 = 0.3. Scaling by
  // the hot pixels would leave the background near 0.46.
  auto f = ImageProcessing::createFloat(*img, 2);
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(static_cast<float>(f->valueAt(30, 30)), 1.0f);
  EXPECT_NEAR(f->valueAt(15, 15), 0.3, 1e-6);
  EXPECT_FALSE(ImageProcessing::createFloat(*img, 1));
}
