// The cropping mask keeps the slab between its borders, also through its explicit image; inverted, it keeps
// exactly the rest.
#include "Lib/CroppingMask.h"

#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

TEST(CroppingMask, KeepsTheSlabBetweenTheBorders) {
  struct Case {
    int slices, k;
    bool empty;
  };
  // sliceRatio 0.2 of 50 slices: k = 10; 0.5 of 50 leaves nothing.
  for (Case c : {Case{50, 10, false}, Case{50, 0, false}, Case{50, 25, true}, Case{7, 3, false}}) {
    SCOPED_TRACE(::testing::Message() << c.slices << " slices, k = " << c.k);
    CroppingMask mask(Eigen::Vector3i(4, 3, c.slices));
    mask.setBorder(Eigen::Vector3i(0, 0, c.k), Eigen::Vector3i(0, 0, c.k));
    EXPECT_EQ(mask.empty(), c.empty);
    SharedImage image{std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(4, 3, c.slices), 1))};
    auto explicitMask = mask.createExplicitMask(image);
    ASSERT_NE(explicitMask, nullptr);
    for (int z = 0; z < c.slices; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
          double want = z >= c.k && z < c.slices - c.k ? 1 : 0;
          ASSERT_EQ(explicitMask->mem()->valueAt(x, y, z), want) << x << " " << y << " " << z;
        }
  }
}

TEST(CroppingMask, BordersInEveryAxisAndImageFit) {
  CroppingMask mask(Eigen::Vector3i(6, 5, 4));
  mask.setBorder(Eigen::Vector3i(1, 2, 0), Eigen::Vector3i(2, 0, 1));
  EXPECT_EQ(mask.maskValue({0, 2, 0}, {}), 0u);
  EXPECT_EQ(mask.maskValue({1, 2, 0}, {}), 1u);
  EXPECT_EQ(mask.maskValue({3, 4, 2}, {}), 1u);
  EXPECT_EQ(mask.maskValue({4, 4, 2}, {}), 0u);
  EXPECT_EQ(mask.maskValue({3, 1, 2}, {}), 0u);
  EXPECT_EQ(mask.maskValue({3, 4, 3}, {}), 0u);
  SharedImage other{std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(6, 5, 3), 1))};
  EXPECT_FALSE(mask.isCompatible(&other));
  EXPECT_EQ(mask.createExplicitMask(other), nullptr);
}

TEST(CroppingMask, InvertedKeepsExactlyTheOutside) {
  Eigen::Vector3i const size(6, 5, 4), lower(1, 2, 0), upper(2, 0, 1);
  CroppingMask plain(size, lower, upper), inverted(size, lower, upper, true);
  EXPECT_FALSE(plain.inverted());
  EXPECT_TRUE(inverted.inverted());
  EXPECT_EQ(inverted.lower(), lower);
  EXPECT_EQ(inverted.upper(), upper);
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x)
        ASSERT_NE(plain.isInside({x, y, z}), inverted.isInside({x, y, z})) << x << " " << y << " " << z;
  EXPECT_TRUE(inverted.isInside({-1, 2, 2}));  // beyond the box is outside of it
  // Emptiness: an inverted mask is empty when its box covers everything, a plain one when the box is empty.
  EXPECT_TRUE(CroppingMask(size, {0, 0, 0}, {0, 0, 0}, true).empty());
  EXPECT_FALSE(CroppingMask(size, {0, 0, 2}, {0, 0, 2}, true).empty());
  EXPECT_TRUE(CroppingMask(size, {0, 0, 2}, {0, 0, 2}).empty());
}

}  // namespace
}  // namespace Tessarin
