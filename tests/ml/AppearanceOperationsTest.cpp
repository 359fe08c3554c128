// The image appearance operations (fixture mask, undo log conversion, edge fade) against scalar formulas
// written here, for every pixel type and intensity mapping, their worked values, the GPU against the CPU,
// the thread count, data items and the operation factory.
#include "ml/AppearanceFixtures.h"
#include "ml/SmoothCTEdgesOperation.h"
#include "ml/XRayFixtureOperation.h"
#include "ml/XRayUndoLogConversionOperation.h"
#include "plugin/Registration.h"
#include "support/GlContext.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "GL/GlImage.h"
#include "ML/DataItem.h"
#include "ML/OperationFactory.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

namespace Tessarin::CT {
namespace {

using ML::test::image;
using ML::test::kEightTypes;
using ML::test::set;
using ML::test::storedAs;
using ML::test::storedValues;
using ML::test::texture;

double const kNaN = std::numeric_limits<double>::quiet_NaN();

// Stored values in a type's range, some negative, with a few repeats.
double sample(PixelType type, int x, int y, int z, int c) {
  // Runs from -20 to 32 in whole steps; the next lines turn that into 0 to 96 for unsigned types
  // and about -7.3 to 12 with fractions for float and double. The stored samples thus fit even the
  // 8-bit types, and saturation in a test comes from the operation or the mapping. Voxel (0, 0,
  // 0), channel 0 gives -20, 60 or -7.275.
  double v = double((x * 37 + y * 11 + z * 5 + c * 3) % 53) - 20.0;
  if (type == PixelType::UByte || type == PixelType::UShort || type == PixelType::UInt) v = std::abs(v) * 3.0;
  if (type == PixelType::Float || type == PixelType::Double) v = v * 0.37 + 0.125;
  return v;
}

// Reference of one operation on one stored value: (x, y, z) voxel of an n-grid, value read s / scale - shift.
using Reference = std::function<double(Eigen::Vector3i const& voxel, Eigen::Vector3i const& n, double value)>;

// Runs `op` on a two-image set whose selection names image 0 only and checks image 0 against the reference
// (stored through the mapping; `keepsStored` gives the pixels whose stored value must stay as it was) and
// image 1 against its input.
using KeepsStored = std::function<bool(Eigen::Vector3i const& voxel, Eigen::Vector3i const& n)>;
// Works on the stored numbers and applies the mapping itself: a value is read as stored / scale -
// shift and written as (value + shift) * scale. With shift -3.5 and scale 0.5 a stored 10 is the
// value 23.5, and 23.5 goes back to 10. A failed ASSERT leaves this helper only; the calling loop
// goes on to its next case.
void checkAgainstReference(ML::Operation& op, PixelType type, double shift, double scale, Eigen::Vector3i size,
                           int channels, Reference const& reference, KeepsStored const& keepsStored = {}) {
  auto fill = [&](int x, int y, int z, int c) { return sample(type, x, y, z, c); };
  auto in = set({image(type, size, channels, fill, shift, scale), image(type, size, channels, fill, shift, scale)});
  in->setSelection(Selection({0}));
  // Taken from the image and not from sample(), since storing has already rounded the number to
  // the pixel type and the reference must start from what the operation reads. The set is changed
  // in place, so this copy has to be made before process.
  std::vector<double> const before = storedValues(*in->get(0));
  auto out = op.process(in);
  ASSERT_EQ(out, in) << "the same set comes back";
  std::vector<double> const got = storedValues(*in->get(0));
  ASSERT_EQ(got.size(), before.size());
  // Counts in the order storedValues returns the elements: channel fastest, then x, y and z. The
  // loops below must keep this nesting.
  std::size_t k = 0;
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x)
        for (int c = 0; c < channels; ++c, ++k) {
          Eigen::Vector3i const voxel(x, y, z);
          double want;
          // Kept pixels are compared with the stored number itself. A trip through the mapping and
          // back could change the last digits of a double and hide or invent a difference.
          if (keepsStored && keepsStored(voxel, size)) want = before[k];
          else want = storedAs(type, (reference(voxel, size, before[k] / scale - shift) + shift) * scale);
          if (std::isnan(want)) EXPECT_TRUE(std::isnan(got[k])) << "element " << k;
          else EXPECT_EQ(got[k], want) << "voxel " << x << "," << y << "," << z << " channel " << c;
        }
  // Both images were made with the same fill and mapping, so the copy taken from image 0 also
  // describes image 1.
  EXPECT_EQ(storedValues(*in->get(1)), before) << "the unselected image is untouched";
}

// Distance from the image centre in texture coordinates, where each axis spans 0 to 1 whatever its
// length. In a 4x4x1 image the corner is at 0.125, off by 0.375 on two axes: sqrt(0.28125) =
// 0.530. The single slice sits at 0.5 and adds nothing.
double fixtureDistance(Eigen::Vector3i const& v, Eigen::Vector3i const& n) {
  double sum = 0.0;
  for (int a = 0; a < 3; ++a) sum += std::pow(texture(v[a], n[a]) - 0.5, 2);
  return std::sqrt(sum);
}

// The largest offset from the centre belongs to the nearest face, and the weight climbs from 0 at
// the face to 1 at a depth of 0.05. On 100 voxels index 0 lies at 0.005 and gets 0.1, index 4 gets
// 0.9, and index 5 reaches 1.1, clamped to 1.
double edgeWeight(Eigen::Vector3i const& v, Eigen::Vector3i const& n) {
  double border = 0.0;
  for (int a = 0; a < 3; ++a) border = std::max(border, std::abs(texture(v[a], n[a]) - 0.5));
  return std::clamp((0.5 - border) / 0.05, 0.0, 1.0);
}

struct Mapping {
  double shift, scale;
};
// Identity, a shift that moves 0 out of the 8-bit range, a scale, both.
Mapping const kMappings[] = {{0.0, 1.0}, {300.0, 1.0}, {0.0, 2.0}, {-3.5, 0.5}};

class EveryPixelType : public ::testing::TestWithParam<PixelType> {};
INSTANTIATE_TEST_SUITE_P(Types, EveryPixelType, ::testing::ValuesIn(kEightTypes),
                         [](auto const& info) { return std::string(pixelTypeName(info.param)); });

TEST_P(EveryPixelType, FixtureKeepsStoredValuesInsideAndStoresZeroOutside) {
  XRayFixtureOperation op;
  // No voxel centre lies near this radius. Squared distances in these sizes are multiples of
  // 1/3969, and 0.4137 squared is about 679.3 of them, so rounding cannot move a voxel across the
  // strict comparison.
  op.p_radius.setValue(0.4137);
  for (Mapping m : kMappings)
    for (int channels : {1, 3}) {
      Eigen::Vector3i const size(9, 7, channels == 1 ? 3 : 9);  // serial, OpenMP over slices
      SCOPED_TRACE(testing::Message() << "shift " << m.shift << " scale " << m.scale << " channels " << channels);
      // The reference 0 is in value units, so a cleared pixel stores shift * scale: 300 saturates
      // to 255 in UByte, and -1.75 rounds to -2 in Byte. Pixels closer than the radius must keep
      // their stored number.
      checkAgainstReference(
          op, GetParam(), m.shift, m.scale, size, channels,
          [](auto const&, auto const&, double) { return 0.0; },
          [](auto const& v, auto const& n) { return fixtureDistance(v, n) < 0.4137; });
    }
}

TEST_P(EveryPixelType, EdgeFadeShiftsByTheAirValueAndWeighsByTheNearestFace) {
  SmoothCTEdgesOperation op;
  // With these sizes just the outermost voxels in x and y fade. Along 24 voxels index 0 lies at
  // 0.0208 and gets the weight 0.417, along 12 voxels 0.833; the next index is already at 1. Three
  // or nine slices are too few for z to fade.
  for (int air : {-1024, 0, 7})
    for (Mapping m : kMappings)
      for (Eigen::Vector3i size : {Eigen::Vector3i(24, 12, 3), Eigen::Vector3i(12, 11, 9)}) {  // serial, OpenMP
        op.p_airValue.setValue(air);
        SCOPED_TRACE(testing::Message() << "air " << air << " shift " << m.shift << " scale " << m.scale << " slices "
                                        << size[2]);
        // The difference is taken in value units and weighed before the shift is added back. An
        // air value of -1024, a value of 0 and a weight of 0.5 give 512.
        checkAgainstReference(op, GetParam(), m.shift, m.scale, size, 2,
                              [air](auto const& v, auto const& n, double x) { return (x - air) * edgeWeight(v, n); });
      }
}

TEST(UndoLogConversion, FloatSetsAgainstTheFormula) {
  XRayUndoLogConversionOperation op;
  for (Mapping m : kMappings) {
    SCOPED_TRACE(testing::Message() << "shift " << m.shift << " scale " << m.scale);
    // min and max over both images in value units, whatever the selection.
    auto fill = [](int x, int y, int z, int c) { return sample(PixelType::Float, x, y, z, c); };
    // The two images hold the same pixels, so one pass over one image finds the range of both. The
    // extents of these loops must match the size handed to checkAgainstReference.
    double lo = 1e300, hi = -1e300;
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
          for (int c = 0; c < 2; ++c) {
            // Rounded to float first, as storing does; the range of the unrounded samples could
            // differ slightly and break the exact comparison.
            double v = double(float(fill(x, y, z, c))) / m.scale - m.shift;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
    checkAgainstReference(op, PixelType::Float, m.shift, m.scale, Eigen::Vector3i(6, 5, 2), 2,
                          [&](auto const&, auto const&, double x) { return std::exp((-1.0 * (x - lo)) / (hi - lo)); });
  }
}

// --- worked values -----------------------------------------------------------------------------------------

TEST(Fixture, FourByFourKeepsAllButTheCornersAtTheDefaultRadius) {
  XRayFixtureOperation op;
  EXPECT_EQ(op.p_radius.value(), 0.5);
  auto in = set({image(PixelType::UByte, {4, 4, 1}, 1, [](int x, int y, int, int) { return 10 + x + 4 * y; })});
  op.process(in);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // A corner is 0.530 from the centre, beyond the default 0.5, while its neighbour on the
      // border is at 0.395.
      bool corner = (x == 0 || x == 3) && (y == 0 || y == 3);
      EXPECT_EQ(ImageMath::test::at(*in->get(0), x, y), corner ? 0.0 : 10.0 + x + 4 * y) << x << "," << y;
    }
}

TEST(Fixture, RadiusTable) {
  struct Row {
    char const* what;
    Eigen::Vector3i size;
    double radius;
    int kept;  // pixels keeping their value
  };
  // The distance must be strictly below the radius, so zero, negative and NaN radii keep nothing.
  // In 5x4 a corner is off by 0.4 and 0.375, hence 0.548 from the centre; with a radius of 0.5 the
  // four corners go and 16 of 20 pixels stay. The two pixels of 2x1 lie at exactly 0.25, and a
  // radius of 0.25 drops both.
  Row const rows[] = {
      {"zero radius", {5, 4, 1}, 0.0, 0},
      {"negative radius", {5, 4, 1}, -0.3, 0},
      {"NaN radius", {5, 4, 1}, kNaN, 0},
      {"above half the diagonal of an image", {5, 4, 1}, std::sqrt(2.0) / 2 + 1e-9, 20},
      {"the corners of 5x4 at 0.548", {5, 4, 1}, 0.5, 16},
      {"above half the diagonal of a volume", {3, 4, 5}, std::sqrt(3.0) / 2 + 1e-9, 60},
      {"2x1 at exactly the pixel distance: strict", {2, 1, 1}, 0.25, 0},
      {"2x1 just above it", {2, 1, 1}, 0.2500001, 2},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    XRayFixtureOperation op;
    op.p_radius.setValue(row.radius);
    auto in = set({image(PixelType::Float, row.size, 1, [](int, int, int, int) { return 5.0; })});
    op.process(in);
    int kept = 0;
    for (double v : storedValues(*in->get(0))) kept += v == 5.0;
    EXPECT_EQ(kept, row.kept);
  }
}

TEST(Fixture, NonSquareImagesKeepAnEllipse) {
  XRayFixtureOperation op;
  auto in = set({image(PixelType::UShort, {200, 100, 1}, 1, [](int, int, int, int) { return 7.0; })});
  op.process(in);
  auto at = [&](int x, int y) { return ImageMath::test::at(*in->get(0), x, y); };
  // This pixel is off by 0.4975 in x and 0.005 in y, just inside 0.5. Pixel (30, 10) below is 69.5
  // and 39.5 pixels from the centre, that is 0.3475 and 0.395, together 0.526.
  EXPECT_EQ(at(0, 50), 7.0) << "semi-axis 100 pixels along x";
  EXPECT_EQ(at(100, 0), 7.0) << "semi-axis 50 pixels along y";
  EXPECT_EQ(at(0, 0), 0.0);
  EXPECT_EQ(at(30, 10), 0.0) << "inside the square of the short side, outside the ellipse";
}

TEST(Fixture, StoredZeroSaturatesThroughTheMapping) {
  // 0 in value units stores (0 + shift) * scale: 300 saturates to 255 in 8 bits, 1024 fits in 16 bits,
  // -1000 fits in int and saturates to 0 in uint, 5e9 saturates in int.
  struct Row {
    PixelType type;
    double shift, scale, stored;
  };
  // Ties round away from zero, so -2.5 is stored as -3. The row with scale 0 stores 0 for the
  // cleared corner; its kept pixel still reads 9, which shows that kept pixels are not divided by
  // the scale and multiplied back.
  Row const rows[] = {{PixelType::UByte, 300, 1, 255},     {PixelType::UShort, 1024, 1, 1024},
                      {PixelType::Byte, -129.5, 1, -128},  {PixelType::Int, -1000, 1, -1000},
                      {PixelType::UInt, -1000, 1, 0},      {PixelType::Int, -2.5, 1, -3},
                      {PixelType::Int, 5e9, 1, 2147483647}, {PixelType::Short, 7, 0, 0}};
  for (Row const& r : rows) {
    SCOPED_TRACE(pixelTypeName(r.type));
    XRayFixtureOperation op;
    auto in = set({image(r.type, {4, 4, 1}, 1, [](int, int, int, int) { return 9.0; }, r.shift, r.scale)});
    op.process(in);
    EXPECT_EQ(ImageMath::test::at(*in->get(0), 0, 0), r.stored);
    EXPECT_EQ(ImageMath::test::at(*in->get(0), 1, 1), 9.0) << "kept pixels keep their stored value";
  }
}

TEST(Fixture, KeptDoublesAreNotRewrittenThroughTheMapping) {
  // 0.1 through shift 0.7 and scale 3 and back would become 0.09999999999999998.
  XRayFixtureOperation op;
  auto in = set({image(PixelType::Double, {4, 4, 1}, 1, [](int, int, int, int) { return 0.1; }, 0.7, 3.0)});
  op.process(in);
  EXPECT_EQ(ImageMath::test::at(*in->get(0), 1, 1), 0.1);
  EXPECT_EQ(ImageMath::test::at(*in->get(0), 0, 0), (0.0 + 0.7) * 3.0);
}

TEST(UndoLogConversion, WorkedValues) {
  XRayUndoLogConversionOperation op;
  auto in = set({image(PixelType::Float, {3, 1, 1}, 1, [](int x, int, int, int) { return double(x); })});
  op.process(in);
  EXPECT_EQ(storedValues(*in->get(0)),
            (std::vector<double>{1.0, double(float(std::exp(-0.5))), double(float(std::exp(-1.0)))}));

  // Ranges 0..1 and 10..11, selection on the first: both images give min 0 and max 11, only the first changes.
  auto two = set({image(PixelType::Float, {2, 1, 1}, 1, [](int x, int, int, int) { return double(x); }),
                  image(PixelType::Float, {2, 1, 1}, 1, [](int x, int, int, int) { return 10.0 + x; })});
  two->setSelection(Selection({0}));
  op.process(two);
  // Value 1 sits at 1/11 of the shared range 0 to 11. A range taken from the selected image alone
  // would give exp(-1) here.
  EXPECT_EQ(storedValues(*two->get(0)), (std::vector<double>{1.0, double(float(std::exp(-1.0 / 11.0)))}));
  EXPECT_EQ(storedValues(*two->get(1)), (std::vector<double>{10.0, 11.0}));

  // Three channels share one min and max.
  auto rgb = set({image(PixelType::Float, {1, 1, 1}, 3, [](int, int, int, int c) { return 2.0 * c; })});
  op.process(rgb);
  EXPECT_EQ(storedValues(*rgb->get(0)),
            (std::vector<double>{1.0, double(float(std::exp(-0.5))), double(float(std::exp(-1.0)))}));
}

TEST(UndoLogConversion, LeavesTheSetUnchanged) {
  struct Row {
    char const* what;
    std::vector<double> values;
    bool undo;
    bool warns;
  };
  // A constant image has a range of width 0, which the formula would divide by; it is left as it
  // is without a warning. NaN-only and infinite input leave no finite range either, and there a
  // warning is due. The expectation on r.warns also checks that the first two rows stay quiet.
  Row const rows[] = {{"constant", {4, 4, 4}, true, false},
                      {"switched off", {0, 1, 2}, false, false},
                      {"only NaN", {kNaN, kNaN}, true, true},
                      {"an infinite value", {0, std::numeric_limits<double>::infinity()}, true, true}};
  for (Row const& r : rows) {
    SCOPED_TRACE(r.what);
    Log::ScopedCapture capture;
    XRayUndoLogConversionOperation op;
    op.p_undo.setValue(r.undo);
    auto in = set({image(PixelType::Float, {int(r.values.size()), 1, 1}, 1,
                         [&](int x, int, int, int) { return r.values[std::size_t(x)]; })});
    std::vector<double> before = storedValues(*in->get(0));
    op.process(in);
    std::vector<double> after = storedValues(*in->get(0));
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_TRUE(after[i] == before[i] || (std::isnan(after[i]) && std::isnan(before[i])));
    EXPECT_EQ(capture->contains(Log::Warning, "ML.XRayUndoLogConversionOperation", "no finite range"), r.warns);
  }
}

TEST(UndoLogConversion, EveryImageMustBeFloat) {
  for (PixelType other : {PixelType::UShort, PixelType::HalfFloat, PixelType::Double}) {
    for (bool currentIsOther : {true, false}) {
      SCOPED_TRACE(testing::Message() << pixelTypeName(other) << (currentIsOther ? " current" : " not current"));
      XRayUndoLogConversionOperation op;
      auto in = set({image(PixelType::Float, {3, 1, 1}, 1, [](int x, int, int, int) { return double(x); }),
                     image(other, {3, 1, 1}, 1, [](int x, int, int, int) { return 5.0 * x; })});
      // The focus moves between the float image and the other one, so the type check cannot rest
      // on the current image alone.
      in->setFocus(currentIsOther ? 1 : 0);
      // A float element before the refused one is not converted either: the item stays whole.
      auto first = set({image(PixelType::Float, {2, 1, 1}, 1, [](int x, int, int, int) { return double(x); })});
      ML::DataItem item;
      item.set("first", first);
      item.set("xray", in);
      try {
        op.process(item);
        ADD_FAILURE() << "no exception";
      } catch (ML::OperationException const& e) {
        EXPECT_STREQ(e.what(),
                     "[ML.XRayUndoLogConversionOperation] Input image must be of type float for "
                     "XRayUndoLogConversionOperation");
      }
      // The refused item call must have changed nothing, so this second call meets the same input.
      // The three checks below cover both calls: no pixel may be written before all types have
      // been examined.
      EXPECT_THROW(op.process(in), ML::OperationException) << "the set on its own";
      EXPECT_EQ(storedValues(*first->get(0)), (std::vector<double>{0, 1}));
      EXPECT_EQ(storedValues(*in->get(0)), (std::vector<double>{0, 1, 2}));
      EXPECT_EQ(storedValues(*in->get(1)), (std::vector<double>{0, 5, 10}));
    }
  }
}

TEST(EdgeFade, WeightsAlongAHundredVoxelAxis) {
  SmoothCTEdgesOperation op;
  auto in = set({image(PixelType::Double, {100, 1, 1}, 1, [](int, int, int, int) { return 0.0; })});
  op.process(in);
  std::vector<double> const w = {0.1, 0.3, 0.5, 0.7, 0.9, 1.0};
  for (int i = 0; i < 6; ++i) {
    // Reading 0 minus the air value -1024 is 1024, so each pixel shows its weight times 1024. The
    // far end mirrors the near one: index 99 has the weight of index 0.
    EXPECT_NEAR(ImageMath::test::at(*in->get(0), i), 1024.0 * w[std::size_t(i)], 1e-9) << i;
    EXPECT_NEAR(ImageMath::test::at(*in->get(0), 99 - i), 1024.0 * w[std::size_t(i)], 1e-9) << 99 - i;
  }
  EXPECT_EQ(ImageMath::test::at(*in->get(0), 5), 1024.0) << "exactly 1 from index 5";
  // 16-bit stores of the same layer: 102.4 rounds to 102, 307.2 to 307, ...
  auto s = set({image(PixelType::Short, {100, 1, 1}, 1, [](int, int, int, int) { return 0.0; })});
  op.process(s);
  std::vector<double> const stored = {102, 307, 512, 717, 922, 1024};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ImageMath::test::at(*s->get(0), i), stored[std::size_t(i)]);
}

TEST(EdgeFade, WarnsWhenTheInputHoldsNoAir) {
  struct Case {
    char const* what;
    double low, high;
    bool warns;
  } const cases[] = {{"0..1 volume", 0.0, 1.0, true}, {"0..255 volume", 0.0, 255.0, true},
                     {"CT in HU", -1024.0, 1500.0, false}, {"air just within 500", -525.0, 40.0, false}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Log::ScopedCapture capture;
    // Just the plane x = 0 holds the low value, which is enough to count as air. The default air
    // value is -1024: a low of -525 is 499 above it and stays quiet, a low of 0 is 1024 above it
    // and warns.
    auto in = set({image(PixelType::Float, {12, 12, 12}, 1,
                         [&](int x, int, int, int) { return x == 0 ? c.low : c.high; })});
    SmoothCTEdgesOperation().process(in);
    EXPECT_EQ(capture->contains(Log::Warning, "ML.SmoothCTEdgesOperation", "Hounsfield"), c.warns);
    // Warned or not, the fade is the same: interior (x - air).
    EXPECT_EQ(ImageMath::test::at(*in->get(0), 6, 6, 6), c.high + 1024.0);
  }
}

TEST(EdgeFade, WorkedValues) {
  SmoothCTEdgesOperation op;
  // Interior of a 40^3 volume: -1024 -> 0, 0 -> 1024, 1000 -> 2024; a face voxel of a 20^3 volume (weight
  // 0.5) of 100 -> 562; an axis below 10 voxels is not faded; the corner takes its nearest face's weight.
  auto v = set({image(PixelType::Short, {40, 40, 40}, 1, [](int x, int, int, int) {
    return x == 20 ? -1024.0 : x == 21 ? 0.0 : 1000.0;
  })});
  op.process(v);
  EXPECT_EQ(ImageMath::test::at(*v->get(0), 20, 20, 20), 0.0);
  EXPECT_EQ(ImageMath::test::at(*v->get(0), 21, 20, 20), 1024.0);
  EXPECT_EQ(ImageMath::test::at(*v->get(0), 22, 20, 20), 2024.0);
  // Index 0 of 40 lies at 0.0125, a weight of 0.25, giving 506. Multiplying the weights of the
  // three faces would give about 32.
  EXPECT_EQ(ImageMath::test::at(*v->get(0), 0, 0, 0), std::round(2024.0 * 0.25)) << "corner: weight 0.25 of one face";

  auto face = set({image(PixelType::Int, {20, 20, 20}, 1, [](int, int, int, int) { return 100.0; })});
  op.process(face);
  // Index 0 of 20 lies at 0.025, half of the 0.05 fade depth: (100 + 1024) * 0.5 = 562.
  EXPECT_EQ(ImageMath::test::at(*face->get(0), 0, 10, 10), 562.0);

  auto small = set({image(PixelType::Float, {9, 9, 9}, 1, [](int, int, int, int) { return -24.0; })});
  op.process(small);
  // The first of 9 voxels lies at 0.056, already past the fade depth, so even the corners hold -24
  // + 1024 = 1000.
  for (double x : storedValues(*small->get(0))) EXPECT_EQ(x, 1000.0);

  // One slice: z adds nothing, x and y fade.
  auto slice = set({image(PixelType::Float, {40, 40, 1}, 1, [](int, int, int, int) { return 0.0; })});
  op.process(slice);
  EXPECT_EQ(ImageMath::test::at(*slice->get(0), 20, 20), 1024.0);
  EXPECT_FLOAT_EQ(float(ImageMath::test::at(*slice->get(0), 0, 20)), 256.0f);

  // Ruling 1: 8-bit images saturate instead of wrapping (u8 10 in the interior -> 1034 -> 255).
  auto u8 = set({image(PixelType::UByte, {40, 40, 1}, 1, [](int, int, int, int) { return 10.0; })});
  op.process(u8);
  EXPECT_EQ(ImageMath::test::at(*u8->get(0), 20, 20), 255.0);
  EXPECT_EQ(ImageMath::test::at(*u8->get(0), 0, 20), 255.0) << "weight 0.25: 258.5 saturates as well";
  // 32-bit stores saturate at their limits.
  auto big = set({image(PixelType::Int, {40, 40, 1}, 1, [](int, int, int, int) { return 2147483000.0; }),
                  image(PixelType::UInt, {40, 40, 1}, 1, [](int, int, int, int) { return 4294967000.0; })});
  op.process(big);
  EXPECT_EQ(ImageMath::test::at(*big->get(0), 20, 20), 2147483647.0);
  EXPECT_EQ(ImageMath::test::at(*big->get(1), 20, 20), 4294967295.0);
  auto uint = set({image(PixelType::UInt, {40, 40, 1}, 1, [](int, int, int, int) { return 100.0; })});
  // Changes the operation used by the checks above, which rely on the default of -1024; it has to
  // stay last.
  op.p_airValue.setValue(1024);
  op.process(uint);
  EXPECT_EQ(ImageMath::test::at(*uint->get(0), 20, 20), 0.0) << "-924 saturates to 0";
}

// --- threads, GPU, items, factory ------------------------------------------------------------------------------

TEST(AppearanceOperations, ResultsDoNotDependOnTheThreadCount) {
  for (PixelType type : {PixelType::Short, PixelType::Float, PixelType::Double}) {
    auto run = [&](int threads) {
      // The thread count set below outlasts this lambda, so the old one is saved here and put back
      // before returning; otherwise later tests would run with the changed number.
      int const before = omp_get_max_threads();
      omp_set_num_threads(threads);
      auto fill = [&](int x, int y, int z, int c) { return sample(type, x, y, z, c); };
      auto in = set({image(type, {17, 13, 12}, 1, fill), image(type, {17, 13, 12}, 1, fill)});
      XRayFixtureOperation().process(in);
      SmoothCTEdgesOperation().process(in);
      omp_set_num_threads(before);
      return storedValues(*in->get(0));
    };
    EXPECT_EQ(run(1), run(8)) << pixelTypeName(type);
  }
}

class AppearanceGpu : public Tessarin::Test::GlTest {};

TEST_F(AppearanceGpu, AgreesWithTheCpuAndRunsOnTheGpu) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    char const* what;
    PixelType type;
    double shift, scale;
    std::function<std::unique_ptr<ML::Operation>()> make;
  };
  Case const cases[] = {
      {"fixture u8", PixelType::UByte, 0, 1, [] { return std::make_unique<XRayFixtureOperation>(); }},
      {"fixture u16 shifted", PixelType::UShort, 1024, 2, [] { return std::make_unique<XRayFixtureOperation>(); }},
      {"fixture float", PixelType::Float, 0, 1, [] { return std::make_unique<XRayFixtureOperation>(); }},
      {"undo log float", PixelType::Float, 0, 1, [] { return std::make_unique<XRayUndoLogConversionOperation>(); }},
      {"undo log float scaled", PixelType::Float, -2, 4,
       [] { return std::make_unique<XRayUndoLogConversionOperation>(); }},
      {"edge fade u16", PixelType::UShort, 0, 1, [] { return std::make_unique<SmoothCTEdgesOperation>(); }},
      {"edge fade float", PixelType::Float, 0, 1, [] { return std::make_unique<SmoothCTEdgesOperation>(); }},
      {"edge fade u8 shifted", PixelType::UByte, 3, 0.5, [] { return std::make_unique<SmoothCTEdgesOperation>(); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // At least 2 everywhere, so in rows with the identity mapping a pixel cleared to 0 by the
    // fixture cannot be mistaken for a kept one.
    auto fill = [&](int x, int y, int z, int ch) { return std::abs(sample(c.type, x, y, z, ch)) + 2.0; };
    auto run = [&](bool gpu) {
      auto in = set({image(c.type, {20, 14, 3}, 1, fill, c.shift, c.scale),
                     image(c.type, {20, 14, 3}, 1, fill, c.shift, c.scale)});
      in->setSelection(Selection({1}));
      // The two runs differ in this upload alone: the copy on the GPU is what makes process
      // compute there.
      if (gpu) in->uploadGl();
      c.make()->process(in);
      if (gpu) {
        // Has to be checked before storedValues below, which reads the pixels through main memory.
        EXPECT_TRUE(in->get(1)->isGlCurrent() && !in->get(1)->isMemCurrent()) << "computed on the GPU";
      }
      return std::make_pair(storedValues(*in->get(0)), storedValues(*in->get(1)));
    };
    auto cpu = run(false), gpu = run(true);
    EXPECT_EQ(cpu.first, gpu.first) << "unselected image";
    ASSERT_EQ(cpu.second.size(), gpu.second.size());
    double const tolerance = c.type == PixelType::Float ? 1e-5 : 1.0;  // single precision; integer rounding
    for (std::size_t i = 0; i < cpu.second.size(); ++i)
      EXPECT_NEAR(cpu.second[i], gpu.second[i], tolerance * std::max(1.0, std::abs(cpu.second[i]))) << i;
  }
}

TEST_F(AppearanceGpu, ImagesTheGpuCannotTakeRunOnTheCpu) {
  TESSARIN_REQUIRE_GL();
  // 32-bit integer and double pixels stay on the CPU even with a GPU copy, with the CPU's result.
  for (auto [type, channels] :
       {std::pair{PixelType::Int, 1}, std::pair{PixelType::UInt, 2}, std::pair{PixelType::Double, 1}}) {
    SCOPED_TRACE(pixelTypeName(type));
    auto fill = [](int x, int y, int, int c) { return 1.0 + x + y + c; };
    auto cpu = set({image(type, {8, 8, 1}, channels, fill)});
    auto gpu = set({image(type, {8, 8, 1}, channels, fill)});
    gpu->uploadGl();
    // Makes sure the upload took effect; without a GPU copy the CPU path would be taken anyway and
    // the checks below would show nothing.
    ASSERT_TRUE(gpu->get(0)->hasGl());
    XRayFixtureOperation().process(cpu);
    XRayFixtureOperation().process(gpu);
    // The result lives in main memory and the copy uploaded before must count as outdated, or
    // later GPU readers would see the old pixels.
    EXPECT_TRUE(gpu->get(0)->isMemCurrent() && !gpu->get(0)->isGlCurrent()) << "computed on the CPU";
    EXPECT_EQ(storedValues(*gpu->get(0)), storedValues(*cpu->get(0)));
  }
}

TEST(AppearanceOperations, DataItemsUnderTheDefaultPolicy) {
  // The label map (a target) and elements outside the field filter are left alone.
  auto ct = set({image(PixelType::Short, {20, 20, 1}, 1, [](int, int, int, int) { return 0.0; })});
  auto labels = set({image(PixelType::UByte, {20, 20, 1}, 1, [](int, int, int, int) { return 3.0; })});
  auto other = set({image(PixelType::Short, {20, 20, 1}, 1, [](int, int, int, int) { return 0.0; })});
  ML::DataItem item;
  item.set("ct", ct);
  auto label = std::make_shared<ML::ImageElement>(labels);
  label->tagAsTarget();
  item.set("labels", label);
  item.set("other", other);
  SmoothCTEdgesOperation op;
  // The labels are among the active fields, so the target tag alone must protect them. The element
  // "other" has no tag and is kept out by this filter alone.
  op.setActiveFields(std::set<std::string>{"ct", "labels"});
  op.process(item);
  // Pixel (10, 10) has the full weight, so a processed 0 reads 1024. Had the labels been
  // processed, their 3 would have saturated to 255.
  EXPECT_EQ(ImageMath::test::at(*ct->get(0), 10, 10), 1024.0);
  EXPECT_EQ(ImageMath::test::at(*labels->get(0), 10, 10), 3.0);
  EXPECT_EQ(ImageMath::test::at(*other->get(0), 10, 10), 0.0);
}

TEST(AppearanceOperations, CreatedByNameAndConfiguredFromTrees) {
  // Must run before the first create: the factory finds operations by their registered short
  // names.
  Registration::registerMLOperations();
  auto& factory = ML::getCppOperationFactory();
  struct Row {
    char const* name;
    char const* className;
    char const* key;
    char const* value;
  };
  // The values are compared as text after a round trip, so they are given in the form
  // configuration() writes, for instance "0" and not "false" for the switch.
  Row const rows[] = {{"XRayFixture", "XRayFixtureOperation", "fixture_radius_tex", "0.25"},
                      {"XRayUndoLogConversion", "XRayUndoLogConversionOperation", "undo_log_conversion", "0"},
                      {"SmoothCTEdges", "SmoothCTEdgesOperation", "airValue", "-1000"}};
  for (Row const& r : rows) {
    SCOPED_TRACE(r.name);
    auto plain = factory.create(r.name);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name(), r.className);
    EXPECT_EQ(plain->processingPolicy(), ML::Operation::EverythingButLabels);
    Properties props;
    props.setParamText(r.key, std::string(r.value));
    auto configured = factory.create(r.name, props);
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->configuration().paramText(r.key), std::optional<std::string>(r.value));
    auto again = factory.create(r.name, configured->configuration());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->configuration(), configured->configuration()) << "configuration and configure round-trip";
    // A value that does not parse: logged, no operation.
    Log::ScopedCapture capture;
    props.setParamText(r.key, std::string("not a value"));
    EXPECT_FALSE(factory.create(r.name, props));
    EXPECT_TRUE(capture->contains(Log::Error, std::string("ML.") + r.className, "could not be parsed"));
  }
}

}  // namespace
}  // namespace Tessarin::CT
