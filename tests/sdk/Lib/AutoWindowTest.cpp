// Auto-windowing against quantiles counted by hand, colormap presets and transfer functions derived from them.
#include <gtest/gtest.h>

#include "Lib/AutoWindow.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/GlColormap.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TransferFunction.h"
#include "Lib/TypedImage.h"

namespace Tessarin {
namespace {

// A 10 x 10 frame holding the values first, first + 1, ..., first + 99 (in a shuffled order).
std::shared_ptr<SharedImage> ramp(float first, bool withZeros = false) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(10, 10, 1), 1);
  for (int i = 0; i < 100; ++i) (*mem)[std::size_t((i * 37) % 100)] = withZeros && i < 50 ? 0.0f : first + float(i);
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

TEST(AutoWindow, WindowSpansTheRequestedQuantiles) {
  SharedImageSet set(ramp(0));
  set.add(ramp(1000));
  struct Case {
    char const* what;
    bool focusOnly, ignoreZeros;
    double lower, upper;
    double lo, hi;
  } const cases[] = {
      // Of 100 sorted values v_k = k, quantile q is v_round(99 q).
      {"focus, 1 % to max", true, false, 0.01, 0.0, 1, 99},
      {"focus, full range", true, false, 0.0, 0.0, 0, 99},
      {"focus, 10 % each side", true, false, 0.1, 0.1, 10, 89},
      // 200 values 0..99, 1000..1099: the 25 % and 75 % quantiles fall at index 50 and 149.
      {"every frame", false, false, 0.25, 0.25, 50, 1049},
  };
  for (Case const& k : cases) {
    ASSERT_TRUE(Utils::autoWindow(&set, k.focusOnly, k.ignoreZeros, k.lower, k.upper)) << k.what;
    auto const* o = set.components().get<DisplayOptions2d>();
    ASSERT_TRUE(o) << k.what;
    EXPECT_DOUBLE_EQ(o->p_window.value(), k.hi - k.lo) << k.what;
    EXPECT_DOUBLE_EQ(o->p_level.value(), 0.5 * (k.lo + k.hi)) << k.what;
    EXPECT_TRUE(o->isWindowingInitialized()) << k.what;
  }
}

TEST(AutoWindow, ZerosFlatImagesAndEmptySets) {
  SharedImageSet zeros(ramp(0, true));  // 50 zeros and 50..99
  ASSERT_TRUE(Utils::autoWindow(&zeros, true, true, 0.0, 0.0));
  EXPECT_DOUBLE_EQ(zeros.components().get<DisplayOptions2d>()->p_window.value(), 49);
  EXPECT_DOUBLE_EQ(zeros.components().get<DisplayOptions2d>()->p_level.value(), 74.5);

  auto flat = TypedImage<float>::create(Eigen::Vector3i(4, 4, 1), 1);
  for (std::size_t i = 0; i < 16; ++i) (*flat)[i] = 7;
  SharedImageSet one(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(flat))));
  ASSERT_TRUE(Utils::autoWindow(&one, true, false, 0.01, 0.0));
  EXPECT_GT(one.components().get<DisplayOptions2d>()->p_window.value(), 0);  // still counts as set

  SharedImageSet empty;
  EXPECT_FALSE(Utils::autoWindow(&empty, true, false, 0.01, 0.0));
  EXPECT_FALSE(Utils::autoWindow(nullptr, true, false, 0.01, 0.0));
  EXPECT_EQ(empty.components().get<DisplayOptions2d>(), nullptr);
}

TEST(TransferFunction, DerivedFromAColormapWithAnAlphaRamp) {
  GlColormap hot(GlColormap::Hot, 256, 0);
  ASSERT_EQ(hot.size(), 256);
  EXPECT_TRUE(hot.entry(0).isApprox(Eigen::Vector4d(0, 0, 0, 1)));
  EXPECT_TRUE(hot.entry(255).isApprox(Eigen::Vector4d(1, 1, 1, 1)));
  // Stops black, red, yellow, white at 0, 1/3, 2/3, 1: entry 85 is exactly red.
  EXPECT_TRUE(hot.entry(85).isApprox(Eigen::Vector4d(1, 0, 0, 1)));

  TransferFunction tf;
  tf.deriveFrom(hot, TransferFunction::Colours | TransferFunction::AlphaRamp);
  ASSERT_EQ(tf.tissues().size(), 1u);
  ASSERT_EQ(tf.tissues()[0].keyPoints.size(), 256u);
  EXPECT_NEAR(tf.evaluate(0.5)[3], 0.5, 1e-12);
  EXPECT_TRUE(tf.evaluate(1.0 / 3).head<3>().isApprox(Eigen::Vector3d(1, 0, 0), 1e-9));
  // Halving the fifth value of every key point halves the opacity everywhere.
  for (auto& k : tf.tissues()[0].keyPoints) k[4] *= 0.5;
  EXPECT_NEAR(tf.evaluate(0.8)[3], 0.4, 1e-12);

  TransferFunction grey;
  grey.deriveFrom(hot, 0);  // neither colours nor ramp: grey, the map's alpha
  EXPECT_TRUE(grey.evaluate(0.25).isApprox(Eigen::Vector4d(0.25, 0.25, 0.25, 1), 1e-9));
  EXPECT_TRUE(TransferFunction().evaluate(0.3).isApprox(Eigen::Vector4d(0.3, 0.3, 0.3, 1)));
}

TEST(DisplayOptions2d, CopiesCarryMaskingAndTransferFunction) {
  DisplayOptions2d a, b;
  a.setMaskingMode(1);
  a.transferFunction().deriveFrom(GlColormap(GlColormap::Rainbow, 8, 0), TransferFunction::Colours);
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_EQ(b.maskingMode(), 1);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(b.isWindowingInitialized());
}

}  // namespace
}  // namespace Tessarin
