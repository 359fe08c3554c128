// Whole-image operations: crop boxes, block means, quarter turns, mirrorings and the float copy.
#include "Lib/ImageProcessing.h"

#include "Core/Log.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

namespace Tessarin::ImageProcessing {
namespace {

// Each value spells out its own position: 131 is row 1, column 3, channel 1. The unequal spacings
// likewise reveal swapped axes.
std::unique_ptr<TypedImage<std::int16_t>> ramp(int w, int h, int channels = 1) {
  auto img = TypedImage<std::int16_t>::create(Eigen::Vector3i(w, h, 1), channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) img->at(x, y, 0, c) = std::int16_t(100 * y + 10 * x + c);
  img->setSpacing(Eigen::Vector3d(0.5, 2.0, 1.0), true);
  return img;
}

TEST(ImageProcessing, CropKeepsTheBoxAndRefusesOneThatDoesNotFit) {
  auto img = ramp(5, 4, 2);
  // The first vector is the size and the second the offset. A size of -1 takes what the offset
  // leaves: from row 1 of 4 that is 3 rows. Columns 3 and 4 make up the width of 2.
  auto crop = createCropped(*img, Eigen::Vector3i(2, -1, -1), Eigen::Vector3i(3, 1, -1));
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->descriptor().size(), Eigen::Vector3i(2, 3, 1));
  EXPECT_EQ(crop->valueAt(0, 0, 0, 1), 100 + 30 + 1);
  Log::ScopedCapture quiet;
  // Three columns from offset 3 would end at 6 in an image 5 wide. The next call fails on its
  // offset of -2.
  EXPECT_FALSE(createCropped(*img, Eigen::Vector3i(3, 1, 1), Eigen::Vector3i(3, 0, 0)));
  EXPECT_FALSE(createCropped(*img, Eigen::Vector3i(1, 1, 1), Eigen::Vector3i(-2, 0, 0)));
}

TEST(ImageProcessing, DownsamplingAveragesBlocksAndScalesTheSpacing) {
  auto img = ramp(5, 4);
  // The flag is false, so the fifth column, which fills only half a block, is dropped; with true
  // it becomes a third column averaged over just the pixels it has.
  auto down = createDownsampled(*img, 2, 2, 1, false, Mean);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->descriptor().size(), Eigen::Vector3i(2, 2, 1));
  EXPECT_EQ(down->valueAt(1, 1), 275);  // mean of 220, 230, 320, 330
  EXPECT_EQ(down->descriptor().spacing(), Eigen::Vector3d(1.0, 4.0, 1.0));
  auto partial = createDownsampled(*img, 2, 2, 1, true, Mean);
  EXPECT_EQ(partial->descriptor().size(), Eigen::Vector3i(3, 2, 1));
  EXPECT_EQ(partial->valueAt(2, 0), 90);  // the last column alone: 40 and 140
}

TEST(ImageProcessing, QuarterTurnsComposeAndMirroringIsItsOwnInverse) {
  auto img = ramp(3, 2);
  // A quarter turn about Z swaps width and height, and the spacings have to move with them.
  auto r90 = createRotated(*img, AxisZ, 90, NoAxis);
  auto r180 = createRotated(*r90, AxisZ, 90, NoAxis);
  auto half = createRotated(*img, AxisZ, 180, NoAxis);
  ASSERT_TRUE(r90 && r180 && half);
  EXPECT_EQ(r90->descriptor().size(), Eigen::Vector3i(2, 3, 1));
  EXPECT_EQ(r90->descriptor().spacing(), Eigen::Vector3d(2.0, 0.5, 1.0));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(r180->valueAt(x, y), half->valueAt(x, y));
  // Half a turn maps the first pixel to the opposite corner. This ties the result to the source,
  // which comparing two rotated images cannot do.
  EXPECT_EQ(half->valueAt(0, 0), img->valueAt(2, 1));
  auto back = createRotated(*img, AxisZ, -90, NoAxis);
  auto again = createRotated(*back, AxisZ, 90, NoAxis);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(again->valueAt(x, y), img->valueAt(x, y));
  Log::ScopedCapture quiet;
  // Angles that are not multiples of 90 are refused, and so is a quarter turn about X for this
  // single-slice image.
  EXPECT_FALSE(createRotated(*img, AxisZ, 45, NoAxis));
  EXPECT_FALSE(createRotated(*img, AxisX, 90, NoAxis));

  // Flipping changes the image in place, so it runs on a clone and img stays available for
  // comparison.
  auto copy = img->clone();
  ASSERT_TRUE(computeFlipped(*copy, AxisX));
  // AxisX reverses the x coordinate: column 0 receives column 2 and the row stays the same.
  EXPECT_EQ(copy->valueAt(0, 1), img->valueAt(2, 1));
  ASSERT_TRUE(computeFlipped(*copy, AxisX));
  EXPECT_EQ(copy->valueAt(0, 1), img->valueAt(0, 1));
}

TEST(ImageProcessing, FloatCopyKeepsTheStoredNumbers) {
  auto img = ramp(3, 2);
  // Mode 0 converts the type without rescaling: 100 * 1 + 10 * 2 stays 120. Mode 1 yields no
  // image.
  auto f = createFloat(*img, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type(), PixelType::Float);
  EXPECT_EQ(f->valueAt(2, 1), 120.0);
  EXPECT_FALSE(createFloat(*img, 1));
}

}  // namespace
}  // namespace Tessarin::ImageProcessing
