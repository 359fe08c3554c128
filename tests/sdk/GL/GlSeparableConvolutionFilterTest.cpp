// The separable, weight-normalised convolution on llvmpipe against the same sum computed here in double,
// with and without an explicit mask as weights (0 leaves a pixel out, a weightless neighbourhood keeps its
// value); the Gaussian's automatic sigma; the texture copy GlImage::update; an include added to a program.
#include "GL/GlSeparableConvolutionFilter.h"

#include "Core/Log.h"
#include "GL/GlExplicitMaskInclude.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"
#include "Lib/ExplicitMask.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

class GlSeparableConvolutionFilterTest : public GlTest {};

TEST_F(GlSeparableConvolutionFilterTest, EqualsTheWeightedSumComputedOnTheCpu) {
  TESSARIN_REQUIRE_GL();
  // Unequal sides make swapped axes show up.
  int const W = 13, H = 9;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-5.f, 5.f);
  auto in = TypedImage<float>::create(Eigen::Vector3i(W, H, 1), 1);
  for (int i = 0; i < W * H; ++i) in->pointer()[i] = u(rng);
  auto weights = TypedImage<std::uint8_t>::create(Eigen::Vector3i(W, H, 1), 1);
  // 7 i is divisible by 3 exactly when i is, so every third pixel gets weight 0, the other odd
  // ones 1 and the other even ones 4: i = 0 to 5 gives 0, 1, 4, 0, 4, 1. Unequal weights show that
  // the mask scales a pixel and does not merely switch it on.
  for (int i = 0; i < W * H; ++i) weights->pointer()[i] = std::uint8_t((i * 7) % 3 == 0 ? 0 : (i % 2 ? 1 : 4));
  // The 5 x 3 kernel at (6, 4) reaches x 4 to 8 and y 3 to 5, which is exactly this block; a
  // smaller block would let a weighted pixel in.
  for (int y = 3; y <= 5; ++y)  // a weightless block larger than the kernel keeps its values at (6, 4)
    for (int x = 4; x <= 8; ++x) weights->at(x, y) = 0;
  // The ends of kx differ, 0.5 against 0.25, so a mirrored kernel gives other results. The sums
  // are 4.75 and 5 rather than 1, so the division by the total weight is tested too.
  std::vector<float> const kx{0.5f, 1.f, 2.f, 1.f, 0.25f}, ky{1.f, 3.f, 1.f};

  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "plain");
    // Clones are handed over because both rounds and the reference sum still need in and weights.
    SharedImage src(std::unique_ptr<MemImage>(in->cloneTyped()));
    // The mask travels with the source image; compute() gets no mask argument.
    if (masked) src.setMask(std::make_shared<ExplicitMask>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(weights->cloneTyped()))));
    SharedImage dst(std::unique_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(W, H, 1), 1)));
    GlSeparableConvolutionFilter filter;
    ASSERT_TRUE(filter.setKernels(kx, ky));
    ASSERT_TRUE(filter.compute(src, dst));
    auto const* out = dst.typedMem<float>();
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        double num = 0, den = 0;
        for (int j = -1; j <= 1; ++j)
          for (int i = -2; i <= 2; ++i) {
            int const qx = x + i, qy = y + j;
            // A neighbour outside adds to neither sum, so the border is normalised by the weights
            // that remain.
            if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
            // kx[0] belongs to the neighbour two pixels to the left, so the kernel is applied
            // without flipping.
            double const w = kx[std::size_t(i + 2)] * ky[std::size_t(j + 1)] * (masked ? weights->at(qx, qy) : 1.0);
            num += w * in->at(qx, qy);
            den += w;
          }
        // Without a mask den is positive, as the centre tap is inside and the taps are all above
        // 0. A zero needs the mask, and the input value then stands.
        double const expected = den > 0 ? num / den : in->at(x, y);
        EXPECT_NEAR(out->at(x, y), expected, 1e-4) << x << ' ' << y;
      }
    // Exact equality, since the value is to be kept and not recomputed with rounding.
    if (masked) { EXPECT_EQ(out->at(6, 4), in->at(6, 4)); }
  }
}

TEST_F(GlSeparableConvolutionFilterTest, GaussianSizesAndRefusals) {
  TESSARIN_REQUIRE_GL();
  GlSmoothingFilter smooth;
  // A sigma of -1 asks for one derived from the size; 15 taps give 2.6.
  ASSERT_TRUE(smooth.setKernelSize(15, -1.0));
  EXPECT_NEAR(smooth.sigma(), 2.6, 1e-12);
  EXPECT_EQ(smooth.kernelX().size(), 15u);
  // Index 7 is the centre of the 15 taps, so this is the tap at distance 3, about 0.514. The taps
  // are plain exponentials with 1 at the centre, not scaled to sum 1.
  EXPECT_NEAR(smooth.kernelX()[7 + 3], std::exp(-0.5 * 9 / (2.6 * 2.6)), 1e-7);
  // An even size is raised to the next odd one, so that there is a centre tap.
  ASSERT_TRUE(smooth.setKernelSize(4, 1.0));
  EXPECT_EQ(smooth.kernelX().size(), 5u);
  Log::ScopedCapture capture;
  // Explicit kernels are not adjusted like that: two taps have no centre and are refused.
  EXPECT_FALSE(smooth.setKernels({1.f, 1.f}, {1.f}));
  GlImage a(PixelType::Float, 4, 4, 1, 1);
  // Source and target are the same image, which the filter refuses.
  EXPECT_FALSE(smooth.compute(a, a));
}

TEST_F(GlSeparableConvolutionFilterTest, UpdateCopiesTexelsAndIncludesReachThePrograms) {
  TESSARIN_REQUIRE_GL();
  auto m = TypedImage<float>::create(Eigen::Vector3i(5, 3, 1), 1);
  for (int i = 0; i < 15; ++i) m->pointer()[i] = float(i * i);
  // other is one pixel narrower than source, so the update below has to fail rather than copy a
  // part.
  GlImage source(*m), target(PixelType::Float, 5, 3, 1, 1), other(PixelType::Float, 4, 3, 1, 1);
  ASSERT_TRUE(target.update(source));
  auto copy = target.toMem();
  for (int i = 0; i < 15; ++i) EXPECT_EQ(copy->elementAsDouble(std::size_t(i)), i * i);
  {
    Log::ScopedCapture capture;
    EXPECT_FALSE(other.update(source));
  }

  // The explicit-mask include under the name "mask": a pass writing mask_value of each pixel.
  GL::ShaderSources::setText("Test/MaskValue.frag", R"(#version 450 compatibility
out vec4 fragOut;
void main() {
#ifdef INCLUDE_mask
  fragOut = vec4(mask_value(ivec3(gl_FragCoord.xy, 0), vec4(0.0)));
#else
  fragOut = vec4(-1.0);
#endif
}
)");
  auto maskImage = TypedImage<std::uint8_t>::create(Eigen::Vector3i(5, 3, 1), 1);
  // The image is 5 wide, so each pixel holds its column, 0 to 4. Values above 1 show that
  // mask_value returns the stored number and not a yes or no.
  for (int i = 0; i < 15; ++i) maskImage->pointer()[i] = std::uint8_t(i % 5);
  ExplicitMask mask(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(maskImage))));
  // The name given here becomes part of the shader's identifiers, INCLUDE_mask and mask_value.
  GlExplicitMaskInclude include("mask");
  GL::ImageProgram program("Test/MaskValue.frag", "", false, GL::ImageProgram::Normalized, GL::Program::Immediate);
  program.addAbstractIncludeDefinition(&include, GL::Program::Immediate);
  program.addAbstractIncludeDefinition(&include, GL::Program::Immediate);  // once only
  EXPECT_EQ(program.includes().size(), 1u);
  ASSERT_TRUE(program.enable());
  // Sets the include's uniforms, which is done after the program has been enabled and before the
  // pass is rendered.
  ASSERT_TRUE(include.setIncludeArguments(program, mask));
  GlImage out(PixelType::Float, 5, 3, 1, 1);
  ASSERT_TRUE(program.compute(out.texture()));
  program.unbindImages(true);
  program.disable();
  auto values = out.toMem();
  // A result of -1 would mean that INCLUDE_mask was not defined in the built shader.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(values->elementAsDouble(std::size_t(i)), i % 5) << i;
  // Texts are registered for the whole process, so this one is taken out again for the tests that
  // follow.
  GL::ShaderSources::removeText("Test/MaskValue.frag");
}

}  // namespace
}  // namespace Tessarin
