// Mask nodes: a host Mask read as an expression value (CPU-only and GPU masks, no mask), and expressions
// used as host Masks (CPU value, compatibility, explicit masks, the GPU form agreeing with the CPU).
#include "ImageMathFixtures.h"

#include "Core/Log.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

namespace Tessarin::ImageMath::test {
namespace {

/// CPU-only mask: inside where the pixel's first channel exceeds 2 and x < 3.
class ValueMask : public Mask {
public:
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const& v) const override {
    return v[0] > 2.f && p.x() < 3 ? 7u : 0u;
  }
  bool requiresPixelValue() const override { return true; }
};

Fill const ramp = [](int x, int y, int, int c) { return x + y + c; };

TEST(MaskLeaf, SelectsPixelsByTheMaskValue) {
  auto img = makeImage<float>({5, 3, 1}, 2, ramp);
  auto mask = std::make_shared<ValueMask>();
  ImageLeaf leaf(*img);
  MaskLeaf m(leaf, mask);
  EXPECT_EQ(m.deviceStrategy(), CpuOnly);  // the mask has no GPU form
  EXPECT_EQ(m.imgDesc().channels(), 1);
  auto out = makeImage<float>({5, 3, 1}, 2);
  ImageLeaf o(*out);
  EXPECT_TRUE((o = select(m.cast<bool>(), Scalar<double>(100.0), leaf)));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 2; ++c) {
        // Both channels of a pixel follow the mask value of that pixel.
        double expected = (x + y > 2 && x < 3) ? 100.0 : ramp(x, y, 0, c);
        EXPECT_EQ(at(*out, x, y, 0, c), expected) << x << "," << y << "," << c;
      }
  auto values = makeImage<float>({5, 3, 1}, 1);
  ImageLeaf v(*values);
  EXPECT_TRUE((v = m));
  EXPECT_EQ(at(*values, 2, 1), 7.0);
}

TEST(MaskLeaf, WithoutAMaskLogsOnceAndMasksNothing) {
  auto img = makeImage<float>({3, 3, 1}, 1, ramp);
  Log::ScopedCapture capture;
  ImageLeaf leaf(*img);
  MaskLeaf m(leaf, nullptr);
  EXPECT_EQ(m.deviceStrategy(), Either);
  auto out = makeImage<float>({3, 3, 1}, 1);
  ImageLeaf o(*out);
  EXPECT_TRUE((o = m * 5.0));  // converted per level: no further messages
  EXPECT_EQ(at(*out, 1, 2), 5.0);
  int messages = 0;
  for (auto const& r : capture->records())
    if (r.message == "No mask provided!" && r.level == Log::Error && r.category.empty()) ++messages;
  EXPECT_EQ(messages, 1);
}

TEST(OperandMask, ValueCompatibilityAndExplicitMask) {
  auto img = makeImage<float>({4, 2, 1}, 1, ramp);
  // A pixel passes where its value differs from 2.
  auto differs = std::make_shared<OperandMask<decltype(StashVariable<float>(1) != 2.0), float>>(StashVariable<float>(1) != 2.0);
  EXPECT_TRUE(differs->requiresPixelValue());
  EXPECT_EQ(differs->maskValue({0, 0, 0}, Eigen::Vector4f(2, 0, 0, 0)), 0u);
  // The same pixel with another value gives another answer (values are never taken from a stale cache).
  EXPECT_EQ(differs->maskValue({0, 0, 0}, Eigen::Vector4f(3, 0, 0, 0)), 1u);
  EXPECT_TRUE(differs->isCompatible(img.get()));  // a one-element expression fits every image
  EXPECT_FALSE(differs->isCompatible(nullptr));
  auto explicitMask = differs->createExplicitMask(*img);
  ASSERT_TRUE(explicitMask);
  EXPECT_EQ(at(*explicitMask, 2, 0), 0.0);
  EXPECT_EQ(at(*explicitMask, 1, 0), 1.0);
  EXPECT_EQ(explicitMask->descriptor().pixelType(), PixelType::UByte);

  // An expression over an image fits images of its descriptor only; negative values give 0.
  ImageLeaf leaf(*img);
  auto e = leaf - 2.0;
  auto overImage = std::make_shared<OperandMask<decltype(e)>>(e);
  auto other = makeImage<float>({4, 3, 1}, 1);
  EXPECT_TRUE(overImage->isCompatible(img.get()));
  EXPECT_FALSE(overImage->isCompatible(other.get()));
  EXPECT_EQ(overImage->maskValue({3, 1, 0}, Eigen::Vector4f::Zero()), 2u);
  EXPECT_EQ(overImage->maskValue({0, 0, 0}, Eigen::Vector4f::Zero()), 0u);
}

TEST(OperandMask, RangeUniformsOfTheValueType) {
  struct Row {
    char const* type;
    float shift, scale;
    float expectedShift, expectedScale;
  };
  using E = decltype(StashVariable<float>(1) + 0.0);
  std::vector<Row> const rows = {
      {"int8", OperandMask<E, std::int8_t>::kTypeShift, OperandMask<E, std::int8_t>::kTypeScale, -128.f, 255.f},
      {"uint8", OperandMask<E, std::uint8_t>::kTypeShift, OperandMask<E, std::uint8_t>::kTypeScale, 0.f, 255.f},
      {"int16", OperandMask<E, std::int16_t>::kTypeShift, OperandMask<E, std::int16_t>::kTypeScale, -32768.f, 65535.f},
      {"uint16", OperandMask<E, std::uint16_t>::kTypeShift, OperandMask<E, std::uint16_t>::kTypeScale, 0.f, 65535.f},
      {"int32", OperandMask<E, std::int32_t>::kTypeShift, OperandMask<E, std::int32_t>::kTypeScale, -2147483648.f,
       4294967296.f},
      {"uint32", OperandMask<E, std::uint32_t>::kTypeShift, OperandMask<E, std::uint32_t>::kTypeScale, 0.f, 4294967296.f},
      {"float", OperandMask<E, float>::kTypeShift, OperandMask<E, float>::kTypeScale, 0.f, 1.f},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(r.shift, r.expectedShift);
    EXPECT_EQ(r.scale, r.expectedScale);
  }
}

class MaskGpu : public Tessarin::Test::GlTest {};

/// Evaluates `e` into a fresh float image of `size` on the CPU and on the GPU and compares.
template <typename E>
void expectCpuGpuAgree(E const& e, Eigen::Vector3i const& size, int channels) {
  auto cpu = makeImage<float>(size, channels);
  auto gpu = makeImage<float>(size, channels);
  ImageLeaf c(*cpu), g(*gpu);
  EXPECT_TRUE((c = e));
  ASSERT_TRUE(gpu->gl());
  ASSERT_TRUE(internal::assignGl(g, *gpu, e));
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x)
        for (int ch = 0; ch < channels; ++ch)
          EXPECT_NEAR(at(*gpu, x, y, z, ch), at(*cpu, x, y, z, ch), 1e-5) << x << "," << y << "," << z << "," << ch;
}

// The pixel value reaches the mask converted to its value type: the GPU form gets the same answers as
// the CPU only when the type's uniforms are right.
TEST_F(MaskGpu, OperandMaskOfEachValueTypeAgreesWithTheCpu) {
  Fill wide = [](int x, int y, int z, int) { return 61.5 * x - 40.25 * y + 100 * z - 30; };
  for (Eigen::Vector3i size : {Eigen::Vector3i(7, 4, 1), Eigen::Vector3i(5, 3, 3)}) {
    auto img = makeImage<float>(size, 1, wide);
    ASSERT_TRUE(img->gl());
    ImageLeaf leaf(*img);
    auto run = [&](auto mask, char const* type) {
      SCOPED_TRACE(type);
      MaskLeaf m(leaf, mask);
      EXPECT_EQ(m.deviceStrategy(), Either);
      expectCpuGpuAgree(m + leaf * 0.0, size, 1);
    };
    using E = decltype(StashVariable<float>(1) * 1.0);
    StashVariable<float> v(1);
    run(std::make_shared<OperandMask<E, std::uint8_t>>(v * 1.0), "uint8");
    run(std::make_shared<OperandMask<E, std::int8_t>>(v * 1.0), "int8");
    run(std::make_shared<OperandMask<E, std::uint16_t>>(v * 1.0), "uint16");
    run(std::make_shared<OperandMask<E, float>>(v * 1.0), "float");
  }
}

TEST_F(MaskGpu, MaskExpressionOverAnImageAndMasksInASelect) {
  Eigen::Vector3i const size(6, 5, 2);
  auto img = makeImage<float>(size, 3, ramp);
  auto reference = makeImage<float>(size, 1, [](int x, int y, int, int) { return (x * y) % 3; });
  ASSERT_TRUE(img->gl());
  ASSERT_TRUE(reference->gl());
  ImageLeaf leaf(*img), ref(*reference);
  // Inside where the reference image is nonzero and the pixel's second channel is below 6.
  auto e = (ref != 0.0) && (StashVariable<float>(2).channels(std::vector<std::uint64_t>{1}) < 6.0);
  auto mask = std::make_shared<OperandMask<decltype(e)>>(e);
  expectCpuGpuAgree(select(MaskLeaf(leaf, mask).cast<bool>(), Scalar<double>(-1.0), leaf), size, 3);
  // Two masks in one program keep their names apart.
  auto big = std::make_shared<OperandMask<decltype(StashVariable<float>(1) > 3.0)>>(StashVariable<float>(1) > 3.0);
  expectCpuGpuAgree(MaskLeaf(leaf, mask) * 2.0 + MaskLeaf(ref, big), size, 1);
}

// The mask's own expression reads the target: the pass must render into a second texture.
TEST_F(MaskGpu, MaskReadingTheTargetCountsAsInPlace) {
  auto img = makeImage<float>({4, 3, 1}, 1, ramp);
  auto other = makeImage<float>({4, 3, 1}, 1, [](int, int, int, int) { return 5.0; });
  ASSERT_TRUE(img->gl());
  ASSERT_TRUE(other->gl());
  ImageLeaf leaf(*img);
  auto e = ImageLeaf(*img) > 2.0;
  auto mask = std::make_shared<OperandMask<decltype(e)>>(e);
  GpuImage const* before = img->gpuImage();
  EXPECT_TRUE((leaf = select(MaskLeaf(Scalar<double>(0.0), mask).cast<bool>(), Scalar<double>(-1.0), ImageLeaf(*other))));
  EXPECT_NE(img->gpuImage(), before);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(*img, x, y), x + y > 2 ? -1.0 : 5.0) << x << "," << y;
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
