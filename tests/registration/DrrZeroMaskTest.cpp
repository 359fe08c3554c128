// The DRR zero mask against its closed form: value = shotMask(position, drr values) where the DRR value,
// held as the shot's pixel type, is not zero, else 0.
#include "registration/DrrZeroMask.h"

#include "GL/GlImage.h"
#include "GL/ImageMathGl.h"
#include "ImageMath/Array.h"
#include "ImageMath/MaskLeaf.h"
#include "ImageMath/OperatorNodes.h"
#include "ImageMath/Scalar.h"
#include "Lib/ImageMath/GlRuntime.h"
#include "Lib/IntensityMask.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

/// Inside (value 5) on columns below 3, outside elsewhere; ignores the pixel value.
class ColumnMask : public Mask {
public:
  // Returning 5 rather than 1 lets the tests see that the shot mask's own value passes through and
  // is not reduced to a 0/1 flag.
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override { return p.x() < 3 ? 5u : 0u; }
};

// The one caller attaches masks to this image and compares mask pointers, so the pixel contents
// play no part.
std::unique_ptr<SharedImageSet> drrSet(int channels = 1) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(6, 4, 1), channels))));
  return set;
}

}  // namespace

TEST(DrrZeroMask, ValueFollowsTheShotMaskWhereTheDrrIsNotZero) {
  struct Row {
    PixelType type;
    // True where holding the DRR value as this type drops the fraction, so that 0.5 counts as
    // zero; false for the floating types, where 0.5 is not zero.
    bool integer;
  } const rows[] = {
      {PixelType::Byte, true},   {PixelType::UByte, true}, {PixelType::Short, true},     {PixelType::UShort, true},
      {PixelType::Int, true},    {PixelType::UInt, true},  {PixelType::Float, false},    {PixelType::HalfFloat, false},
      {PixelType::Double, false},
  };
  auto shotMask = std::make_shared<ColumnMask>();
  for (Row const& r : rows) {
    SCOPED_TRACE(pixelTypeName(r.type));
    auto mask = makeDrrZeroMask(r.type, 1, shotMask);
    ASSERT_TRUE(mask);
    // The result depends on the DRR value as well as on the position, so the mask has to report
    // that it needs the pixel.
    EXPECT_TRUE(mask->requiresPixelValue());
    // 0.5 and 0.99 separate the two kinds of type: at x = 0 the integer types expect 0 and the
    // floating ones 5. Columns 2 and 3 lie on either side of ColumnMask's edge. 200 does not fit a
    // signed 8-bit value and is still expected to count as not zero.
    for (float v : {0.f, 0.5f, 0.99f, 1.f, 3.7f, 200.f})
      for (int x : {0, 2, 3, 5}) {
        // The closed form: integer shot types see the DRR value truncated toward zero.
        bool const nonZero = r.integer ? std::trunc(v) != 0 : v != 0;
        unsigned const expected = nonZero && x < 3 ? 5u : 0u;
        EXPECT_EQ(mask->maskValue({x, 1, 0}, Eigen::Vector4f(v, 0, 0, 0)), expected) << "v=" << v << " x=" << x;
      }
  }
  // Signed types truncate negative values toward zero too.
  EXPECT_EQ(makeDrrZeroMask(PixelType::Short, 1, shotMask)->maskValue({0, 0, 0}, Eigen::Vector4f(-0.7f, 0, 0, 0)), 0u);
  // -1.2 truncates to -1, which is not zero, so column 0 gives 5. Rounding down instead would turn
  // the -0.7 above into -1 and fail that check.
  EXPECT_EQ(makeDrrZeroMask(PixelType::Short, 1, shotMask)->maskValue({0, 0, 0}, Eigen::Vector4f(-1.2f, 0, 0, 0)), 5u);
  // Packed and unknown types have no zero mask.
  EXPECT_FALSE(makeDrrZeroMask(static_cast<PixelType>(0x1407), 1, shotMask));
}

TEST(DrrZeroMask, FirstChannelDecidesAndTheShotMaskJudgesDrrValues) {
  auto column = makeDrrZeroMask(PixelType::Float, 3, std::make_shared<ColumnMask>());
  // Channel 0 is zero, so the pixel counts as empty although the other two channels hold 4.
  EXPECT_EQ(column->maskValue({0, 0, 0}, Eigen::Vector4f(0, 4, 4, 0)), 0u);
  EXPECT_EQ(column->maskValue({0, 0, 0}, Eigen::Vector4f(4, 0, 0, 0)), 5u);
  // An intensity mask on the shot sees the DRR's value: a DRR pixel of 7 is outside a "not 7" mask.
  auto byValue = makeDrrZeroMask(PixelType::Float, 1, std::make_shared<IntensityMask>(PixelType::Float, 7.0));
  // 7 is not zero, so it passes the zero test; the 0 expected here comes from the intensity mask.
  EXPECT_EQ(byValue->maskValue({1, 1, 0}, Eigen::Vector4f(7, 0, 0, 0)), 0u);
  EXPECT_EQ(byValue->maskValue({1, 1, 0}, Eigen::Vector4f(6, 0, 0, 0)), 1u);
}

TEST(DrrZeroMask, HalfResolutionAsksTheShotPixelTheDrrPixelCovers) {
  auto mask = makeDrrZeroMask(PixelType::Float, 1, std::make_shared<ColumnMask>(), 2);
  // DRR column 1 covers shot column 2 (inside), DRR column 2 covers shot column 4 (outside).
  EXPECT_EQ(mask->maskValue({1, 0, 0}, Eigen::Vector4f(1, 0, 0, 0)), 5u);
  // Without the divisor, column 2 would be asked as shot column 2, which is inside, and give 5.
  // The check above would pass either way, so this one proves the scaling.
  EXPECT_EQ(mask->maskValue({2, 0, 0}, Eigen::Vector4f(1, 0, 0, 0)), 0u);
}

TEST(DrrZeroMask, AttachedMaskIsKeptForTheSameShotMaskObjectOnly) {
  auto drr = drrSet();
  auto shotMask = std::make_shared<ColumnMask>();
  ASSERT_TRUE(applyDrrZeroMask(*drr, PixelType::UShort, 1, shotMask));
  Mask const* first = drr->get(0)->mask().get();
  ASSERT_TRUE(first);
  struct Step {
    char const* name;
    PixelType type;
    std::shared_ptr<Mask> shot;
    int divisor;
    // True when the step must leave the same mask object on the image, false when another must
    // take its place.
    bool kept;
  };
  // Gives the same answers as shotMask from another object; reuse goes by identity, so it counts
  // as a different shot mask.
  auto equalContent = std::make_shared<ColumnMask>();
  // The order matters, because each step starts from the mask the previous one left. The half
  // float step keeps its mask only because the Float step just before it attached a float mask for
  // the same shot mask and divisor.
  Step const steps[] = {
      {"same object", PixelType::UShort, shotMask, 1, true},
      {"equal content, other object", PixelType::UShort, equalContent, 1, false},
      {"other pixel type", PixelType::Float, equalContent, 1, false},
      {"half float builds the float mask", PixelType::HalfFloat, equalContent, 1, true},
      {"other resolution", PixelType::Float, equalContent, 2, false},
  };
  for (Step const& s : steps) {
    Mask const* before = drr->get(0)->mask().get();
    ASSERT_TRUE(applyDrrZeroMask(*drr, s.type, 1, s.shot, s.divisor)) << s.name;
    EXPECT_EQ(drr->get(0)->mask().get() == before, s.kept) << s.name;
    // Holds for kept and replaced masks alike: what is attached must match this step's type, shot
    // mask and divisor.
    EXPECT_TRUE(isDrrZeroMaskOf(drr->get(0)->mask().get(), s.type, s.shot.get(), s.divisor)) << s.name;
  }
  // A packed type leaves the mask as it was.
  Mask const* before = drr->get(0)->mask().get();
  // The mask that must survive is the Float one with divisor 2 from the last step.
  EXPECT_FALSE(applyDrrZeroMask(*drr, static_cast<PixelType>(0x1408), 1, shotMask));
  EXPECT_EQ(drr->get(0)->mask().get(), before);
}

class DrrZeroMaskGpu : public Tessarin::Test::GlTest {};

TEST_F(DrrZeroMaskGpu, GpuFormAgreesWithTheCpu) {
  TESSARIN_REQUIRE_GL();
  using namespace Tessarin::ImageMath;
  // A shot mask with a GPU form: inside where the value exceeds 2.
  StashVariable<float> s(1);
  // The operand s stands for the pixel value; the mask's type is taken from the expression itself,
  // so both mentions of it must stay the same.
  auto shotMask = std::make_shared<OperandMask<decltype(s > 2.0), float>>(s > 2.0);
  for (PixelType type : {PixelType::Float, PixelType::UByte, PixelType::Short}) {
    SCOPED_TRACE(pixelTypeName(type));
    auto zero = makeDrrZeroMask(type, 1, shotMask);
    ASSERT_TRUE(zero && zero->glMask());
    auto drr = TypedImage<float>::create(Eigen::Vector3i(6, 4, 1), 1);
    // 2.5 tells the types apart: as Float it exceeds 2 and gives 1, while UByte and Short hold it
    // as 2 and give 0. For all three types 3 and 7 give 1, and 0, 0.5 and 1.5 give 0.
    float const values[] = {0.f, 0.5f, 2.5f, 3.f, 1.5f, 7.f};
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) (*drr)[std::size_t(y) * 6 + x] = values[(x + y) % 6];
    // The pixels move into this image and drr is empty afterwards, so the expected values below
    // are worked out from the table again.
    SharedImage in(std::shared_ptr<MemImage>(std::move(drr)));
    auto makeOut = [] {
      return std::make_unique<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(6, 4, 1), 1)));
    };
    auto cpu = makeOut(), gpu = makeOut();
    ImageLeaf leaf(in);
    auto e = MaskLeaf(leaf, zero) * 1.0;
    ImageLeaf cpuTarget(*cpu);
    EXPECT_TRUE((cpuTarget = e));
    ASSERT_TRUE(gpu->gl());
    ImageLeaf gpuTarget(*gpu);
    // Calling assignGl by name, instead of the plain assignment used for the CPU target, ties this
    // evaluation of the same expression to the GL path.
    ASSERT_TRUE(ImageMath::internal::assignGl(gpuTarget, *gpu, e));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) {
        float const v = values[(x + y) % 6];
        bool const integer = type != PixelType::Float;
        float const held = integer ? std::trunc(v) : v;
        double const expected = held != 0 && held > 2 ? 1.0 : 0.0;
        EXPECT_EQ(cpu->mem()->valueAt(x, y, 0, 0), expected) << x << "," << y;
        EXPECT_EQ(gpu->mem()->valueAt(x, y, 0, 0), expected) << x << "," << y;
      }
  }
}
