// The formulas of the bead detectors and bead templates against their worked values for every pixel type
// (integer stores saturate), and the GPU evaluation against the CPU.
#include "calibration/distortion/BeadTemplate.h"
#include "calibration/distortion/DistortionKernels.h"
#include "ImageMath/ImageMathFixtures.h"
#include "support/GlContext.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace Tessarin::CT::DistortionKernels {
namespace {

using ImageMath::test::makeImage;
using ImageMath::test::makeSet;

double const kNaN = std::numeric_limits<double>::quiet_NaN();

// Each slice repeats the same row, because the fill looks only at x. The width is the number of
// values and the height is 1.
std::shared_ptr<SharedImage> row(PixelType type, std::vector<double> const& values, int slices = 1) {
  return makeImage(type, Eigen::Vector3i(int(values.size()), 1, slices), 1, [&](int x, int, int, int) { return values[x]; });
}

/// What a pixel of `type` holds after storing v: integers round half away from zero and saturate.
double stored(PixelType type, double v) {
  // The branches below overwrite this for every kind of type. For example, v = -1.5 becomes -2 in
  // a signed integer, 0 in an unsigned one and stays -1.5 in a floating type.
  double out = v;
  visitPixelType(type, [&](auto tag) {
    using T = typename decltype(tag)::Type;
    out = double(saturateCast<T>(v));
    // The narrower floating types are reached by way of float, so a half float is rounded twice,
    // first to float and then to half. The expectation has to round the same way to match exactly.
    if constexpr (!std::is_integral_v<T> && !std::is_same_v<T, double>) out = double(static_cast<T>(static_cast<float>(v)));
    if constexpr (std::is_same_v<T, double>) out = v;
  });
  return out;
}

// The GPU test reads its target through here after checking that the memory copy is stale, so it
// relies on mem() fetching the result first.
std::vector<double> values(SharedImage const& image) {
  std::vector<double> v;
  for (std::size_t i = 0; i < image.mem()->elementCount(); ++i) v.push_back(image.mem()->elementAsDouble(i));
  return v;
}

// These are the types that can hold a NaN and fractions; the threshold test adds its NaN pixel
// only for them.
bool isFloating(PixelType t) { return t == PixelType::Float || t == PixelType::Double || t == PixelType::HalfFloat; }

class EveryPixelType : public ::testing::TestWithParam<PixelType> {};
// The name generator makes a failure show its pixel type. GoogleTest accepts only unique names of
// letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Types, EveryPixelType, ::testing::ValuesIn(kAllPixelTypes),
                         [](auto const& info) { return std::string(pixelTypeName(info.param)); });

// The arguments after the source are k, the value for pixels above k and the value for the rest.
// With (0, 0, 1) a zero becomes 1 and anything positive becomes 0.
TEST_P(EveryPixelType, IntegerThresholdSelectsAboveK) {
  PixelType const t = GetParam();
  // Only the mask inversion (k = 0, values 0 and 1) meets every type; twice it restores a 0/1 mask.
  auto image = row(t, {0, 1, 5, 0, 1});
  // The leaf writes to the same image that the expression reads, so this also covers evaluation in
  // place.
  ImageLeaf leaf(*image);
  EXPECT_TRUE((leaf = integerThresholdExpr(ImageLeaf(*image), 0, 0, 1)));
  EXPECT_EQ(values(*image), (std::vector<double>{1, 0, 0, 1, 0}));
  // The 5 does not come back: the first pass made it 0, so the second makes it 1. Two passes turn
  // any positive value into 1.
  EXPECT_TRUE((leaf = integerThresholdExpr(ImageLeaf(*image), 0, 0, 1)));
  EXPECT_EQ(values(*image), (std::vector<double>{0, 1, 1, 0, 1}));
  // Strict comparison with k converted to double, into another target.
  auto source = row(t, {2, 3, 4});
  auto out = row(t, {0, 0, 0});
  // The 3 is not above 3 and takes -2 like the 2 does; only the 4 takes 7. Unsigned types store
  // that -2 as 0.
  EXPECT_TRUE((ImageLeaf{*out} = integerThresholdExpr(ImageLeaf(*source), 3, 7, -2)));
  EXPECT_EQ(values(*out), (std::vector<double>{stored(t, -2), stored(t, -2), 7}));
}

// Converting the pixel to an integer before comparing would turn 0.5 into 0 and select 6 instead
// of 4.
TEST(IntegerThreshold, FloatHalfIsAboveZero) {
  auto source = row(PixelType::Float, {0.5, 0.0, -0.5});
  auto out = row(PixelType::Float, {9, 9, 9});
  EXPECT_TRUE((ImageLeaf{*out} = integerThresholdExpr(ImageLeaf(*source), 0, 4, 6)));
  EXPECT_EQ(values(*out), (std::vector<double>{4, 6, 6}));
}

TEST_P(EveryPixelType, ImageMaximumOfLabelsIsTheLabelCount) {
  // The sum x + y + z reaches 8 in the last corner, which wraps to 0, so the maximum 7 lies inside
  // the image, for example at (4, 3, 0), and not at its last pixel.
  auto labels = makeImage(GetParam(), Eigen::Vector3i(5, 4, 2), 1, [](int x, int y, int z, int) { return (x + y + z) % 8; });
  Eigen::VectorXd m = ImageLeaf(*labels).max();
  ASSERT_EQ(m.size(), 1);
  EXPECT_EQ(m[0], 7.0);
  auto empty = makeImage(GetParam(), Eigen::Vector3i(0, 0, 1), 1);
  Eigen::VectorXd e = ImageLeaf(*empty).max();
  // An image without pixels may give no result at all; if it gives one, it must be the start value
  // of a maximum search, below every finite label.
  if (e.size() == 1) { EXPECT_EQ(e[0], -DBL_MAX); }
}

TEST_P(EveryPixelType, RealThresholdTakesBAtTheThresholdAndForNaN) {
  PixelType const t = GetParam();
  std::vector<double> in = {14, 15, 16};
  if (isFloating(t)) in.push_back(kNaN);
  auto source = row(t, in);
  auto out = row(t, std::vector<double>(in.size(), 0));
  EXPECT_TRUE((ImageLeaf{*out} = realThresholdExpr(ImageLeaf(*source), 15.0, 1.5, -1.5)));
  std::vector<double> want = {stored(t, -1.5), stored(t, -1.5), stored(t, 1.5)};
  // A comparison with NaN is false, which selects the second value. It needs no stored() because
  // -1.5 is exact in half, float and double.
  if (isFloating(t)) want.push_back(-1.5);
  EXPECT_EQ(values(*out), want) << "1.5 stores as 2 and -1.5 as -2 in integers (saturated for unsigned)";
}

TEST(RealThreshold, ComparesInValueUnits) {
  // uint16 storing 30 with intensity scale 2 stands for 15.
  auto source = row(PixelType::UShort, {30});
  source->setShiftAndScale(0.0, 2.0);
  // 15 is above 14.9 but not above 15. Comparing the stored 30 instead would select 1 in both
  // cases.
  for (auto [threshold, want] : {std::pair{14.9, 1.0}, std::pair{15.0, 0.0}}) {
    auto out = row(PixelType::UShort, {9});
    EXPECT_TRUE((ImageLeaf{*out} = realThresholdExpr(ImageLeaf(*source), threshold, 1.0, 0.0)));
    EXPECT_EQ(values(*out)[0], want) << threshold;
  }
}

TEST_P(EveryPixelType, MaskProductReadsTheMaskAsStoredBytes) {
  PixelType const t = GetParam();
  auto image = row(t, {1, 2, -3, 100});
  // The expectation starts from what the image really holds, since -3 does not fit an unsigned
  // type.
  std::vector<double> const in = values(*image);
  auto mask = row(PixelType::UByte, {0, 1, 255, 2});
  EXPECT_TRUE((ImageLeaf{*image} = productExpr(ImageLeaf(*image), MaskLeaf(*mask))));
  // The mask is a factor and not a yes/no flag: 255 multiplies by 255 and 2 doubles. In a signed
  // 8-bit image 100 * 2 = 200 is stored as 127, and -3 * 255 = -765 as -128.
  EXPECT_EQ(values(*image), (std::vector<double>{0, in[1], stored(t, in[2] * 255), stored(t, in[3] * 2)}));
}

TEST(Products, IntegerProductsSaturate) {
  auto a = row(PixelType::Short, {300});
  auto b = row(PixelType::Short, {200});
  EXPECT_TRUE((ImageLeaf{*a} = productExpr(ImageLeaf(*a), ImageLeaf(*b))));
  // 300 * 200 = 60000 exceeds the 16-bit range; wrapping around would leave -5536.
  EXPECT_EQ(values(*a)[0], 32767.0);
  auto c = row(PixelType::UByte, {200});
  auto m = row(PixelType::UByte, {2});
  EXPECT_TRUE((ImageLeaf{*c} = productExpr(ImageLeaf(*c), MaskLeaf(*m))));
  // 200 * 2 = 400 would wrap to 144 in a byte.
  EXPECT_EQ(values(*c)[0], 255.0);
}

TEST(Products, OperandsOfAnotherSizeOrTypeAreRefused) {
  Log::ScopedCapture capture;
  auto a = row(PixelType::Float, {1, 2, 3, 4});
  auto shorter = row(PixelType::Float, {5, 6});
  // A refusal shows as an assignment that converts to false. The three cases are a shorter
  // operand, a mask that is not UByte, and two image operands of different pixel types.
  EXPECT_FALSE((ImageLeaf{*a} = productExpr(ImageLeaf(*a), ImageLeaf(*shorter))));
  auto notBytes = row(PixelType::UShort, {1, 1, 1, 1});
  EXPECT_FALSE((ImageLeaf{*a} = productExpr(ImageLeaf(*a), MaskLeaf(*notBytes))));
  auto otherType = row(PixelType::Double, {2, 2, 2, 2});
  EXPECT_FALSE((ImageLeaf{*a} = productExpr(ImageLeaf(*a), ImageLeaf(*otherType))));
  // All three refused assignments target this image, so even a partial write by one of them would
  // show here.
  EXPECT_EQ(values(*a), (std::vector<double>{1, 2, 3, 4})) << "nothing written";
  EXPECT_GE(capture->records().size(), 3u);
}

// --- label kernels ---------------------------------------------------------------------------------

std::shared_ptr<SharedImage> labelImage(int w, int h, int slices, std::vector<std::array<int, 4>> const& pixels) {
  auto image = makeImage(PixelType::UShort, Eigen::Vector3i(w, h, slices), 1);
  // Each entry is {x, y, slice, label}. The label is written as the raw 16-bit number, so an
  // intensity scale set later changes which label it stands for.
  for (auto const& p : pixels) image->typedMem<std::uint16_t>()->at(p[0], p[1], p[2]) = std::uint16_t(p[3]);
  return image;
}

// The sums hold the total of x, the total of y and the number of pixels. The count comes from a
// separate kernel, so the two can be checked against each other.
struct Moments {
  Eigen::Vector3d sums;
  double count;
};
Moments moments(SharedImage& labels, int k) {
  // Coordinates are plain pixel indices with a constant 1 as third component; summing that 1 over
  // a label counts its pixels.
  auto coordinates = combinedPixelCoordinates(labels);
  Eigen::VectorXd s = labelMomentExpr(LabelLeaf(labels), k, coordinates).sum();
  Eigen::VectorXd n = labelIndicatorExpr(LabelLeaf(labels), k).sum();
  EXPECT_EQ(s.size(), 3);
  EXPECT_EQ(n.size(), 1);
  // A result of the wrong size becomes NaN, which equals nothing, so the caller's comparison fails
  // instead of reading past the end of the vector.
  return {s.size() == 3 ? Eigen::Vector3d(s) : Eigen::Vector3d::Constant(kNaN), n.size() ? n[0] : kNaN};
}

TEST(LabelMoments, SumsAndCounts) {
  struct Case {
    char const* what;
    std::vector<std::array<int, 4>> pixels;
    int k;
    Eigen::Vector3d sums;
  };
  // In the first case 10 + 11 = 21 and 5 + 5 = 10 over 2 pixels, and the pixel of label 1 stays
  // out. An unused label gives zeros, so a caller must look at the count before dividing by it.
  for (Case const& c : {Case{"two pixels", {{10, 5, 0, 3}, {11, 5, 0, 3}, {2, 2, 0, 1}}, 3, {21, 10, 2}},
                        Case{"one pixel", {{7, 3, 0, 2}}, 2, {7, 3, 1}},
                        Case{"unused label", {{7, 3, 0, 2}}, 4, {0, 0, 0}},
                        Case{"every slice", {{1, 1, 0, 5}, {2, 3, 1, 5}, {4, 0, 2, 5}}, 5, {7, 4, 3}}}) {
    auto labels = labelImage(16, 8, 3, c.pixels);
    Moments m = moments(*labels, c.k);
    EXPECT_EQ(m.sums, c.sums) << c.what;
    EXPECT_EQ(m.count, c.sums[2]) << c.what;
  }
}

TEST(LabelMoments, LabelImagesOfAnotherTypeAreRefused) {
  Log::ScopedCapture capture;
  auto labels = makeImage(PixelType::UByte, Eigen::Vector3i(4, 4, 1), 1, [](int, int, int, int) { return 1; });
  auto coordinates = combinedPixelCoordinates(*labels);
  Eigen::VectorXd s = labelMomentExpr(LabelLeaf(*labels), 1, coordinates).sum();
  // Either an empty or a non-finite result counts as refusal. Reading these 16 bytes as 16-bit
  // labels would need 32 bytes.
  EXPECT_FALSE(s.size() == 3 && s.allFinite()) << "a uint8 label image must not be read as uint16";
}

// The result is the smallest distance from c to a pixel that does not carry label k, so it is 0
// when the pixel at c itself lies outside the label.
double innerDistance(SharedImage& labels, int k, Eigen::Vector2d const& c) {
  Eigen::VectorXd d = labelDistanceExpr(LabelLeaf(labels), k, combinedPixelCoordinates(labels), c).min();
  EXPECT_EQ(d.size(), 1);
  return d.size() ? d[0] : kNaN;
}

TEST(LabelDistance, NearestPixelOutsideTheLabel) {
  std::vector<std::array<int, 4>> square, ring;
  for (int y = 9; y <= 11; ++y)
    for (int x = 9; x <= 11; ++x) {
      square.push_back({x, y, 0, 1});
      if (x != 10 || y != 10) ring.push_back({x, y, 0, 1});
    }
  // The nearest outside pixel is (11, 10) for the single pixel and (12, 10) for the 3 x 3 square.
  // In the ring the hole at the centre is itself outside, hence 0.
  EXPECT_EQ(innerDistance(*labelImage(20, 20, 1, {{10, 10, 0, 1}}), 1, {10, 10}), 1.0);
  EXPECT_EQ(innerDistance(*labelImage(20, 20, 1, square), 1, {10, 10}), 2.0);
  EXPECT_EQ(innerDistance(*labelImage(20, 20, 1, ring), 1, {10, 10}), 0.0);
  // A neighbouring label counts as outside; the image border does not.
  auto touching = labelImage(20, 20, 1, square);
  // This surrounds the square with label 2 along rows and columns 8 and 12. If only background
  // counted as outside, the nearest pixel would be (13, 10) and the distance 3.
  for (int i = 8; i <= 12; ++i)
    for (auto [x, y] : {std::pair{i, 8}, std::pair{i, 12}, std::pair{8, i}, std::pair{12, i}})
      touching->typedMem<std::uint16_t>()->at(x, y) = 2;
  EXPECT_EQ(innerDistance(*touching, 1, {10, 10}), 2.0) << "the neighbour's pixels are outside too";
  auto corner = labelImage(4, 4, 1, {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}});
  // From (0.5, 0.5) the pixel (2, 0) is 1.5 away in x and 0.5 in y, about 1.58.
  EXPECT_EQ(innerDistance(*corner, 1, {0.5, 0.5}), std::hypot(1.5, 0.5));
  auto full = makeImage(PixelType::UShort, Eigen::Vector3i(3, 3, 1), 1, [](int, int, int, int) { return 1; });
  // No pixel lies outside the label, so the minimum keeps its start value. Treating positions
  // beyond the border as outside would give 2.
  EXPECT_EQ(innerDistance(*full, 1, {1, 1}), double(FLT_MAX));
}

TEST(LabelDistance, LabelsAreReadInValueUnits) {
  // Intensity scale 2: stored 6 is label 3.
  auto labels = labelImage(8, 8, 1, {{4, 4, 0, 6}});
  labels->setShiftAndScale(0.0, 2.0);
  // Read without the scale, no pixel would have label 3, the pixel at (4, 4) would count as
  // outside and the distance would be 0.
  EXPECT_EQ(innerDistance(*labels, 3, {4, 4}), 1.0);
  EXPECT_EQ(moments(*labels, 3).sums, Eigen::Vector3d(4, 4, 1));
}

// --- bead profile -----------------------------------------------------------------------------------

/// The template formula into a target of `size` with spacing 0.5 (centred coordinates (i - n/2 + 0.5) / 2).
std::shared_ptr<SharedImage> profile(PixelType type, Eigen::Vector3i size, int channels, double r) {
  auto image = makeImage(type, size, channels);
  image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  auto set = makeSet({image});
  // With l as the length of the coordinate, the value is -1 * sqrt(clamp(r * r - l * l, 0, r *
  // r)). The lower clamp keeps the root real outside the disc.
  EXPECT_TRUE((ImageMath::SetLeaf{*set} = beadProfileExpr(
                   ImageMath::makeCoordinates(*set, ImageMath::CoordinateType::Image), -1.0, r * r, 0, r * r)));
  return image;
}

TEST_P(EveryPixelType, BeadProfileIsANegativeHemisphere) {
  PixelType const t = GetParam();
  // Pixel centres run from -2.75 to 2.75, so the disc fits in the frame and the corners lie
  // outside it.
  double const r = 2.3;
  auto image = profile(t, Eigen::Vector3i(12, 12, 1), 2, r);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) {
      double px = (x - 6 + 0.5) * 0.5, py = (y - 6 + 0.5) * 0.5;
      // In the formula's own order: the length, squared, subtracted, clamped.
      double l = std::sqrt(px * px + py * py + 0.0);
      // Types compared exactly need the same rounding steps. Next to the centre l * l is 0.125,
      // giving -sqrt(5.165), about -2.27, which a signed integer stores as -2 and an unsigned one
      // as 0.
      double want = stored(t, -1.0 * std::sqrt(std::min(std::max(r * r - l * l, 0.0), r * r)));
      for (int c = 0; c < 2; ++c) {
        double got = ImageMath::test::at(*image, x, y, 0, c);
        // Frames that the GPU takes (the template asks for it) are computed in single precision.
        if (t == PixelType::HalfFloat) EXPECT_NEAR(got, want, 2e-3) << x << ", " << y;
        else if (t == PixelType::Float) EXPECT_NEAR(got, want, 1e-6) << x << ", " << y;
        else EXPECT_EQ(got, want) << x << ", " << y << " channel " << c;
      }
    }
  // The four central pixels sit at (+-0.25, +-0.25).
  if (t == PixelType::Float) { EXPECT_NEAR(ImageMath::test::at(*image, 5, 6), -std::sqrt(r * r - 0.125), 1e-6); }
  // Outside the disc the root is 0, and multiplying it by -1 leaves a negative zero.
  if (t == PixelType::Double) { EXPECT_TRUE(std::signbit(ImageMath::test::at(*image, 0, 0))) << "-0.0 outside the disc"; }
}

TEST(BeadProfile, SerialAndParallelSliceLoopsGiveTheBall) {
  // A volume target: the coordinates have a z component (spacing 1), so each slice is a cut of the ball.
  for (int slices : {8, 9}) {
    auto image = profile(PixelType::Double, Eigen::Vector3i(10, 10, slices), 1, 2.0);
    for (int z = 0; z < slices; ++z)
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
          // Slices are centred as well: with 9 of them slice 4 sits at z = 0, with 8 the middle
          // two sit at -0.5 and 0.5.
          double px = (x - 4.5) * 0.5, py = (y - 4.5) * 0.5, pz = z - slices / 2.0 + 0.5;
          double want = -std::sqrt(std::max(4.0 - px * px - py * py - pz * pz, 0.0));
          EXPECT_NEAR(ImageMath::test::at(*image, x, y, z), want, 1e-12) << x << ", " << y << ", " << z;
        }
  }
}

TEST(BeadTemplate, SizeFromRadiusAndFramePixelScale) {
  // Radius 2 world units on a frame of 0.5 units per pixel: 4 ceil(2 * 2 * 1.2) = 20 pixels.
  for (double xSign : {1.0, -1.0}) {
    auto frame = makeImage(PixelType::Float, Eigen::Vector3i(8, 8, 1), 1);
    frame->setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // A mirrored x axis must not turn the pixel scale negative, so both signs have to give the
    // same template.
    pose(0, 0) = xSign;
    frame->setMatrixToWorld(pose);
    auto set = detail::makeBeadTemplate(*frame, 2.0, 1.2);
    ASSERT_TRUE(set) << "mirror " << xSign;
    SharedImage const& t = *set->get(0);
    EXPECT_EQ(t.descriptor().width(), 20);
    EXPECT_EQ(t.descriptor().height(), 20);
    // The template halves the frame's spacing within the plane and keeps the slice spacing.
    EXPECT_EQ(t.descriptor().spacing(), Eigen::Vector3d(0.25, 0.25, 2.0));
    EXPECT_FLOAT_EQ(ImageMath::test::at(t, 9, 9), -std::sqrt(4.0 - 0.125));
  }
}

TEST(BeadTemplate, RefusesRadiiAndScalesThatSizeNothing) {
  Log::ScopedCapture capture;
  auto frame = makeImage(PixelType::Float, Eigen::Vector3i(8, 8, 1), 1);
  // Besides zero, negative and non-finite radii, this includes a finite one whose template side
  // would be trillions of pixels at a pixel scale near 1, beyond the range of int.
  for (double r : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity(), 1e12})
    EXPECT_FALSE(detail::makeBeadTemplate(*frame, r, 1.2)) << r;
  EXPECT_FALSE(detail::makeBeadTemplate(*frame, 1.0, std::numeric_limits<double>::quiet_NaN())) << "NaN factor";
}

// --- difference -------------------------------------------------------------------------------------

TEST_P(EveryPixelType, DifferenceSaturatesIntegerTargets) {
  PixelType const t = GetParam();
  auto a = row(t, {3, 100, 7.25});
  auto b = row(t, {5, -100, 0.5});
  auto out = row(t, {0, 0, 0});
  // These copies must be taken before the in-place step below overwrites the first operand.
  std::vector<double> const va = values(*a), vb = values(*b);
  EXPECT_TRUE((ImageLeaf{*out} = differenceExpr(ImageLeaf(*a), ImageLeaf(*b))));
  std::vector<double> want;
  for (std::size_t i = 0; i < va.size(); ++i) want.push_back(stored(t, va[i] - vb[i]));
  EXPECT_EQ(values(*out), want);
  // In place on an operand.
  EXPECT_TRUE((ImageLeaf{*a} = differenceExpr(ImageLeaf(*a), ImageLeaf(*b))));
  EXPECT_EQ(values(*a), values(*out));
}

TEST(Difference, WorkedValues) {
  struct Case {
    PixelType type;
    double a, b, want;
  };
  // An unsigned 3 - 5 stops at 0, where 32-bit wrapping would give 4294967294. For the signed byte
  // 100 + 100 = 200 stops at 127.
  for (Case c : {Case{PixelType::UByte, 3, 5, 0}, Case{PixelType::Short, 3, 5, -2}, Case{PixelType::UInt, 3, 5, 0},
                 Case{PixelType::Byte, 100, -100, 127}}) {
    auto a = row(c.type, {c.a}), b = row(c.type, {c.b});
    EXPECT_TRUE((ImageLeaf{*a} = differenceExpr(ImageLeaf(*a), ImageLeaf(*b))));
    EXPECT_EQ(values(*a)[0], c.want) << pixelTypeName(c.type);
  }
  // Halves away from zero: stored 5 with scale 2 stands for 2.5.
  auto half = row(PixelType::Short, {5});
  half->setShiftAndScale(0.0, 2.0);
  auto zero = row(PixelType::Short, {0});
  auto out = row(PixelType::Short, {9});
  EXPECT_TRUE((ImageLeaf{*out} = differenceExpr(ImageLeaf(*half), ImageLeaf(*zero))));
  // Rounding halves to the even neighbour would give 2 here and -2 for the reversed operands.
  EXPECT_EQ(values(*out)[0], 3.0);
  EXPECT_TRUE((ImageLeaf{*out} = differenceExpr(ImageLeaf(*zero), ImageLeaf(*half))));
  EXPECT_EQ(values(*out)[0], -3.0);
}

TEST(Difference, EightAndNineSlicesAgree) {
  // The z % 2 term makes neighbouring slices differ: pixel (4, 3) holds 9 in even slices and 10 in
  // odd ones, so a result written to the wrong neighbour shows.
  auto fill = [](int x, int y, int z, int) { return double(x * 3 - y + z % 2); };
  for (int slices : {8, 9}) {
    auto a = makeImage(PixelType::Float, Eigen::Vector3i(5, 4, slices), 1, fill);
    auto b = makeImage(PixelType::Float, Eigen::Vector3i(5, 4, slices), 1, [](int, int, int, int) { return 0.5; });
    EXPECT_TRUE((ImageLeaf{*a} = differenceExpr(ImageLeaf(*a), ImageLeaf(*b))));
    for (int z = 0; z < slices; ++z)
      EXPECT_EQ(ImageMath::test::at(*a, 4, 3, z), fill(4, 3, z, 0) - 0.5) << slices;
  }
}

// --- GPU ----------------------------------------------------------------------------------------------

class DistortionKernelsGpu : public Tessarin::Test::GlTest {};

TEST_F(DistortionKernelsGpu, AgreesWithTheCpu) {
  TESSARIN_REQUIRE_GL();
  Eigen::Vector3i const size(24, 20, 1);
  auto fill = [](int x, int y, int, int) { return double((x * 7 + y * 13) % 40); };
  // Labels 1 to 4 fill columns of six pixels in rows 5 to 9 and 15 to 19, with background between.
  // Each label thus has 60 pixels, and the centroid division below never meets a zero count.
  auto labelFill = [](int x, int y, int, int) { return double((x / 6 + 1) * ((y / 5) % 2)); };
  auto run = [&](bool gpu) {
    std::vector<double> out;
    auto image = makeImage(PixelType::Float, size, 1, fill);
    auto mask = makeImage(PixelType::UByte, size, 1, [](int x, int, int, int) { return x % 3; });
    auto labels = makeImage(PixelType::UShort, size, 1, labelFill);
    auto target = makeImage(PixelType::Float, size, 1);
    if (gpu) {
      // Every image gets its GL side before the first formula runs, so that the evaluation can
      // take place there.
      for (auto const& i : {image, mask, labels, target}) i->gl();
    }
    // The threshold lies halfway between two whole pixel values, so single precision cannot tip a
    // comparison.
    EXPECT_TRUE((ImageLeaf{*target} = realThresholdExpr(ImageLeaf(*image), 19.5, 1.0, 0.0)));
    EXPECT_TRUE((ImageLeaf{*target} = productExpr(ImageLeaf(*target), MaskLeaf(*mask))));
    // Pixel (2, 1) holds 27: the threshold gives 1, the mask value 2 makes it 2, and the
    // difference is 25. The mask is inverted only afterwards because the product needs its
    // original values.
    EXPECT_TRUE((ImageLeaf{*target} = differenceExpr(ImageLeaf(*image), ImageLeaf(*target))));
    EXPECT_TRUE((ImageLeaf{*mask} = integerThresholdExpr(ImageLeaf(*mask), 0, 0, 1)));
    // This has to precede the reads below, which need the memory copy.
    if (gpu) { EXPECT_FALSE(target->isMemCurrent()) << "the GPU did not take the formulas"; }
    for (double v : values(*target)) out.push_back(v);
    for (double v : values(*mask)) out.push_back(v);
    auto coordinates = combinedPixelCoordinates(*labels);
    for (int k = 1; k <= 4; ++k) {
      Eigen::VectorXd m = labelMomentExpr(LabelLeaf(*labels), k, coordinates).sum();
      // The centre is the label's centroid, taken from the moments of the same run, so a deviation
      // in the sums would carry over into the distance.
      Eigen::VectorXd d = labelDistanceExpr(LabelLeaf(*labels), k, coordinates, Eigen::Vector2d(m[0] / m[2], m[1] / m[2])).min();
      out.insert(out.end(), {m[0], m[1], m[2], d[0]});
    }
    auto bead = profile(PixelType::Float, Eigen::Vector3i(16, 16, 1), 1, 3.1);
    for (double v : values(*bead)) out.push_back(v);
    return out;
  };
  std::vector<double> cpu = run(false), gpu = run(true);
  ASSERT_EQ(cpu.size(), gpu.size());
  // The tolerance is relative for large numbers and absolute below 1. For label 4 the x sum is 60
  // * 20.5 = 1230, which allows about 0.012.
  for (std::size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(gpu[i], cpu[i], 1e-5 * std::max(1.0, std::fabs(cpu[i]))) << i;
}

}  // namespace
}  // namespace Tessarin::CT::DistortionKernels
