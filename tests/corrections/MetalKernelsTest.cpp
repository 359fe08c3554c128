// The metal-artefact kernels on the CPU and on llvmpipe, for every pixel type, against their closed forms:
// indicator = (v > t) (strict; NaN is not metal), non-metal weight = 1 - indicator, detector mask =
// (p > 0), remap = ((s1 - m) s2) + m stored saturated. The GPU path is taken when the images have GPU copies.
#include "corrections/metal/MetalKernels.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Tessarin::CT {
namespace metal_kernels_test {

using Tessarin::Test::GlTest;

class MetalKernelsTest : public GlTest {};

constexpr PixelType kTypes[] = {PixelType::Byte,  PixelType::UByte, PixelType::Short, PixelType::UShort,
                                PixelType::Int,   PixelType::UInt,  PixelType::Float, PixelType::Double,
                                PixelType::HalfFloat};

bool floating(PixelType t) { return t == PixelType::Float || t == PixelType::Double || t == PixelType::HalfFloat; }

/// The target types the engine renders into; the others stay on the CPU.
bool gpuTarget(PixelType t) { return t == PixelType::UByte || t == PixelType::UShort || t == PixelType::Float; }

TEST_F(MetalKernelsTest, IndicatorAndWeightOnBothDevicesForEveryPixelType) {
  TESSARIN_REQUIRE_GL();
  double const t = 10.0;
  std::vector<double> const values{-3, 0, 9, 10, 11, 100, 10.5, std::numeric_limits<double>::quiet_NaN()};
  for (PixelType type : kTypes)
    for (bool gpu : {false, true}) {
      SCOPED_TRACE(testing::Message() << pixelTypeName(type) << (gpu ? " gpu" : " cpu"));
      auto mem = MemImage::create(ImageDescriptor(type, 4, 2, 1, 1));
      std::vector<double> stored;
      for (std::size_t i = 0; i < values.size(); ++i) {
        double v = values[i];
        if (!floating(type) && (std::isnan(v) || v == 10.5)) v = 12;  // integer types hold integers
        if ((type == PixelType::UByte || type == PixelType::UShort || type == PixelType::UInt) && v < 0) v = 3;
        mem->setElementFromDouble(i, v);
        stored.push_back(mem->elementAsDouble(i));
      }
      SharedImageSet volume(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem))));
      auto indicator = detail::cloneContainer(volume, type, 0);
      auto weight = detail::cloneContainer(volume, type, 0);
      if (gpu) {
        volume.uploadGl();
        indicator->uploadGl();
        weight->uploadGl();
      }
      ASSERT_TRUE(metal::metalIndicator(volume, t, *indicator));
      ASSERT_TRUE(metal::nonMetalWeight(volume, t, 1.0, *weight));
      // The engine falls back to the CPU silently: only a stale CPU copy shows that the GPU wrote the values.
      if (gpu && gpuTarget(type)) {
        EXPECT_FALSE(indicator->get(0)->isMemCurrent()) << "the GPU did not take the indicator";
        EXPECT_FALSE(weight->get(0)->isMemCurrent()) << "the GPU did not take the weight";
      }
      MemImage const* a = indicator->mem(0);
      MemImage const* w = weight->mem(0);
      for (std::size_t i = 0; i < values.size(); ++i) {
        double const m = stored[i] > t ? 1.0 : 0.0;  // NaN > t is false
        EXPECT_EQ(a->elementAsDouble(i), m) << "value " << stored[i];
        EXPECT_EQ(w->elementAsDouble(i), 1.0 - m) << "value " << stored[i];
      }
    }
}

TEST_F(MetalKernelsTest, DetectorMaskAndRemapOnBothDevices) {
  TESSARIN_REQUIRE_GL();
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "cpu");
    auto p = TypedImage<float>::create(Eigen::Vector3i(5, 1, 1), 1);
    float const in[5] = {-1.f, 0.f, 1e-30f, 0.5f, -0.f};
    for (int i = 0; i < 5; ++i) p->at(i) = in[i];
    SharedImage projection(std::unique_ptr<MemImage>(std::move(p)));
    SharedImage mask(std::unique_ptr<MemImage>(TypedImage<std::uint8_t>::create(Eigen::Vector3i(5, 1, 1), 1)));
    mask.typedMem<std::uint8_t>()->fill(7);
    if (gpu) projection.gl(), mask.gl();
    ASSERT_TRUE(metal::detectorMetalMask(projection, mask));
    if (gpu) { EXPECT_FALSE(mask.isMemCurrent()) << "the GPU did not take the detector mask"; }
    std::vector<int> got;
    for (int i = 0; i < 5; ++i) got.push_back(mask.typedMem<std::uint8_t>()->at(i));
    EXPECT_EQ(got, (std::vector<int>{0, 0, 1, 1, 0}));

    // (1, 4) turns {0, 1} into {4, 1} in place; (0.5, 1) gives 0.5, stored 1; s2 = 0 keeps every value;
    // 9 slices (the parallel CPU loop) give the closed form everywhere, values saturated.
    struct Case {
      double s1, s2;
      int slices;
    };
    for (Case c : {Case{1.0, 4.0, 1}, Case{0.5, 1.0, 1}, Case{0.0, 0.0, 1}, Case{1.0, 4.0, 9}, Case{1.0, 4.0, 8}}) {
      SCOPED_TRACE(testing::Message() << c.s1 << ' ' << c.s2 << ' ' << c.slices);
      auto m = TypedImage<std::uint8_t>::create(Eigen::Vector3i(16, 4, c.slices), 1);
      for (std::size_t i = 0; i < m->elementCount(); ++i)
        m->pointer()[i] = std::uint8_t(c.s2 == 0.0 ? i % 256 : i % 2);
      if (c.slices == 9) m->pointer()[5] = 2, m->pointer()[6] = 200;  // 4 - 3 m below 0 saturates
      auto original = m->cloneTyped();
      SharedImage image(std::unique_ptr<MemImage>(std::move(m)));
      if (gpu) image.gl();
      ASSERT_TRUE(metal::remapMask(image, c.s1, c.s2));
      if (gpu) { EXPECT_FALSE(image.isMemCurrent()) << "the GPU did not take the remap"; }
      auto const* r = image.typedMem<std::uint8_t>();
      for (std::size_t i = 0; i < r->elementCount(); ++i) {
        double const x = original->pointer()[i];
        ASSERT_EQ(r->pointer()[i], saturateCast<std::uint8_t>((c.s1 - x) * c.s2 + x)) << i;
      }
    }
  }
}

TEST_F(MetalKernelsTest, MismatchedTargetsAreRefused) {
  TESSARIN_REQUIRE_GL();
  SharedImageSet volume(std::shared_ptr<Image>(TypedImage<std::int16_t>::create(Eigen::Vector3i(2, 2, 2), 1)));
  auto floatTarget = detail::cloneContainer(volume, PixelType::Float, 0);
  SharedImage notUint8(std::unique_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(2, 2, 1), 1)));
  Log::ScopedCapture capture;
  EXPECT_FALSE(metal::metalIndicator(volume, 1.0, *floatTarget));
  EXPECT_FALSE(metal::remapMask(notUint8, 1.0, 4.0));
}

}  // namespace
}  // namespace Tessarin::CT
