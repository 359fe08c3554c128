// The 2-D Radon transform against closed forms: a disc gives its chord lengths at every angle, a line
// of pixels peaks at its angle and offset, and the layout (columns per angle, rows per offset, world
// coordinates) is what callers read.
#include "Lib/Radon2D.h"

#include "Core/Log.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;

namespace {

// A disc of radius r pixels about the image centre, with partial-area edge pixels (8 x 8 samples).
std::unique_ptr<TypedImage<float>> disc(int w, int h, double r) {
  auto m = TypedImage<float>::create(Eigen::Vector3i(w, h, 1), 1);
  double const cx = (w - 1) * 0.5, cy = (h - 1) * 0.5;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int in = 0;
      for (int k = 0; k < 64; ++k)
        in += std::hypot(x - cx + (k % 8 - 3.5) / 8, y - cy + (k / 8 - 3.5) / 8) <= r;
      m->pointer()[y * w + x] = in / 64.f;
    }
  return m;
}

}  // namespace

TEST(Radon2D, DiscGivesItsChordLengthsAtEveryAngle) {
  double const r = 20;
  SharedImageSet set(std::shared_ptr<Image>(disc(64, 56, r)));
  Radon2D radon;
  auto out = radon.forward(set, 0.f, 180.f, 15.f);
  ASSERT_EQ(radon.status(), 0);
  ASSERT_TRUE(out);
  MemImage const* s = out->mem(0);
  int const R = int(std::ceil(0.5 * std::hypot(64.0, 56.0)));
  ASSERT_EQ(s->width(), 13);  // 0, 15, ..., 180
  ASSERT_EQ(s->height(), 2 * R + 1);
  EXPECT_EQ(s->descriptor().pixelType(), PixelType::Float);
  for (int j = 0; j < s->width(); ++j)
    for (int row = 0; row < s->height(); ++row) {
      double const rho = row - R;
      auto chordAt = [&](double d) { return std::abs(d) < r ? 2 * std::sqrt(r * r - d * d) : 0.0; };
      double const chord = chordAt(rho), got = s->valueAt(j, row);
      if (std::abs(std::abs(rho) - r) < 4) {
        // At the rim the pixelated edge decides: between the chords 1.5 pixels further in and out.
        ASSERT_LE(got, chordAt(std::abs(rho) - 1.5) + 1e-3) << "angle " << 15 * j << " offset " << rho;
        ASSERT_GE(got, chordAt(std::abs(rho) + 1.5) - 1e-3) << "angle " << 15 * j << " offset " << rho;
        continue;
      }
      ASSERT_NEAR(got, chord, 0.01 * chord + 1e-3) << "angle " << 15 * j << " offset " << rho;
    }
}

TEST(Radon2D, LinePeaksAtItsAngleAndOffsetAndWorldCoordinatesAreAngleAndOffset) {
  // A horizontal line of pixels 5 rows below the centre: angle 0 (direction +x), normal (0, 1), offset +5.
  auto m = TypedImage<float>::create(Eigen::Vector3i(41, 41, 1), 1);
  std::fill(m->pointer(), m->pointer() + 41 * 41, 0.f);
  for (int x = 0; x < 41; ++x) m->pointer()[25 * 41 + x] = 1.f;
  SharedImageSet set(std::shared_ptr<Image>(std::move(m)));
  Radon2D radon;
  auto out = radon.forward(set, -10.f, 10.f, 0.5f);
  ASSERT_TRUE(out);
  MemImage const* s = out->mem(0);
  ASSERT_EQ(s->width(), 41);
  int bestJ = 0, bestRow = 0;
  for (int j = 0; j < s->width(); ++j)
    for (int row = 0; row < s->height(); ++row)
      if (s->valueAt(j, row) > s->valueAt(bestJ, bestRow)) bestJ = j, bestRow = row;
  int const R = (s->height() - 1) / 2;
  EXPECT_EQ(bestJ, 20);  // angle 0
  EXPECT_EQ(bestRow - R, 5);
  EXPECT_NEAR(s->valueAt(bestJ, bestRow), 41.0, 1.0);
  Eigen::Matrix4d const p2w = out->get(0)->pixelToWorldMatrix();
  Eigen::Vector4d const w = p2w * Eigen::Vector4d(bestJ, bestRow, 0, 1);
  EXPECT_NEAR(w.x(), 0.0, 1e-9);
  EXPECT_NEAR(w.y(), 5.0, 1e-9);
  Eigen::Vector4d const first = p2w * Eigen::Vector4d(0, 0, 0, 1);
  EXPECT_NEAR(first.x(), -10.0, 1e-9);
  EXPECT_NEAR(first.y(), -R, 1e-9);
}

TEST(Radon2D, AngleCountsAndRefusals) {
  EXPECT_EQ(Radon2D::angleCount(0, 180, 1), 181);
  EXPECT_EQ(Radon2D::angleCount(0, 180, 0.1f), 1801);
  EXPECT_EQ(Radon2D::angleCount(0, 180, 0.7f), 258);
  EXPECT_EQ(Radon2D::angleCount(5, 5, 1), 1);
  EXPECT_EQ(Radon2D::angleCount(0, 180, 0), 0);
  EXPECT_EQ(Radon2D::angleCount(0, 180, -1), 0);
  EXPECT_EQ(Radon2D::angleCount(10, 0, 1), 0);
  EXPECT_EQ(Radon2D::angleCount(0, NAN, 1), 0);

  Log::ScopedCapture capture;
  Radon2D radon;
  SharedImageSet empty;
  EXPECT_FALSE(radon.forward(empty, 0, 180, 1));
  EXPECT_EQ(radon.status(), 2);
  SharedImageSet twoChannels(std::shared_ptr<Image>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 1), 2)));
  EXPECT_FALSE(radon.forward(twoChannels, 0, 180, 1));
  EXPECT_EQ(radon.status(), 2);
  SharedImageSet ok(std::shared_ptr<Image>(disc(8, 8, 2)));
  EXPECT_FALSE(radon.forward(ok, 0, 180, 0));
  EXPECT_EQ(radon.status(), 2);
  EXPECT_TRUE(radon.forward(ok, 0, 180, 1));
  EXPECT_EQ(radon.status(), 0);
}

// A cancel test is asked every few angles: one that answers true after its third question stops the transform
// there (status 3, nothing made, nothing logged); one that never does leaves the sinogram as it is without one.
TEST(Radon2D, ACancelIsReadEveryFewAnglesAndLeavesNothing) {
  SharedImageSet set(std::shared_ptr<Image>(disc(64, 56, 20)));
  Radon2D plain;
  auto const reference = plain.forward(set, 0.f, 180.f, 0.5f);  // 361 angles
  ASSERT_TRUE(reference);

  int asked = 0;
  Radon2D cancelled;
  cancelled.setCancel([&asked] { return ++asked > 3; });
  Log::ScopedCapture capture;
  EXPECT_EQ(cancelled.forward(set, 0.f, 180.f, 0.5f), nullptr);
  EXPECT_EQ(cancelled.status(), 3);
  EXPECT_GE(asked, 4);
  EXPECT_LE(asked, 5);
  EXPECT_TRUE(capture->records().empty());

  Radon2D kept;
  kept.setCancel([] { return false; });
  auto const same = kept.forward(set, 0.f, 180.f, 0.5f);
  ASSERT_EQ(kept.status(), 0);
  ASSERT_TRUE(same);
  MemImage const& a = *reference->mem(0);
  MemImage const& b = *same->mem(0);
  ASSERT_EQ(a.descriptor().size(), b.descriptor().size());
  for (std::size_t k = 0; k < a.elementCount(); ++k) ASSERT_EQ(a.elementAsDouble(k), b.elementAsDouble(k)) << k;
}
