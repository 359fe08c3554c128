// Inpainting keeps every unmasked pixel, fills the masked ones within the range of the known values (a mean
// of neighbours never leaves it), reproduces a constant exactly, and refuses a mask with nothing known.
// Also the landmark rasteriser: discs of the given radius at the world points of each frame's clouds.
#include "Lib/ImageInpaintingAlgorithm.h"
#include "Lib/LandmarksToImageAlgorithm.h"
#include "Lib/PointCloud.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

std::shared_ptr<SharedImage> image(int w, int h, std::function<double(int, int)> const& f, PixelType type = PixelType::Float) {
  auto mem = MemImage::create(ImageDescriptor(type, w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mem->setElementFromDouble(mem->elementIndex(x, y), f(x, y));
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

TEST(ImageInpainting, FillsMaskedPixelsFromTheirSurroundings) {
  struct Case {
    char const* name;
    std::function<double(int, int)> value;
    std::function<bool(int, int)> keep;
  };
  // Each case pairs the true values with a predicate for the known pixels. The second one fills
  // outwards to the image border, where masked pixels have known neighbours on one side only.
  Case const cases[] = {
      {"disc hole in a ramp", [](int x, int y) { return 3.0 * x + y; },
       [](int x, int y) { return (x - 20) * (x - 20) + (y - 15) * (y - 15) > 36; }},
      {"outside of a disc", [](int x, int y) { return 100.0 + x * y % 7; },
       [](int x, int y) { return (x - 20) * (x - 20) + (y - 15) * (y - 15) < 100; }},
      {"constant with a hole", [](int, int) { return 42.0; }, [](int x, int) { return x < 10 || x > 30; }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Masked pixels start at -1e6, so if one of them leaked into a mean, the result would fall far
    // below the lower bound.
    auto frame = image(40, 30, [&](int x, int y) { return c.keep(x, y) ? c.value(x, y) : -1e6; });
    // A nonzero mask value marks a pixel to keep, and zero marks one to fill.
    auto mask = image(40, 30, [&](int x, int y) { return c.keep(x, y) ? 1 : 0; }, PixelType::UByte);
    // The bounds are taken over the known pixels alone, because the fill may draw on nothing else.
    double lo = 1e300, hi = -1e300;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        if (c.keep(x, y)) lo = std::min(lo, c.value(x, y)), hi = std::max(hi, c.value(x, y));
    ImageInpaintingAlgorithm inpainting(*frame, mask.get());
    inpainting.compute();
    ASSERT_EQ(inpainting.status(), Algorithm::Success);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        // The algorithm works in place, so the result is read from the same frame that was passed
        // in.
        double const v = frame->mem()->valueAt(x, y);
        if (c.keep(x, y)) EXPECT_EQ(v, float(c.value(x, y)));
        else EXPECT_TRUE(v >= lo - 1e-3 && v <= hi + 1e-3) << x << "," << y << ": " << v;
      }
    if (std::string(c.name) == "constant with a hole") { EXPECT_EQ(frame->mem()->valueAt(20, 10), 42.0); }
  }
}

TEST(ImageInpainting, RefusesNothingToFillFromAndMissingMasks) {
  auto frame = image(8, 8, [](int, int) { return 5.0; });
  auto none = image(8, 8, [](int, int) { return 0.0; }, PixelType::UByte);
  auto small = image(4, 4, [](int, int) { return 1.0; }, PixelType::UByte);
  // The three masks are one with no known pixel, one of 4 x 4 for an 8 x 8 frame, and none at all.
  // Each must be refused.
  for (SharedImage const* mask : {none.get(), small.get(), static_cast<SharedImage*>(nullptr)}) {
    ImageInpaintingAlgorithm inpainting(*frame, mask);
    inpainting.compute();
    EXPECT_EQ(inpainting.status(), Algorithm::UnusableInput);
  }
  EXPECT_EQ(frame->mem()->valueAt(3, 3), 5.0);
}

TEST(LandmarksToImage, DrawsADiscAtEveryPointOfTheFrame) {
  SharedImageSet frames(image(30, 20, [](int, int) { return 0.0; }));
  frames.add(image(30, 20, [](int, int) { return 0.0; }));
  for (int i = 0; i < 2; ++i) frames.get(i)->setSpacing(Eigen::Vector3d(0.5, 0.5, 1), true);
  // The point is (2, 1) pixels from the centre at 0.5 spacing, and the centre of 30 x 20 pixels is
  // (14.5, 9.5).
  PointCloud cloud({{1.0, 0.5, 0.0}});  // world; pixel (16.5, 10.5) of a 30 x 20 frame centred on 0
  LandmarksToImageAlgorithm landmarks(frames, {{&cloud}});
  // The radius counts pixels, not world units: at 0.5 spacing, 3 world units would reach 6 pixels
  // and fail the d2 <= 9 comparison below.
  landmarks.p_radius.setValue(3);
  landmarks.compute();
  ASSERT_EQ(landmarks.status(), Algorithm::Success);
  OwningDataList out = landmarks.takeOutput();
  // The reference points to an element of the list, so the list is kept in a named variable until
  // the checks are done.
  SharedImageSet const& set = *static_cast<SharedImageSet*>(out[0]);
  ASSERT_EQ(set.size(), 2);
  int lit = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      double const d2 = (x - 16.5) * (x - 16.5) + (y - 10.5) * (y - 10.5);
      // With the centre at half-pixel positions d2 is always a whole number plus 0.5, so no pixel
      // lies exactly on the rim and rounding cannot decide the outcome.
      EXPECT_EQ(set.mem(0)->valueAt(x, y), d2 <= 9 ? 1.0 : 0.0) << x << "," << y;
      lit += set.mem(1)->valueAt(x, y) != 0;
    }
  EXPECT_EQ(lit, 0);  // the second frame has no clouds
}

}  // namespace
}  // namespace Tessarin
