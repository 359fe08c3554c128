// Crop, downsampling, quarter turns and mirrorings of frames: sizes and where each pixel goes.
#include "preprocessing/LoadTransform.h"
#include "preprocessing/PreprocessingFixtures.h"

#include <gtest/gtest.h>

namespace Tessarin::CT::Preprocessing {
namespace {

// A 3 x 2 frame: value 10 y + x.
std::shared_ptr<SharedImage> small() {
  return ImageMath::test::makeImage<std::uint16_t>(Eigen::Vector3i(3, 2, 1), 1, [](int x, int y, int, int) { return 10.0 * y + x; });
}

// Reads pixels through valueAt as doubles, so one helper serves any pixel type. The outer index is
// y, so an expected table reads like the frame itself, row 0 first.
std::vector<std::vector<double>> rows(SharedImage const& f) {
  std::vector<std::vector<double>> out(f.descriptor().height());
  for (int y = 0; y < f.descriptor().height(); ++y)
    for (int x = 0; x < f.descriptor().width(); ++x) out[y].push_back(f.mem()->valueAt(x, y));
  return out;
}

TEST(LoadTransform, QuarterTurnsAndMirrorings) {
  using Rows = std::vector<std::vector<double>>;
  struct Case {
    // Named in each failure message, since all cases share the same two checks.
    char const* name;
    bool left, right, horizontal, vertical;
    Rows want;
  };
  for (Case const& c : {
           // The source rows are {0, 1, 2} and {10, 11, 12}. A clockwise turn makes the frame 2 x
           // 3, and new pixel (x, y) comes from source (y, 1 - x): the first row {10, 0} is source
           // column 0 read from the bottom up. Flips act on the turned frame, so left gives {2,
           // 12}, {1, 11}, {0, 10} and the mirroring along y then reverses those rows.
           Case{"right (clockwise)", false, true, false, false, {{10, 0}, {11, 1}, {12, 2}}},
           Case{"left", true, false, false, false, {{2, 12}, {1, 11}, {0, 10}}},
           Case{"both rotations: left", true, true, false, false, {{2, 12}, {1, 11}, {0, 10}}},
           Case{"left, mirrored along y", true, false, false, true, {{0, 10}, {1, 11}, {2, 12}}},
           Case{"right with both flips: mirrored along x only", false, true, true, true, {{0, 10}, {1, 11}, {2, 12}}},
           Case{"vertical flip", false, false, false, true, {{10, 11, 12}, {0, 1, 2}}},
           Case{"horizontal flip", false, false, true, false, {{2, 1, 0}, {12, 11, 10}}},
           Case{"both flips: a half turn", false, false, true, true, {{12, 11, 10}, {2, 1, 0}}},
       }) {
    auto frame = small();
    LoadTransform t;
    t.rotateLeft = c.left;
    t.rotateRight = c.right;
    t.flipHorizontal = c.horizontal;
    t.flipVertical = c.vertical;
    ASSERT_TRUE(applyLoadTransform(*frame, t)) << c.name;
    EXPECT_EQ(rows(*frame), c.want) << c.name;
  }
}

TEST(LoadTransform, CropAndDownsampleSizes) {
  struct Case {
    Eigen::Vector4i crop;
    bool downsample;
    Eigen::Vector3i size;
    double first;  // value of the new pixel (0, 0): 1000 y + x of the source (a mean when downsampled)
  };
  // The crop is left, right, top, bottom: 100 - 10 - 20 = 70 columns and 80 - 5 = 75 rows remain,
  // starting at source (10, 5), which holds 5010.
  for (Case const& c : {Case{{10, 20, 5, 0}, false, {70, 75, 1}, 5010},
                        Case{{0, 0, 0, 0}, true, {50, 40, 1}, 500.5},
                        Case{{10, 10, 0, 0}, true, {40, 40, 1}, 510.5}}) {
    // Float holds both the largest value, 79099, and the half in a mean. Downsampling averages 2 x
    // 2 blocks: (0 + 1 + 1000 + 1001) / 4 = 500.5. Cropping comes first, so with 10 columns cut
    // the block is 10, 11, 1010, 1011 with mean 510.5.
    auto frame = ImageMath::test::makeImage<float>(Eigen::Vector3i(100, 80, 1), 1,
                                                   [](int x, int y, int, int) { return 1000.0 * y + x; });
    LoadTransform t;
    t.cropping = c.crop;
    t.downsample = c.downsample;
    ASSERT_TRUE(applyLoadTransform(*frame, t));
    EXPECT_EQ(frame->descriptor().size(), c.size);
    EXPECT_EQ(frame->mem()->valueAt(0, 0), c.first);
  }
}

TEST(LoadTransform, CropsThatDoNotFitAreRefused) {
  LoadTransform t;
  // 50 + 50 uses up all 100 columns and 40 + 40 all 80 rows; a negative margin is refused too.
  for (Eigen::Vector4i crop : {Eigen::Vector4i(50, 50, 0, 0), Eigen::Vector4i(-1, 0, 0, 0), Eigen::Vector4i(0, 0, 40, 40)}) {
    t.cropping = crop;
    EXPECT_FALSE(t.checkCrop(100, 80).empty()) << crop.transpose();
    auto frame = ImageMath::test::makeImage<float>(Eigen::Vector3i(100, 80, 1), 1);
    EXPECT_FALSE(applyLoadTransform(*frame, t));
    EXPECT_EQ(frame->descriptor().size(), Eigen::Vector3i(100, 80, 1)) << "a refused frame is unchanged";
  }
  // The tightest crop that still fits: 100 - 49 - 50 leaves one column and 80 - 79 one row.
  t.cropping = Eigen::Vector4i(49, 50, 0, 79);
  EXPECT_TRUE(t.checkCrop(100, 80).empty());
}

}  // namespace
}  // namespace Tessarin::CT::Preprocessing
