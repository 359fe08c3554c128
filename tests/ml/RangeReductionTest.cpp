// Whole-set minimum and maximum, as the ML operations use them, against a brute-force scan written here:
// NaN is ignored, a channel without a value reports the largest finite double (negated for the maximum), a
// tie names the lower image, positions are appended in channel order; the same on the calling thread, the
// host pool (double and one-dimensional images), serial and OpenMP pixel loops, and the GPU.
#include "ml/AppearanceFixtures.h"
#include "support/GlContext.h"

#include "GL/GlImage.h"
#include "ImageMath/ImageMath.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace Tessarin::ML {
namespace {

double const kNaN = std::numeric_limits<double>::quiet_NaN();

// Two channels: channel 0 holds values with NaN holes and the same minimum in both images (so the tie
// decides the position), channel 1 is NaN everywhere.
double value(int image, int x, int y, int z, int c, Eigen::Vector3i const& n) {
  if (c == 1) return kNaN;
  long i = (long(z) * n[1] + y) * n[0] + x;
  if (i % 7 == 3) return kNaN;
  if (i == 5 || (image == 1 && i == long(n.prod()) - 2)) return -40.0;  // the minimum, in both images
  return double((i * 29 + image * 13) % 97) - 20.0;
}

std::shared_ptr<SharedImageSet> makeSet(PixelType type, Eigen::Vector3i const& n) {
  std::vector<std::shared_ptr<SharedImage>> images;
  for (int k = 0; k < 2; ++k)
    images.push_back(test::image(type, n, 2, [&, k](int x, int y, int z, int c) { return value(k, x, y, z, c, n); },
                                 10.0, 2.0));  // stored s counts as s / 2 - 10
  auto set = test::set(images);
  set->setSelection(Selection({1}));  // ignored by the reductions
  return set;
}

struct Extreme {
  double value;
  Eigen::Vector4i position;
};

// Brute force over stored values through the mapping, first occurrence (lowest image, then index) wins.
Extreme scan(bool minimum, int channel, Eigen::Vector3i const& n) {
  Extreme best{minimum ? DBL_MAX : -DBL_MAX, Eigen::Vector4i(-1, -1, -1, -1)};
  for (int k = 0; k < 2; ++k)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          double v = double(float(value(k, x, y, z, channel, n))) / 2.0 - 10.0;
          if (minimum ? v < best.value : v > best.value) best = {v, Eigen::Vector4i(x, y, z, k)};
        }
  return best;
}

void checkSet(SharedImageSet& set, Eigen::Vector3i const& n, bool withPositions) {
  for (bool minimum : {true, false}) {
    SCOPED_TRACE(minimum ? "min" : "max");
    std::vector<Eigen::Vector4i> positions(1, Eigen::Vector4i(7, 7, 7, 7));  // an entry that must stay first
    ImageMath::SetLeaf leaf(set);
    Eigen::VectorXd r = minimum ? leaf.min(withPositions ? &positions : nullptr)
                                : leaf.max(withPositions ? &positions : nullptr);
    ASSERT_EQ(r.size(), 2);
    Extreme const c0 = scan(minimum, 0, n);
    EXPECT_EQ(r[0], c0.value);
    EXPECT_EQ(r[1], minimum ? DBL_MAX : -DBL_MAX) << "a channel of NaN only";
    if (withPositions) {
      ASSERT_EQ(positions.size(), 3u);
      EXPECT_EQ(positions[0], Eigen::Vector4i(7, 7, 7, 7));
      EXPECT_EQ(positions[1], c0.position) << "channel 0: the first occurrence, lower image on a tie";
    }
  }
}

TEST(RangeReduction, CpuPathsAgreeWithTheScan) {
  struct Path {
    char const* what;
    PixelType type;
    Eigen::Vector3i size;
  };
  Path const paths[] = {
      {"float, calling thread, serial loop", PixelType::Float, {5, 4, 8}},
      {"float, calling thread, OpenMP loop", PixelType::Float, {64, 64, 9}},
      {"double, host pool", PixelType::Double, {5, 4, 9}},
      {"double, host pool, OpenMP loop", PixelType::Double, {64, 64, 8}},
      {"one-dimensional float, host pool", PixelType::Float, {50, 1, 1}},
  };
  for (Path const& p : paths)
    for (bool withPositions : {false, true}) {
      SCOPED_TRACE(testing::Message() << p.what << (withPositions ? ", positions" : ""));
      auto set = makeSet(p.type, p.size);
      checkSet(*set, p.size, withPositions);
    }
}

TEST(RangeReduction, IntegerImagesInValueUnits) {
  // Stored 100 with scale 2 and shift 10 counts as 40; int32 goes through the pool, uint8 through the
  // calling thread.
  for (PixelType type : {PixelType::UByte, PixelType::Int}) {
    auto set = test::set({test::image(type, {3, 2, 1}, 1, [](int x, int y, int, int) { return 100.0 + x + y; }, 10, 2),
                          test::image(type, {3, 2, 1}, 1, [](int, int, int, int) { return 100.0; }, 10, 2)});
    std::vector<Eigen::Vector4i> where;
    EXPECT_EQ(ImageMath::SetLeaf(*set).min(&where)[0], 40.0) << pixelTypeName(type);
    EXPECT_EQ(where.at(0), Eigen::Vector4i(0, 0, 0, 0)) << "the tie with image 1 names image 0";
    EXPECT_EQ(ImageMath::SetLeaf(*set).max(&where)[0], 41.5);
    EXPECT_EQ(where.at(1), Eigen::Vector4i(2, 1, 0, 0));
  }
}

class RangeReductionGpu : public Tessarin::Test::GlTest {};

TEST_F(RangeReductionGpu, AgreesWithTheScan) {
  TESSARIN_REQUIRE_GL();
  Eigen::Vector3i const n(16, 12, 9);
  auto set = makeSet(PixelType::Float, n);
  set->uploadGl();
  for (int i = 0; i < set->size(); ++i) set->get(i)->makeExclusive(Image::Gpu);  // only the GPU can answer
  ImageMath::SetLeaf leaf(*set);
  EXPECT_EQ(leaf.min()[0], scan(true, 0, n).value);
  EXPECT_EQ(leaf.max()[0], scan(false, 0, n).value);
  EXPECT_FALSE(set->get(0)->isMemCurrent()) << "reduced on the GPU, not after a download";
}

}  // namespace
}  // namespace Tessarin::ML
