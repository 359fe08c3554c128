// The 2-D image renderer's masking mode and transfer function, read back from a 16 x 16 view of a
// 16 x 16 frame (view pixels are frame pixels).
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/GlColormap.h"
#include "Lib/MaskEditor.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

class SliceMaskingTest : public GlTest {};

TEST_F(SliceMaskingTest, MaskingModeOneDrawsOnlyTheMaskedPixels) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(16, 16, 1), 1);
  for (int i = 0; i < 256; ++i) (*mem)[std::size_t(i)] = float(i % 16);  // a ramp along x, 0 to 15
  mem->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  SharedImageSet set(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
  auto box = std::make_shared<BoxMask>(Eigen::Vector3i(16, 16, 1));
  box->p_max = Eigen::Vector3d(0.5, 1, 1);  // the left half
  set.get(0)->setMask(box);
  DisplayOptions2d& o = set.components().getOrCreate<DisplayOptions2d>();
  o.p_level = 7.5;
  o.p_window = 15;

  GlSliceView view(16, 16);
  view.setBackgroundColor(Eigen::Vector3d(0, 0, 1));
  view.slice().setData({{&set, &o}});
  auto pixel = [&](int x, int y) {
    unsigned char const* p = &view.image()[(std::size_t(y) * 16 + std::size_t(x)) * 4];
    return Eigen::Vector3i(p[0], p[1], p[2]);
  };
  struct Case {
    int mode;
    bool rightHalfDrawn;
  } const cases[] = {{0, true}, {1, false}};
  for (Case const& k : cases) {
    o.setMaskingMode(k.mode);
    view.render();
    // Grey value (x - 0) / 15 inside; the blue background where the mask leaves pixels out.
    EXPECT_NEAR(pixel(4, 8).x(), 255.0 * 4 / 15, 2) << k.mode;
    EXPECT_EQ(pixel(4, 8).z(), pixel(4, 8).x()) << k.mode;
    if (k.rightHalfDrawn) EXPECT_NEAR(pixel(12, 8).x(), 255.0 * 12 / 15, 2) << k.mode;
    else EXPECT_EQ(pixel(12, 8), Eigen::Vector3i(0, 0, 255)) << k.mode;
  }

  // A transfer function colours the window: the hot map is pure red a third of the way up.
  o.setMaskingMode(0);
  o.transferFunction().deriveFrom(GlColormap(GlColormap::Hot, 256, 0), TransferFunction::Colours);
  view.render();
  EXPECT_NEAR(pixel(5, 3).x(), 255, 3);
  EXPECT_NEAR(pixel(5, 3).y(), 0, 3);
  EXPECT_NEAR(pixel(15, 3).y(), 255, 3);  // white at the top of the window
}

}  // namespace
}  // namespace Tessarin
