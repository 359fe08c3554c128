// The CPU passes of ring artefact reduction against hand-worked cases: the outlier rejection table, the
// radial median with its mirrored and clamped rows, the angular window means, and the slice copies and the
// saturating subtraction for the pixel types.
#include "corrections/ring/ChauvenetOutlierRejection.h"
#include "corrections/ring/RingKernels.h"

#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tessarin::CT {
namespace {

std::function<double(float const&)> const identity = [](float const& v) { return double(v); };

TEST(ChauvenetOutlierRejection, KeepsValuesWithinOneSigma) {
  struct Case {
    std::vector<float> in, kept;
  };
  Case const cases[] = {
      {{1, 2, 3}, {2}},                   // sigma 0.816
      {{0, 2, 0, 2}, {0, 2, 0, 2}},       // each exactly one sigma (1) from the mean 1
      {{0, 0, 0, 10}, {0, 0, 0}},         // mean 2.5, sigma 4.33
      {{5, 9}, {5, 9}},                   // fewer than 3: unchanged
      {{}, {}},
      {{7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}},  // sigma 0
  };
  for (Case const& c : cases) EXPECT_EQ(Math::chauvenetOutlierRejection<float>(c.in, identity), c.kept);
  EXPECT_THROW(Math::chauvenetOutlierRejection<float>({1, 2, 3}, {}), std::bad_function_call);
}

struct Polar {
  ImageDescriptor grid;
  std::unique_ptr<TypedImage<float>> P, C, A;
  Polar(int W, int H) : grid(PixelType::Float, W, H, 1, 1) {
    P = TypedImage<float>::create(grid);
    C = TypedImage<float>::create(grid);
    A = TypedImage<float>::create(grid);
  }
};

TEST(RingRadialPass, RadiusZeroAndNonPositiveThresholdsLeaveNoRing) {
  for (auto [m, t] : {std::pair{0, 100.0}, std::pair{2, 0.0}, std::pair{2, -1.0}}) {
    Polar g(6, 5);
    for (int i = 0; i < 30; ++i) g.P->pointer()[i] = float((i * 37) % 11);
    g.A->fill(9.f);
    ring::filterRadial(g.grid, m, *g.P, *g.C, *g.A, true, t);
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(g.C->pointer()[i], g.P->pointer()[i]) << m << ' ' << t;
      EXPECT_EQ(g.A->pointer()[i], 0.f);
    }
  }
}

TEST(RingRadialPass, WindowContinuesThroughTheCentreAndRepeatsTheRim) {
  // Column a holds 10 * a + j; with m = 1 the window of row 0 in column 1 is {P(opposite = 3, 1), P(1, 0),
  // P(1, 1)} = {31, 10, 11}: median 11. At the rim (row 3) it is {12, 13, 13}: median 13.
  Polar g(4, 4);
  for (int j = 0; j < 4; ++j)
    for (int a = 0; a < 4; ++a) g.P->at(a, j) = float(10 * a + j);
  ring::filterRadial(g.grid, 1, *g.P, *g.C, *g.A, true, 1000.0);
  EXPECT_EQ(g.C->at(1, 0), 11.f);
  EXPECT_EQ(g.A->at(1, 0), 10.f - 11.f);
  EXPECT_EQ(g.C->at(1, 3), 13.f);
  EXPECT_EQ(g.C->at(1, 2), 12.f);
  EXPECT_EQ(g.A->at(1, 2), 0.f);
  // A later iteration accumulates; the threshold is strict (|P - g| = 1 is not below 1).
  ring::filterRadial(g.grid, 1, *g.P, *g.C, *g.A, false, 1000.0);
  EXPECT_EQ(g.A->at(1, 0), -2.f);
  ring::filterRadial(g.grid, 1, *g.P, *g.C, *g.A, true, 1.0);
  EXPECT_EQ(g.A->at(1, 0), 0.f);
  EXPECT_EQ(g.C->at(1, 0), 10.f);
}

TEST(RingRadialPass, MedianEqualsASortOfEachWindow) {
  // Random polar image with repeated values: C where |P - g| < t must be the middle of the sorted window
  // built here row by row, for several radii (the kernel slides a sorted window down each column).
  int const W = 37, H = 23;
  for (int m : {1, 5, 30}) {
    Polar g(W, H);
    unsigned s = 11;
    for (int i = 0; i < W * H; ++i) {
      s = s * 1664525u + 1013904223u;
      g.P->pointer()[i] = float((s >> 20) % 17);
    }
    ring::filterRadial(g.grid, m, *g.P, *g.C, *g.A, true, 1e9);
    for (int a = 0; a < W; ++a)
      for (int j = 0; j < H; ++j) {
        std::vector<float> w;
        for (int k = -m; k <= m; ++k) {
          int const q = std::min(H - 1, j + k);
          w.push_back(q >= 0 ? g.P->at(a, q) : g.P->at((a + W / 2) % W, std::min(-q, H - 1)));
        }
        std::sort(w.begin(), w.end());
        ASSERT_EQ(g.C->at(a, j), w[std::size_t(m)]) << m << ' ' << a << ' ' << j;
        ASSERT_EQ(g.A->at(a, j), g.P->at(a, j) - w[std::size_t(m)]);
      }
  }
}

TEST(RingRadialPass, RadiusBeyondTheGridStaysInside) {
  Polar g(4, 3);
  for (int i = 0; i < 12; ++i) g.P->pointer()[i] = float(i);
  ring::filterRadial(g.grid, 7, *g.P, *g.C, *g.A, true, 1e9);  // mirrored rows down to -7 are clamped to row 2
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(std::isfinite(g.C->pointer()[i]));
  // Column 0, row 0: 15 values, rows -7..-1 -> opposite column 2 rows {2,2,2,2,2,2,1} = {10 x6, 6},
  // rows 0..7 -> {0, 4, 8, 8, 8, 8, 8, 8}: sorted 0 4 6 8 8 8 8 8 8 10 ... median (rank 7) 8.
  EXPECT_EQ(g.C->at(0, 0), 8.f);
}

TEST(RingAngularPass, WholeRowAndWindowMeans) {
  // Row 0 of A: 0 0 0 12 (the 12 is rejected: mean 3, sigma 5.2); row 1 all equal.
  Polar g(4, 2);
  float const row0[4] = {0, 0, 0, 12};
  for (int a = 0; a < 4; ++a) {
    g.A->at(a, 0) = row0[a];
    g.A->at(a, 1) = 0.1f;
    g.C->at(a, 0) = 100.f + a;
    g.C->at(a, 1) = 50.f;
  }
  ring::filterAngular(g.grid, *g.A, *g.P, *g.C, 4);
  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(g.A->at(a, 0), 0.f);
    EXPECT_EQ(g.P->at(a, 0), 100.f + a + row0[a]);  // C + A - ring
    EXPECT_NEAR(g.A->at(a, 1), 0.1f, 1e-7);          // equal values: their common value, never NaN
    EXPECT_NEAR(g.P->at(a, 1), 50.f, 1e-5);
  }
}

TEST(RingAngularPass, WindowReadsTheRowAsItIsRewrittenAndAnEmptyWindowGivesZero) {
  // n = 3 over 0 3 6 9 12: each window is taken from the row with the smaller angles already replaced,
  // e.g. angle 1 sees {1.5, 3, 6} (mean 3.5, sigma 1.87: only 3 kept), angle 4 sees {9, 12, 1.5} -> 9.
  Polar g(5, 1);
  for (int a = 0; a < 5; ++a) g.A->at(a, 0) = float(3 * a);
  ring::filterAngular(g.grid, *g.A, *g.P, *g.C, 3);
  float const ringValues[5] = {1.5f, 3, 6, 9, 9};
  float const corrected[5] = {-1.5f, 0, 0, 0, 3};
  for (int a = 0; a < 5; ++a) {
    EXPECT_EQ(g.A->at(a, 0), ringValues[a]) << a;
    EXPECT_EQ(g.P->at(a, 0), corrected[a]) << a;
  }
  Polar z(5, 1);
  for (int a = 0; a < 5; ++a) z.A->at(a, 0) = float(a), z.C->at(a, 0) = 10.f;
  ring::filterAngular(z.grid, *z.A, *z.P, *z.C, 0);
  for (int a = 0; a < 5; ++a) {
    EXPECT_EQ(z.A->at(a, 0), 0.f);
    EXPECT_EQ(z.P->at(a, 0), 10.f + a);
  }
}

TEST(RingSliceCopies, ReadValueUnitsAndStoreSaturated) {
  // Copy: int16 with shift 1024 reads stored - 1024; uint8 with scale 2 reads stored / 2.
  auto i16 = TypedImage<std::int16_t>::create(Eigen::Vector3i(2, 1, 2), 1);
  i16->setShift(1024);
  i16->at(0, 0, 1) = 1000;
  i16->at(1, 0, 1) = 2048;
  auto slice = TypedImage<float>::create(Eigen::Vector3i(2, 1, 1), 1);
  ASSERT_TRUE(ring::copySlice(*i16, 1, *slice));
  EXPECT_EQ(slice->at(0), -24.f);
  EXPECT_EQ(slice->at(1), 1024.f);
  auto u8 = TypedImage<std::uint8_t>::create(Eigen::Vector3i(2, 1, 1), 1);
  u8->setScale(2);
  u8->at(0) = 7;
  ASSERT_TRUE(ring::copySlice(*u8, 0, *slice));
  EXPECT_EQ(slice->at(0), 3.5f);
  EXPECT_FALSE(ring::copySlice(*u8, 1, *slice));  // no slice 1

  // Subtraction: value - ring, rounded half away from zero and clamped to the type (NaN stores 0).
  struct Case {
    PixelType type;
    double stored, ring, expected;
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  Case const cases[] = {
      {PixelType::Short, 5.0, 2.5, 3.0},    {PixelType::Short, -5.0, -2.5, -3.0},
      {PixelType::UShort, 0.0, 1.0, 0.0},   {PixelType::UShort, 65535.0, -3.0, 65535.0},
      {PixelType::UInt, 0.0, 1.0, 0.0},     {PixelType::Byte, -128.0, 1.0, -128.0},
      {PixelType::UByte, 3.0, nan, 0.0},    {PixelType::Int, 10.0, 0.4, 10.0},
      {PixelType::Float, 1.0, 0.25, 0.75},  {PixelType::Double, 1.0, 1e-12, 1.0 - 1e-12},
      {PixelType::HalfFloat, 2.0, 0.5, 1.5},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(pixelTypeName(c.type));
    auto volume = MemImage::create(ImageDescriptor(c.type, 1, 1, 2, 1));
    volume->setElementFromDouble(1, c.stored);
    auto ring = TypedImage<float>::create(Eigen::Vector3i(1, 1, 1), 1);
    ring->at(0) = float(c.ring);
    ASSERT_TRUE(ring::subtractSlice(*volume, 1, *ring));
    if (c.type == PixelType::Double) EXPECT_NEAR(volume->elementAsDouble(1), c.expected, 1e-15);
    else EXPECT_EQ(volume->elementAsDouble(1), c.expected);
    EXPECT_EQ(volume->elementAsDouble(0), 0.0);  // other slices untouched
  }
}

}  // namespace
}  // namespace Tessarin::CT
