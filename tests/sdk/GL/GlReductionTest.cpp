// The masked GPU reductions against masked minimum, maximum and mean computed here in double over the CPU
// copy: float and normalised uint16 volumes, a 2-D image, several channels, an empty mask, one instance per
// context.
#include "GL/GlReduction.h"

#include "GL/GlImage.h"
#include "Lib/ExplicitMask.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

class GlReductionTest : public GlTest {};

// Expected results with one entry per channel, in the order in which reduce() returns them.
struct Reference {
  std::vector<double> min, max, mean;
};

/// Masked extremes and mean of the values as a texture samples them (stored / top for integers).
template <typename T>
Reference reference(TypedImage<T> const& img, TypedImage<std::uint8_t> const* mask, double top) {
  int const C = img.channels();
  // The infinities give way to the first value counted. A mask that selects nothing would leave
  // them in place and make the mean 0 / 0, so this reference needs at least one selected voxel.
  Reference r{std::vector<double>(C, std::numeric_limits<double>::infinity()),
              std::vector<double>(C, -std::numeric_limits<double>::infinity()), std::vector<double>(C, 0.0)};
  std::size_t n = 0;
  for (int z = 0; z < img.slices(); ++z)
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        // Any nonzero mask value counts as selected with weight 1; a value of 2 does not weigh
        // double.
        if (mask && mask->at(x, y, z, 0) == 0) continue;
        ++n;
        for (int c = 0; c < C; ++c) {
          // With top 65535 a stored 65535 becomes 1.0, as a normalised texture returns it; float
          // volumes pass top 1 and stay as they are.
          double v = double(img.at(x, y, z, c)) / top;
          r.min[c] = std::min(r.min[c], v);
          r.max[c] = std::max(r.max[c], v);
          r.mean[c] += v;
        }
      }
  // n counts voxels rather than values, so the same divisor holds for each channel.
  for (double& m : r.mean) m /= double(n);
  return r;
}

// Compares the three reductions with the reference on one random image, first without and then
// with a mask. The value type, the size and the channel count come from the caller; the seed fixes
// the data.
template <typename T>
void checkAll(Eigen::Vector3i size, int channels, double top, T low, T high, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u{double(low), double(high)};
  auto img = TypedImage<T>::create(size, channels);
  for (std::size_t i = 0; i < img->elementCount(); ++i) img->pointer()[i] = T(u(rng));
  auto maskImg = TypedImage<std::uint8_t>::create(size, 1);
  // Selects about a third of the voxels, and with 2 rather than 1, so that a test for exactly 1
  // would fail.
  for (std::size_t i = 0; i < maskImg->elementCount(); ++i) maskImg->pointer()[i] = std::uint8_t(rng() % 3 == 0 ? 2 : 0);
  // Both references have to be computed before the images are moved into their SharedImage below,
  // which leaves img and maskImg null.
  Reference all = reference(*img, nullptr, top);
  Reference masked = reference(*img, maskImg.get(), top);

  SharedImage image{std::shared_ptr<MemImage>(std::move(img))};
  ExplicitMask mask(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(maskImg))));
  // One uint16 step is 1 / 65535, about 1.5e-5, so 1e-6 still tells neighbouring stored values
  // apart. Unscaled floats get the wider bound, which grows with the expected value above 1.
  double const tol = top == 1.0 ? 1e-5 : 1e-6;
  struct Row {
    GlReduction* reduction;
    std::vector<double> const* expectAll;
    std::vector<double> const* expectMasked;
  };
  Row const rows[] = {{GlMinReduction::get(), &all.min, &masked.min},
                      {GlMaxReduction::get(), &all.max, &masked.max},
                      {GlAverageReduction::get(), &all.mean, &masked.mean}};
  for (Row const& row : rows) {
    SCOPED_TRACE(::testing::Message() << "operator " << row.reduction->reductionOperator());
    std::vector<double> a = row.reduction->reduce(image);
    std::vector<double> m = row.reduction->reduce(image, &mask);
    // The sizes must hold before the loop indexes by channel, since a refused reduction returns an
    // empty vector.
    ASSERT_EQ(a.size(), std::size_t(channels));
    ASSERT_EQ(m.size(), std::size_t(channels));
    for (int c = 0; c < channels; ++c) {
      EXPECT_NEAR(a[c], (*row.expectAll)[c], tol * std::max(1.0, std::abs((*row.expectAll)[c])));
      EXPECT_NEAR(m[c], (*row.expectMasked)[c], tol * std::max(1.0, std::abs((*row.expectMasked)[c])));
    }
  }
}

TEST_F(GlReductionTest, MaskedExtremesAndMeanEqualTheCpu) {
  TESSARIN_REQUIRE_GL();
  {
    SCOPED_TRACE("float volume");
    checkAll<float>({13, 9, 7}, 1, 1.0, -50.f, 80.f, 1);
  }
  {
    SCOPED_TRACE("float 2-D image, two channels");
    checkAll<float>({17, 11, 1}, 2, 1.0, -1.f, 1.f, 2);
  }
  {
    SCOPED_TRACE("uint16 volume, normalised texture");
    checkAll<std::uint16_t>({8, 8, 9}, 1, 65535.0, 0, 65535, 3);
  }
}

TEST_F(GlReductionTest, EmptyMaskIsReportedNotRead) {
  TESSARIN_REQUIRE_GL();
  // The voxel values do not matter here, as the expected outcome is an empty result.
  auto img = TypedImage<float>::create(Eigen::Vector3i(6, 5, 4), 1);
  SharedImage image{std::shared_ptr<MemImage>(std::move(img))};
  ExplicitMask empty(Eigen::Vector3i(6, 5, 4), 0);
  EXPECT_TRUE(GlMinReduction::get()->reduce(image, &empty).empty());
  EXPECT_TRUE(GlAverageReduction::get()->reduce(image, &empty).empty());
  // One voxel short in x but filled with 1, so the refusal comes from the size and not from an
  // empty selection.
  ExplicitMask wrongSize(Eigen::Vector3i(5, 5, 4), 1);
  EXPECT_TRUE(GlMaxReduction::get()->reduce(image, &wrongSize).empty());
}

TEST_F(GlReductionTest, NanIsNeverAnExtreme) {
  TESSARIN_REQUIRE_GL();
  auto img = TypedImage<float>::create(Eigen::Vector3i(4, 4, 2), 1);
  for (std::size_t i = 0; i < img->elementCount(); ++i) img->pointer()[i] = float(i);
  // The NaNs sit at the first and the last of the 32 voxels. A reduction that starts from the
  // first value and replaces it by comparison would keep the NaN, because comparisons with NaN are
  // false. The extremes of the rest are 1 and 30.
  img->pointer()[0] = std::numeric_limits<float>::quiet_NaN();
  img->pointer()[31] = std::numeric_limits<float>::quiet_NaN();
  SharedImage image{std::shared_ptr<MemImage>(std::move(img))};
  EXPECT_EQ(GlMinReduction::get()->reduce(image), std::vector<double>{1.0});
  EXPECT_EQ(GlMaxReduction::get()->reduce(image), std::vector<double>{30.0});
  // The mean does not skip NaN: one in the sum makes the whole mean NaN.
  EXPECT_TRUE(std::isnan(GlAverageReduction::get()->reduce(image).at(0)));
}

TEST_F(GlReductionTest, OneInstancePerContext) {
  TESSARIN_REQUIRE_GL();
  EXPECT_EQ(GlMinReduction::get(), GlMinReduction::get());
  // The casts to the common base make pointers to two different classes comparable.
  EXPECT_NE(static_cast<GlReduction*>(GlMinReduction::get()), static_cast<GlReduction*>(GlMaxReduction::get()));
}

}  // namespace
}  // namespace Tessarin
