// The GPU filters against their formulas evaluated here in double on the CPU copy: the Gaussian smoothing
// (metric and voxel half sizes, renormalised at the border, in place) and the gradient magnitude; the
// cropping mask's explicit GPU image against its box, plain and inverted.
#include "GL/GlFilterSet.h"

#include "GL/GlMask.h"
#include "Lib/CroppingMask.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

// The tests build their input with volume() and compare the GPU result with smoothed() or with
// real(), which work in double on the CPU copy.
class GlFilterSetTest : public GlTest {};

// Three different extents make a swapped axis show up. With a half size of 4 along x, just the
// voxels at x = 4 see all 9 taps, so the border rule is exercised too.
Eigen::Vector3i const kSize(9, 7, 6);

/// A noisy volume of uint16 values stored with scale 100 and shift 5 (real = stored / 100 - 5).
std::unique_ptr<SharedImageSet> volume(Eigen::Vector3d const& spacing) {
  auto img = TypedImage<std::uint16_t>::create(kSize, 1);
  // The fixed seed makes each call return the same voxels; just the spacing differs between tests.
  std::mt19937 rng(7);
  // Stored 0 to 4000 means -5 to 35 in real units, so negative values occur as well.
  std::uniform_int_distribution<int> u(0, 4000);
  for (std::size_t i = 0; i < img->elementCount(); ++i) img->pointer()[i] = std::uint16_t(u(rng));
  // The move leaves img null, so the voxels have to be filled before this line.
  auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img)));
  shared->setShiftAndScale(5.0, 100.0);
  shared->setSpacing(spacing, true);
  auto set = std::make_unique<SharedImageSet>();
  set->add(shared);
  return set;
}

// Real value at p, with p clamped to the volume so that a neighbour outside repeats the edge
// voxel: (-1, 0, 0) reads (0, 0, 0). The 100 and 5 repeat the mapping set in volume() and must
// change with it; stored 250 gives -2.5.
double real(SharedImage const& img, Eigen::Vector3i p) {
  p = p.cwiseMax(0).cwiseMin(kSize - Eigen::Vector3i::Ones());
  return img.mem()->valueAt(p[0], p[1], p[2]) / 100.0 - 5.0;
}

/// The separable Gaussian, renormalised over the taps inside the volume, one axis after the other.
std::vector<double> smoothed(SharedImage const& img, Eigen::Vector3i const& h) {
  // Flat index with x running fastest: (1, 2, 3) is (3 * 7 + 2) * 9 + 1 = 208.
  auto at = [&](Eigen::Vector3i p) { return ((p[2] * kSize[1]) + p[1]) * kSize[0] + p[0]; };
  std::vector<double> v(std::size_t(kSize.prod()));
  for (int z = 0; z < kSize[2]; ++z)
    for (int y = 0; y < kSize[1]; ++y)
      for (int x = 0; x < kSize[0]; ++x) v[std::size_t(at({x, y, z}))] = real(img, {x, y, z});
  // Every pass reads v and writes next, so a voxel never mixes with neighbours already smoothed
  // along the same axis.
  for (int a = 0; a < 3; ++a) {
    std::vector<double> next(v.size());
    // Sigma is half the half size, so the kernel ends at 2 sigma. The max keeps sigma at 0.5 for
    // half size 0, where a zero would divide 0 by 0; the single tap k = 0 then has weight 1 and
    // the pass changes nothing.
    double const sigma = std::max(h[a], 1) / 2.0;
    for (int z = 0; z < kSize[2]; ++z)
      for (int y = 0; y < kSize[1]; ++y)
        for (int x = 0; x < kSize[0]; ++x) {
          Eigen::Vector3i p(x, y, z);
          double acc = 0, w = 0;
          for (int k = -h[a]; k <= h[a]; ++k) {
            Eigen::Vector3i q = p;
            q[a] += k;
            // A tap outside adds to neither sum, which is the renormalisation: at x = 0 with half
            // size 2 just k = 0, 1 and 2 count. The tap k = 0 is inside, so w is at least 1.
            if (q[a] < 0 || q[a] >= kSize[a]) continue;
            double t = std::exp(-0.5 * k * k / (sigma * sigma));
            acc += t * v[std::size_t(at(q))];
            w += t;
          }
          next[std::size_t(at(p))] = acc / w;
        }
    v = next;
  }
  return v;
}

TEST_F(GlFilterSetTest, SmoothingFollowsTheSeparableGaussian) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    char const* name;
    double half;
    bool metric;
    Eigen::Vector3d spacing;
    // Expected half size per axis; it checks halfKernelVoxels() and also sets the kernel of the
    // reference.
    Eigen::Vector3i voxels;
  };
  // Metric: 3 mm over 0.75 x 1.5 x 2 mm spacing is 4, 2 and 2 (1.5 rounds up) voxels.
  Case const cases[] = {{"voxels", 2, false, {0.75, 1.5, 2.0}, {2, 2, 2}},
                        {"metric", 3, true, {0.75, 1.5, 2.0}, {4, 2, 2}},
                        {"half 0 is the identity", 0, false, {1, 1, 1}, {0, 0, 0}}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = volume(c.spacing);
    GlFilterSet filter(in.get(), GlFilterSet::Smoothing);
    filter.setHalfKernelSize(c.half);
    filter.setMetricMode(c.metric);
    EXPECT_EQ(filter.halfKernelVoxels(c.spacing), c.voxels);
    filter.compute();
    ASSERT_EQ(filter.status(), Algorithm::Success);
    // result below points to an object held in out, so out has to stay in scope while it is read.
    OwningDataList out = filter.takeOutput();
    ASSERT_EQ(out.size(), 1u);
    auto* result = dynamic_cast<SharedImageSet*>(out[0]);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->img(0)->descriptor().pixelType(), PixelType::Float);
    EXPECT_EQ(result->img(0)->descriptor().size(), kSize);
    // The reference is in real units while the output is read without a mapping, so the float
    // result has to hold real values itself.
    std::vector<double> want = smoothed(*in->img(0), c.voxels);
    MemImage const* got = result->img(0)->mem();
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(got->elementAsDouble(i), want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
  }
}

TEST_F(GlFilterSetTest, SmoothingInPlaceReplacesAFloatVolumeAndRefusesOthers) {
  TESSARIN_REQUIRE_GL();
  auto in = volume({1, 1, 1});
  // Taken from the uint16 volume and compared further down with the float volume, which holds the
  // same real values.
  std::vector<double> want = smoothed(*in->img(0), {1, 1, 1});
  GlFilterSet refused(in.get(), GlFilterSet::Smoothing);
  refused.setCreateNewImage(false);
  refused.compute();
  EXPECT_EQ(refused.status(), Algorithm::Error);  // uint16 cannot hold the result

  // The same values as a float volume (real units, no mapping).
  auto f = TypedImage<float>::create(kSize, 1);
  // elementAsDouble() yields stored values here, so the mapping is undone by hand; the new volume
  // gets no shift or scale.
  for (int i = 0; i < kSize.prod(); ++i) f->pointer()[i] = float(in->img(0)->mem()->elementAsDouble(std::size_t(i)) / 100.0 - 5.0);
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(f))));
  // Built without an input, which setInput() then supplies, unlike the other tests that pass it to
  // the constructor.
  GlFilterSet filter(nullptr, GlFilterSet::Smoothing);
  filter.setInput(DataList{&set});
  filter.setHalfKernelSize(1);
  filter.setCreateNewImage(false);
  filter.compute();
  ASSERT_EQ(filter.status(), Algorithm::Success);
  // With no new image created there is nothing to hand over; the result is read from the input set
  // itself.
  EXPECT_TRUE(filter.takeOutput().empty());
  MemImage const* got = set.img(0)->mem();
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got->elementAsDouble(i), want[i], 1e-4 * (1 + std::abs(want[i])));
}

TEST_F(GlFilterSetTest, EdgeStrengthIsTheCentralDifferenceGradientMagnitude) {
  TESSARIN_REQUIRE_GL();
  // Unequal spacing makes a gradient in voxel units, or with swapped axes, differ from the
  // reference.
  Eigen::Vector3d const spacing(0.5, 1.0, 2.0);
  auto in = volume(spacing);
  GlFilterSet filter(in.get(), GlFilterSet::EdgeStrength);
  filter.compute();
  ASSERT_EQ(filter.status(), Algorithm::Success);
  OwningDataList out = filter.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  MemImage const* got = dynamic_cast<SharedImageSet*>(out[0])->img(0)->mem();
  SharedImage const& img = *in->img(0);
  for (int z = 0; z < kSize[2]; ++z)
    for (int y = 0; y < kSize[1]; ++y)
      for (int x = 0; x < kSize[0]; ++x) {
        Eigen::Vector3i p(x, y, z);
        double g2 = 0;
        for (int a = 0; a < 3; ++a) {
          Eigen::Vector3i e = Eigen::Vector3i::Unit(a);
          // At the border real() clamps one neighbour, so the difference spans one voxel but is
          // still divided by two spacings. At x = 0 this is (v(1) - v(0)) / 1.0 with the spacing
          // of 0.5.
          double g = (real(img, p + e) - real(img, p - e)) / (2 * spacing[a]);
          g2 += g * g;
        }
        ASSERT_NEAR(got->valueAt(x, y, z), std::sqrt(g2), 1e-3 * (1 + std::sqrt(g2))) << x << " " << y << " " << z;
      }
}

TEST_F(GlFilterSetTest, UnknownKindAndMissingInputFail) {
  TESSARIN_REQUIRE_GL();
  auto in = volume({1, 1, 1});
  // Kind 8 is accepted by the constructor; the error appears in the status after compute().
  GlFilterSet unknown(in.get(), 8);
  unknown.compute();
  EXPECT_EQ(unknown.status(), Algorithm::Error);
  GlFilterSet none(nullptr, GlFilterSet::EdgeStrength);
  none.compute();
  EXPECT_EQ(none.status(), Algorithm::Error);
  EXPECT_TRUE(none.takeOutput().empty());
}

TEST_F(GlFilterSetTest, CroppingMaskExplicitGpuImageMatchesItsBox) {
  TESSARIN_REQUIRE_GL();
  auto in = volume({1, 1, 1});
  SharedImage const& img = *in->img(0);
  for (bool inverted : {false, true}) {
    SCOPED_TRACE(inverted ? "inverted" : "plain");
    // The two vectors are margins cut off at the low and the high end. On 9 x 7 x 6 voxels this
    // leaves x 1 to 6, y 0 to 5 and z 2 to 4.
    CroppingMask mask(kSize, Eigen::Vector3i(1, 0, 2), Eigen::Vector3i(2, 1, 1), inverted);
    std::shared_ptr<SharedImage> gpu = GlMask::createExplicitMaskGl(mask, img);
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->descriptor().pixelType(), PixelType::UByte);
    for (int z = 0; z < kSize[2]; ++z)
      for (int y = 0; y < kSize[1]; ++y)
        for (int x = 0; x < kSize[0]; ++x) {
          bool box = x >= 1 && x < kSize[0] - 2 && y >= 0 && y < kSize[1] - 1 && z >= 2 && z < kSize[2] - 1;
          // The comparison acts as an exclusive or: the plain mask is 1 inside the box, the
          // inverted one outside.
          ASSERT_EQ(gpu->mem()->valueAt(x, y, z), box != inverted ? 1.0 : 0.0) << x << " " << y << " " << z;
        }
  }
  // A mask made for 3 x 3 x 3 voxels does not fit the 9 x 7 x 6 image and yields null.
  CroppingMask other(Eigen::Vector3i(3, 3, 3));
  EXPECT_EQ(GlMask::createExplicitMaskGl(other, img), nullptr);
}

}  // namespace
}  // namespace Tessarin
