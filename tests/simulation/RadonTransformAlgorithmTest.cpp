// The Radon transform algorithm: selection rule, angles reaching the transform in single precision,
// replacement of an earlier sinogram, a refused zero step, and the configuration round trip.
#include "simulation/RadonTransformAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// Builds an 8 x 8 x slices float image of ones. The fill multiplies the pixel count by the
// channels because each pixel holds one value per channel. The set shares ownership of the image,
// so nothing else has to keep it alive.
std::unique_ptr<SharedImageSet> image(int channels = 1, int slices = 1) {
  auto m = TypedImage<float>::create(Eigen::Vector3i(8, 8, slices), channels);
  std::fill(m->pointer(), m->pointer() + m->pixelCount() * channels, 1.f);
  return std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(m)));
}

}  // namespace

// The lists in the cases hold bare pointers, so the four sets must outlive the loop.
TEST(RadonTransformAlgorithm, AcceptsOneSingleChannelImageSet) {
  auto one = image(), two = image(), rgb = image(2), volume = image(1, 8);
  struct Case {
    char const* what;
    DataList data;
    bool accepted;
  } const cases[] = {
      {"one image", DataList{one.get()}, true},
      {"two channels", DataList{rgb.get()}, false},
      {"two items", DataList{one.get(), two.get()}, false},
      {"a volume", DataList{volume.get()}, false},
      {"nothing", DataList{}, false},
  };
  for (auto const& c : cases) {
    // Starts from null in each round, so a refused selection also proves that no algorithm was
    // handed out. An accepted one belongs to the caller; deleting null does nothing.
    Algorithm* out = nullptr;
    EXPECT_EQ(RadonTransformAlgorithm::createCompatible(c.data, &out), c.accepted) << c.what;
    EXPECT_EQ(out != nullptr, c.accepted) << c.what;
    delete out;
  }
}

TEST(RadonTransformAlgorithm, AnglesInSinglePrecisionAndOneSinogramPerRun) {
  auto in = image();
  RadonTransformAlgorithm radon(*in);
  radon.compute();
  ASSERT_EQ(radon.status(), Algorithm::Success);
  OwningDataList first = radon.takeOutput();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(radon.takeOutput().empty());
  auto sino = first.extractFirstImage();
  EXPECT_EQ(sino->mem(0)->width(), 181);  // 0 to 180 by 1

  radon.p_maximumAngle = 18.0;
  radon.p_stepAngle = 0.1;  // the float nearest 0.1 reaches the transform: 181 angles, not 180
  radon.compute();
  radon.compute();  // replaces the first
  auto out = radon.takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  // The literal 181 below pins the count itself, since a rounding change inside angleCount would
  // move both sides of this comparison.
  EXPECT_EQ(out->mem(0)->width(), Radon2D::angleCount(0.f, 18.f, 0.1f));
  EXPECT_EQ(out->mem(0)->width(), 181);
  // With zero tolerance the spacing must be 0.1f widened to double, about 0.1000000015; a plain
  // double 0.1 would fail.
  EXPECT_NEAR(out->get(0)->descriptor().spacing().x(), double(0.1f), 0);
}

TEST(RadonTransformAlgorithm, ZeroStepIsRefusedWithoutOutput) {
  auto in = image();
  RadonTransformAlgorithm radon(*in);
  radon.p_stepAngle = 0.0;
  Log::ScopedCapture capture;
  radon.compute();
  EXPECT_EQ(radon.status(), Algorithm::UnusableInput);
  EXPECT_TRUE(radon.takeOutput().empty());
}

// The three values differ from the 0 to 180 by 1 of a default run, so a key lost on the way from a
// to b would show.
TEST(RadonTransformAlgorithm, ConfigurationRoundTrip) {
  auto in = image();
  RadonTransformAlgorithm a(*in);
  Properties p;
  p.setParam("minimumAngle", -5.0);
  p.setParam("maximumAngle", 5.0);
  p.setParam("stepAngle", 0.05);
  a.configure(&p);
  Properties written;
  a.configuration(&written);
  EXPECT_EQ(written.paramAttribute("stepAngle", "min"), std::optional<std::string>("0.0"));
  RadonTransformAlgorithm b(*in);
  b.configure(&written);
  EXPECT_EQ(b.p_minimumAngle, -5.0);
  EXPECT_EQ(b.p_maximumAngle, 5.0);
  // Exact equality on 0.05, which float cannot hold to double precision, shows that the setting
  // itself stays double.
  EXPECT_EQ(b.p_stepAngle, 0.05);
}
