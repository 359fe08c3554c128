// The preprocessing algorithm end to end: a simulated acquisition back to its line integrals (CPU and GPU),
// parameters and their defaults, calibration files, drift, dead pixels, load-time transforms, refusals.
#include "preprocessing/PreprocessingFixtures.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "support/GlContext.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace Tessarin::CT {
namespace {

using test::makeFrames;
using test::TempFolder;
using test::valueAt;

// Runs the whole algorithm on small synthetic frame sets and checks status, pixels, descriptors
// and log messages against values worked out by hand. Each test builds a frame set, constructs the
// algorithm on it, passes settings through configure where it needs them, calls compute and then
// reads the status and takes the output. The order matters: compute works with what configure left
// behind, and the frame set has to outlive the algorithm, which goes back to it on every run.
// Messages are matched by level, by this category and by text, so rewording a message in the
// algorithm breaks tests here.
char const* const kCategory = "CT.ProjectionPreProcessing.Algorithm";

// I = I0 exp(-p) + dark, with p from 0 to 2.5 and a dark current that varies over the detector.
constexpr int kW = 48, kH = 32, kFrames = 5;
// With the dark current on top, the brightest raw value is 40000 + 106 = 40106, which still fits
// the unsigned 16-bit frames.
constexpr double kI0 = 40000;
// The remainder runs from 0 to 96, so the result covers 0 to 2.5 with both ends included; pixel
// (1, 0) of frame 0 gives 2.5 * 3 / 96 = 0.078125. The frame index shifts the pattern by 11, so
// frames swapped on the way through do not go unnoticed.
double lineIntegral(int x, int y, int k) { return 2.5 * ((3 * x + 5 * y + 11 * k) % 97) / 96.0; }
// Whole numbers from 100 to 106, which the 16-bit dark file stores without rounding.
double dark(int x, int y) { return 100 + (x + 2 * y) % 7; }

// Owns the raw frames; the two paths name files in the folder given to simulate, so callers
// declare that folder first and keep it until the run is over.
struct Acquisition {
  std::unique_ptr<SharedImageSet> frames;
  std::string darkPath, flatPath;
};

// The flat field is I0 plus the dark current, so (raw - dark) / (flat - dark) is exp(-p) at each
// pixel and the negative logarithm gives p back. Rounding to whole counts costs most where the
// signal is weakest: at p = 2.5 about 3283 counts remain, half a count is about 1.5e-4 in p, and
// the tolerance of 1e-3 in the tests leaves room for that.
Acquisition simulate(TempFolder const& folder) {
  Acquisition a;
  a.frames = makeFrames(PixelType::UShort, kW, kH, kFrames, [](int x, int y, int k, int) {
    return std::round(kI0 * std::exp(-lineIntegral(x, y, k)) + dark(x, y));
  });
  std::vector<double> d, f;
  // Row by row with x running fastest, the pixel order of the raw files, which carry no header.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      d.push_back(dark(x, y));
      f.push_back(kI0 + dark(x, y));
    }
  // The dark field is written with 2 bytes per pixel and the flat field with 4, so one run reads
  // calibration files of two different pixel types.
  a.darkPath = folder.write<std::uint16_t>("dark.raw", d);
  a.flatPath = folder.write<float>("flat.raw", f);
  return a;
}

// Largest absolute deviation from the simulated line integrals over all pixels and frames. It
// reads through test::valueAt rather than the stored numbers, because the output is expected to be
// 16-bit integers, which could not hold fractions of this range as they are.
double worstError(SharedImageSet const& out) {
  double worst = 0;
  for (int k = 0; k < kFrames; ++k)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        double e = std::fabs(valueAt(*out.img(k), x, y) - lineIntegral(x, y, k));
        // std::max(worst, NaN) returns worst, so a NaN pixel would vanish from the result; turned
        // into infinity it stays the maximum and fails the comparison.
        worst = std::isnan(e) ? INFINITY : std::max(worst, e);
      }
  return worst;
}

// Sets nothing but the calibration paths and the CPU switch, so the tests built on it cover the
// default settings. The checks in here are EXPECT because ASSERT needs a function returning void;
// the result can therefore be null, and callers assert it before use. The output is taken out of
// the algorithm and outlives it.
std::unique_ptr<SharedImageSet> runDefaults(Acquisition& a, bool forceCPU) {
  ProjectionPreProcessingAlgorithm algorithm(*a.frames);
  Properties p;
  p.setParam("darkFieldPath", a.darkPath);
  p.setParam("flatFieldPath", a.flatPath);
  p.setParam("forceCPU", forceCPU);
  algorithm.configure(&p);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  auto out = algorithm.takeOutput().extractFirstImage();
  EXPECT_TRUE(out);
  return out;
}

TEST(PreprocessingAlgorithm, SimulatedAcquisitionGivesBackItsLineIntegralsOnTheCpu) {
  TempFolder folder;
  Acquisition a = simulate(folder);
  // Read before the run, to show afterwards that the input is untouched: the line integral is 0
  // here, so it is 40000 + 100 = 40100.
  double const raw00 = a.frames->img(0)->mem()->valueAt(0, 0);
  auto out = runDefaults(a, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(Utils::isConeBeamData(*out));
  // After the log conversion p_i0 is 0, whereas the engine's raw mode stores its highest texture
  // value there.
  EXPECT_EQ(Utils::getConeBeamMetadata(*out)->p_i0.value(), 0.0);
  EXPECT_EQ(out->img(0)->descriptor().pixelType(), PixelType::UShort);
  EXPECT_LT(worstError(*out), 1e-3);
  EXPECT_EQ(a.frames->img(0)->mem()->valueAt(0, 0), raw00) << "the input frames are not changed";
}

// A suite of its own on the GL fixture, so the tests that need a context stay apart from the CPU
// ones.
class PreprocessingAlgorithmGpu : public Tessarin::Test::GlTest {};

TEST_F(PreprocessingAlgorithmGpu, SimulatedAcquisitionGivesBackItsLineIntegralsOnTheGpu) {
  TESSARIN_REQUIRE_GL();
  TempFolder folder;
  Acquisition a = simulate(folder);
  // Same data and tolerance as on the CPU. The check for GL frames below matters because a run
  // that quietly took the CPU path would pass the error check as well.
  auto out = runDefaults(a, false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->img(0)->hasGl()) << "frames on the GPU give GPU output frames";
  EXPECT_LT(worstError(*out), 1e-3);
}

// The frames are all zero, so the expected values can come from the pixel type alone: the width of
// the type as bit depth, and as air value the largest value of an integer type or 1.0 for floating
// point.
TEST(PreprocessingAlgorithm, DefaultsFollowThePixelType) {
  struct Case {
    PixelType type;
    int bitDepth;
    // A double, because 4294967295 does not fit an int.
    double airVal;
  };
  for (Case c : {Case{PixelType::UShort, 16, 65535}, Case{PixelType::UByte, 8, 255}, Case{PixelType::Float, 32, 1.0},
                 Case{PixelType::Double, 64, 1.0}, Case{PixelType::Short, 16, 32767}, Case{PixelType::Byte, 8, 127},
                 Case{PixelType::Int, 32, 2147483647}, Case{PixelType::UInt, 32, 4294967295.0}}) {
    auto set = makeFrames(c.type, 4, 4, 1, [](int, int, int, int) { return 0.0; });
    ProjectionPreProcessingAlgorithm algorithm(*set);
    EXPECT_EQ(algorithm.bitDepth, c.bitDepth) << pixelTypeName(c.type);
    EXPECT_EQ(algorithm.airVal, c.airVal) << pixelTypeName(c.type);
    Properties p;
    algorithm.configuration(&p);
    // The attribute is expected on the two floating-point types and must be absent on the integer
    // ones.
    EXPECT_EQ(p.paramAttribute("bitDepth", "read-only").has_value(), isFloatPixelType(c.type));
    // The crop is left out while it is unset; the round-trip test shows that it comes back once it
    // is given.
    EXPECT_FALSE(p.hasParam("loadCropping"));
    EXPECT_EQ(p.paramType("flatFieldPath"), 10);
  }
}

// A bit depth of n moves the automatic air value to 2^n - 1, so 12 gives 4095, even on 8-bit
// frames. An air value set by the user stays, whether it comes together with the bit depth or from
// an earlier configure call.
TEST(PreprocessingAlgorithm, BitDepthMovesTheAutomaticAirValueOnly) {
  Log::ScopedCapture quiet;
  auto set = makeFrames(PixelType::UByte, 4, 4, 1, [](int, int, int, int) { return 0.0; });
  // Applies both key lists to one algorithm, one configure call each, so that the second call
  // meets the state the first one left. An empty list still makes a call, which must change
  // nothing.
  auto configured = [&](std::vector<std::pair<std::string, std::string>> const& first,
                        std::vector<std::pair<std::string, std::string>> const& second) {
    ProjectionPreProcessingAlgorithm algorithm(*set);
    for (auto const* keys : {&first, &second}) {
      Properties p;
      for (auto const& [k, v] : *keys) p.setParamText(k, v);
      algorithm.configure(&p);
    }
    return algorithm.airVal;
  };
  EXPECT_EQ(configured({{"bitDepth", "12"}}, {}), 4095);
  EXPECT_EQ(configured({{"bitDepth", "12"}, {"airVal", "1000"}}, {}), 1000);
  // The air value of 200 was given in the first call; the later bit depth must not replace it with
  // 4095.
  EXPECT_EQ(configured({{"airVal", "200"}}, {{"bitDepth", "12"}}), 200);
  // The key "depth" has the same effect as "bitDepth".
  EXPECT_EQ(configured({{"depth", "12"}}, {}), 4095);
}

// Compares the first written configuration with the one written by a second algorithm that read
// it. The original properties cannot serve for this, since they hold a deprecated key that is not
// written back.
TEST(PreprocessingAlgorithm, ConfigurationRoundTripsAndDeprecatedKeysWin) {
  auto set = makeFrames(PixelType::UShort, 4, 4, 1, [](int, int, int, int) { return 0.0; });
  ProjectionPreProcessingAlgorithm a(*set);
  Properties p;
  p.setParam("inPlace", true);
  p.setParam("performLogConversion", false);
  p.setParam("performGainCorrection", true);
  p.setParam("inlierThresholdGainCorrection", 12.5);
  p.setParam("normalize", false);
  p.setParam("forceCPU", true);
  p.setParam("deadPixelMaskPath", std::string("new.raw"));
  // Both keys are set on purpose, with different values, so the assertion on old.raw shows which
  // one wins.
  p.setParam("maskFile", std::string("old.raw"));
  p.setParam("flatFieldPath", std::string("flat.raw"));
  p.setParam("darkFieldPath", std::string("dark.raw"));
  p.setParam("bitDepth", 14);
  // Not a whole number, and away from the 16383 that 14 bits would give, so a value cut to an
  // integer or derived again from the bit depth would show.
  p.setParam("airVal", 9000.25);
  p.setParam("minVal", 3.5);
  p.setParam("loadRotateLeft", true);
  p.setParam("loadFlipVertical", true);
  p.setParam("loadDownsample", true);
  // A single trimmed line at the last side is enough for the crop to count as set and to be
  // written.
  p.setParam("loadCropping", Eigen::Vector4i(0, 0, 0, 1));
  Log::ScopedCapture capture;
  a.configure(&p);
  EXPECT_TRUE(capture->contains(Log::Warning, kCategory,
                                "Deprecated property \"maskFile\" is used. Please replace with \"deadPixelMaskPath\""));
  EXPECT_EQ(a.deadPixelMaskPath, "old.raw");

  Properties written;
  a.configuration(&written);
  // Were the old key written as well, it would overrule deadPixelMaskPath when the configuration
  // is read back.
  EXPECT_FALSE(written.hasParam("maskFile"));
  ProjectionPreProcessingAlgorithm b(*set);
  b.configure(&written);
  Properties again;
  b.configuration(&again);
  EXPECT_EQ(written.params(), again.params());
  EXPECT_EQ(b.loadCropping, Eigen::Vector4i(0, 0, 0, 1));
  EXPECT_EQ(b.airVal, 9000.25);
}

// Accepted is a single X-ray set with one channel; refused are two sets, a set marked as CT and a
// set with three channels. The refusals pass a null pointer and so just ask, while the accepted
// call hands back a new algorithm that the caller deletes.
TEST(PreprocessingAlgorithm, FactoryAcceptsOneSingleChannelSet) {
  auto xray = makeFrames(PixelType::UShort, 4, 4, 2, [](int, int, int, int) { return 0.0; });
  xray->setModalityOverride(Data::XRAY);
  auto ct = makeFrames(PixelType::UShort, 4, 4, 2, [](int, int, int, int) { return 0.0; });
  ct->setModalityOverride(Data::CT);
  auto rgb = ImageMath::test::makeSet({ImageMath::test::makeImage<std::uint8_t>(Eigen::Vector3i(4, 4, 1), 3)});
  Algorithm* made = nullptr;
  EXPECT_TRUE(ProjectionPreProcessingAlgorithm::createCompatible(DataList({xray.get()}), &made));
  ASSERT_TRUE(made);
  delete made;
  EXPECT_FALSE(ProjectionPreProcessingAlgorithm::createCompatible(DataList({xray.get(), xray.get()}), nullptr));
  EXPECT_FALSE(ProjectionPreProcessingAlgorithm::createCompatible(DataList({ct.get()}), nullptr));
  EXPECT_FALSE(ProjectionPreProcessingAlgorithm::createCompatible(DataList({rgb.get()}), nullptr));
}

// Linear intensities, no log and no normalisation: uint16 range 0..65535 maps onto itself.
void identityRange(Properties& p) {
  // Tests call this first and then change single parameters, as the dead-column test does with
  // airVal; the other way round their values would be overwritten. Giving the range by hand also
  // keeps the result independent of the extremes of the frames, which an unconfigured run uses
  // instead.
  p.setParam("performLogConversion", false);
  p.setParam("normalize", false);
  p.setParam("minVal", 0.0);
  p.setParam("airVal", 65535.0);
  p.setParam("forceCPU", true);
}

// The frames rise from 100 to 200 in steps of 10. Their mean is 150, the value of the middle
// frame, which keeps its brightness. Each frame is uniform, so one pixel stands for the whole.
TEST(PreprocessingAlgorithm, GainCorrectionRemovesALinearDrift) {
  auto set = makeFrames(PixelType::UShort, 8, 8, 11, [](int, int, int k, int) { return 100.0 + 10.0 * k; });
  ProjectionPreProcessingAlgorithm algorithm(*set);
  Properties p;
  identityRange(p);
  p.setParam("performGainCorrection", true);
  algorithm.configure(&p);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  auto out = algorithm.takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  // Frame 0 (100) is scaled by 1.5, frame 10 (200) by 0.75: every frame reads 150.
  for (int k = 0; k < 11; ++k) EXPECT_EQ(out->img(k)->mem()->valueAt(3, 3), 150.0) << "frame " << k;
}

// Three dead columns take two sweeps to fill: columns 5 and 7 have a good neighbour at once,
// column 6 has to wait for them. In frame 0 column 4 holds 0.18 and column 8 holds 0.26, so column
// 6 becomes their mean, 0.22. The 0.99 in the dead columns is far from these values, so a pixel
// left unfilled is noticed.
TEST(PreprocessingAlgorithm, DeadColumnIsFilledFromItsNeighbours) {
  TempFolder folder;
  int const w = 12, h = 6;
  auto set = makeFrames(PixelType::Float, w, h, 2, [](int x, int y, int k, int) {
    return (x >= 5 && x <= 7) ? 0.99 : 0.1 + 0.02 * x + 0.1 * k + 0 * y;
  });
  std::vector<double> mask(w * h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 5; x <= 7; ++x) mask[y * w + x] = 1;
  ProjectionPreProcessingAlgorithm algorithm(*set);
  Properties p;
  identityRange(p);
  // Replaces the 65535 set by identityRange, as these frames hold floating-point values below 1.
  p.setParam("airVal", 1.0);
  p.setParam("deadPixelMaskPath", folder.write<std::uint8_t>("dead.raw", mask));
  algorithm.configure(&p);
  test::PreprocessingInfoLog info;
  Log::ScopedCapture capture;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  // Three columns of six rows make 18 holes per frame.
  EXPECT_TRUE(capture->contains(Log::Info, kCategory, "Fixed 18/18 holes."));
  auto out = algorithm.takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  for (int k = 0; k < 2; ++k)
    for (int y = 0; y < h; ++y) {
      double const base = 0.1 + 0.1 * k;
      EXPECT_NEAR(valueAt(*out->img(k), 5, y), base + 0.02 * 4, 1e-6);  // from column 4
      EXPECT_NEAR(valueAt(*out->img(k), 6, y), base + 0.02 * 6, 1e-6);  // from columns 5 and 7, one sweep later
      EXPECT_NEAR(valueAt(*out->img(k), 7, y), base + 0.02 * 8, 1e-6);  // from column 8
    }
}

// With 32 pixels, 96 bytes would mean 3 bytes per pixel, 0 bytes mean none, and 65 bytes do not
// divide evenly. The dark field is valid in each case, so the error can come from the flat field
// alone. Every case gets a new algorithm and carries no state over from the one before.
TEST(PreprocessingAlgorithm, CalibrationFilesOfTheWrongSizeFailTheRun) {
  TempFolder folder;
  int const w = 8, h = 4, n = w * h;
  auto set = makeFrames(PixelType::UShort, w, h, 1, [](int, int, int, int) { return 1000.0; });
  std::string const good = folder.write<std::uint16_t>("good.raw", std::vector<double>(n, 10.0));
  std::vector<char> bytes3(3 * n), bytes2plus(2 * n + 1);
  struct Case {
    std::string path, message;
  };
  for (Case const& c : {Case{folder.writeBytes("three.raw", bytes3.data(), bytes3.size()), "The file does not have a valid byteSize."},
                        Case{folder.writeBytes("empty.raw", nullptr, 0), "The file does not have a valid byteSize."},
                        Case{folder.writeBytes("odd.raw", bytes2plus.data(), bytes2plus.size()),
                             "The file has a file size which does not match the input image size."},
                        Case{folder.file("missing.raw"), "The file does not exist. Path was: " + folder.file("missing.raw")}}) {
    ProjectionPreProcessingAlgorithm algorithm(*set);
    Properties p;
    p.setParam("darkFieldPath", good);
    p.setParam("flatFieldPath", c.path);
    algorithm.configure(&p);
    test::PreprocessingInfoLog info;
    Log::ScopedCapture capture;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Error) << c.path;
    EXPECT_TRUE(capture->contains(Log::Error, kCategory, c.message)) << c.message;
    EXPECT_TRUE(capture->contains(Log::Info, kCategory, "Either the dark-field or the flat-field image is missing"));
    EXPECT_TRUE(algorithm.takeOutput().empty()) << "a failed run hands over nothing";
  }
}

// The same algorithm runs twice on the same set, refused first and accepted after the set has
// become cone-beam data, so a refusal must not stick. An in-place run hands over no output even on
// success: its result is in the input frames, where the changed scale gives it away.
TEST(PreprocessingAlgorithm, InPlaceNeedsConeBeamData) {
  Log::ScopedCapture capture;
  auto set = makeFrames(PixelType::UShort, 4, 4, 2, [](int x, int, int, int) { return 100.0 * (x + 1); });
  ProjectionPreProcessingAlgorithm algorithm(*set);
  Properties p;
  p.setParam("inPlace", true);
  algorithm.configure(&p);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::UnusableInput);
  EXPECT_TRUE(capture->containsText("needs cone-beam projections"));
  EXPECT_TRUE(algorithm.takeOutput().empty());

  Utils::makeConeBeamData(*set);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_TRUE(algorithm.takeOutput().empty());
  EXPECT_NE(set->img(0)->descriptor().scale(), 1.0) << "the input now holds line integrals";
}

// Frame 1, the one not selected, still counts for the range: the lowest value 3 is reported for
// it, and since frame 2 also holds a 3, the first frame wins the tie. The message counts frames
// from 1, the selection from 0.
TEST(PreprocessingAlgorithm, UnselectedFramesAreCopiedAndRangeIsReported) {
  auto set = makeFrames(PixelType::UShort, 4, 4, 3, [](int x, int y, int k, int) {
    // The extremes sit in two opposite corners; the remaining pixels are 500, inside the range of
    // each frame.
    std::array<std::pair<double, double>, 3> const extremes = {{{10, 900}, {3, 950}, {3, 990}}};
    return (x == 0 && y == 0) ? extremes[k].first : ((x == 3 && y == 3) ? extremes[k].second : 500.0);
  });
  set->setSelection(Selection(std::vector<int>{0, 2}, 0));
  ProjectionPreProcessingAlgorithm algorithm(*set);
  test::PreprocessingInfoLog info;
  Log::ScopedCapture capture;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_TRUE(capture->contains(Log::Info, kCategory, "Overall Range 3 (frame 2) - 990 (frame 3)"));
  EXPECT_EQ(algorithm.minVal, 3);
  EXPECT_EQ(algorithm.airVal, 990);
  auto out = algorithm.takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->img(1)->mem()->valueAt(3, 3), 950.0) << "frame 2 was not selected: a copy of the input";
  EXPECT_EQ(out->img(1)->descriptor().scale(), 1.0);
  EXPECT_NEAR(valueAt(*out->img(2), 3, 3), 0.0, 1e-4) << "the air value reads as line integral 0";
}

// The crop lists the margins left, right, top, bottom. {10, 20, 5, 0} leaves 70 x 75 pixels, and
// the new first pixel is the old (10, 5). {10, 10, 0, 0} leaves 80 x 80, halved to 40 x 40 by the
// downsampling. {60, 40, 0, 0} takes all 100 columns and is refused.
TEST(PreprocessingAlgorithm, CroppingDownsamplingAndAnUnfitCrop) {
  // The value encodes the position, x in the last two digits and y in the hundreds, so a shifted
  // crop shows up as a wrong number.
  auto set = makeFrames(PixelType::UShort, 100, 80, 1, [](int x, int y, int, int) { return 1000.0 + x + 100.0 * y; });
  auto run = [&](Eigen::Vector4i crop, bool downsample) {
    ProjectionPreProcessingAlgorithm algorithm(*set);
    Properties p;
    identityRange(p);
    p.setParam("loadCropping", crop);
    p.setParam("loadDownsample", downsample);
    algorithm.configure(&p);
    algorithm.compute();
    return std::pair(algorithm.status(), algorithm.takeOutput().extractFirstImage());
  };
  auto [status, cropped] = run({10, 20, 5, 0}, false);
  ASSERT_EQ(status, Algorithm::Success);
  EXPECT_EQ(cropped->img(0)->descriptor().size(), Eigen::Vector3i(70, 75, 1));
  EXPECT_EQ(cropped->img(0)->mem()->valueAt(0, 0), 1000.0 + 10 + 500);
  auto [status2, both] = run({10, 10, 0, 0}, true);
  ASSERT_EQ(status2, Algorithm::Success);
  EXPECT_EQ(both->img(0)->descriptor().size(), Eigen::Vector3i(40, 40, 1));
  Log::ScopedCapture capture;
  auto [status3, none] = run({60, 40, 0, 0}, false);
  EXPECT_EQ(status3, Algorithm::Error);
  EXPECT_FALSE(none);
  EXPECT_TRUE(capture->containsText("leaves no pixel of a 100 x 80 frame"));
}

// Inside columns 1..2; optionally a mask that reads the pixel value.
class ColumnMask : public Mask {
public:
  explicit ColumnMask(bool needsValue) : m_needsValue(needsValue) {}
  // 1 inside, 0 outside, whatever the pixel holds.
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override { return p[0] >= 1 && p[0] <= 2; }
  // The answer alone decides how the algorithm treats the mask, since maskValue does not look at
  // pixel values in either case.
  bool requiresPixelValue() const override { return m_needsValue; }

private:
  bool m_needsValue;
};

// Both masks shape the pixels in the same way: column 0 becomes the air value and column 2 keeps
// its 1002. They differ in what happens next, as the output gets the very same mask object for
// frame 0 and none for frame 1.
TEST(PreprocessingAlgorithm, FramesOwnMasksReadAsAirAndAreCarriedOver) {
  auto set = makeFrames(PixelType::UShort, 4, 2, 2, [](int x, int, int, int) { return 1000.0 + x; });
  auto plain = std::make_shared<ColumnMask>(false);
  set->img(0)->setMask(plain);
  set->img(1)->setMask(std::make_shared<ColumnMask>(true));
  ProjectionPreProcessingAlgorithm algorithm(*set);
  Properties p;
  identityRange(p);
  algorithm.configure(&p);
  Log::ScopedCapture capture;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  auto out = algorithm.takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(out->img(k)->mem()->valueAt(0, 1), 65535.0) << "outside the mask: the full-scale value";
    EXPECT_EQ(out->img(k)->mem()->valueAt(2, 1), 1002.0) << "inside: unchanged";
  }
  EXPECT_EQ(out->img(0)->mask(), plain);
  EXPECT_FALSE(out->img(1)->mask()) << "a mask of pixel values is not carried over";
  EXPECT_TRUE(capture->contains(Log::Warning, kCategory, "Thus the mask is not copied to the output."));
}

// By default the range comes from the frames, and with 700 as lowest and highest value there is
// nothing to spread, so the run ends with an error.
TEST(PreprocessingAlgorithm, ConstantFramesCannotBeLogConverted) {
  auto set = makeFrames(PixelType::UShort, 4, 4, 2, [](int, int, int, int) { return 700.0; });
  ProjectionPreProcessingAlgorithm algorithm(*set);
  Log::ScopedCapture capture;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_TRUE(capture->containsText("no log conversion"));
}

}  // namespace
}  // namespace Tessarin::CT

namespace Tessarin::CT {
namespace {

// Cancels once the run has reached a fraction of its passes.
struct CancelAt : Progress::Listener {
  explicit CancelAt(double f) : fraction(f) {}
  void progressChanged(Progress const& p, double f, std::string const&) override {
    // The listener gets a const reference, but the Progress in the test is not a const object, so
    // casting the const away is well defined. Later reports above the fraction cancel again. A
    // fraction of 0 cancels at the first report.
    if (f >= fraction) const_cast<Progress&>(p).cancel();
  }
  double fraction;
};

// Cancelled through its progress, a run ends with status 3, hands nothing over and leaves its input frames
// as they were; an in-place run already correcting its input finishes instead of leaving it half corrected.
TEST(PreprocessingAlgorithm, CancellationHandsNothingOverAndKeepsTheInput) {
  // The fractions relate to the passes of a run: in place, 0.1 falls before the first frame is
  // corrected and 0.4 after it. They need adjusting when passes are added or removed.
  struct Case {
    char const* name;
    bool inPlace;
    double cancelAt;
    int status;
  } const cases[] = {
      {"at the start", false, 0.0, Algorithm::Cancelled},
      {"between passes", false, 0.4, Algorithm::Cancelled},
      {"in place, before correcting", true, 0.1, Algorithm::Cancelled},
      {"in place, while correcting", true, 0.4, Algorithm::Success},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    Acquisition a = simulate(folder);
    // The in-place cases need this, or they would end as unusable input. It comes before the
    // clone, so that the copy and the input start out equal.
    Utils::makeConeBeamData(*a.frames);
    auto const before = a.frames->clone();
    ProjectionPreProcessingAlgorithm algorithm(*a.frames);
    Properties p;
    p.setParam("darkFieldPath", a.darkPath);
    p.setParam("flatFieldPath", a.flatPath);
    p.setParam("forceCPU", true);
    p.setParam("inPlace", c.inPlace);
    algorithm.configure(&p);
    Progress progress;
    CancelAt cancel(c.cancelAt);
    progress.addListener(&cancel);
    algorithm.setProgress(&progress);
    algorithm.compute();
    // The progress is declared after the algorithm and destroyed before it, so the pointer is
    // taken back while both exist.
    algorithm.setProgress(nullptr);
    progress.removeListener(&cancel);
    EXPECT_EQ(algorithm.status(), c.status);
    EXPECT_TRUE(algorithm.takeOutput().empty());
    // The in-place run that finished has changed its input, so the comparison with the copy is for
    // cancelled runs.
    if (c.status != Algorithm::Cancelled) continue;
    for (int k = 0; k < kFrames; ++k) {
      auto const* x = a.frames->mem(k);
      auto const* y = before->mem(k);
      // Has to hold before memcmp, which would otherwise read past the shorter buffer.
      ASSERT_EQ(x->byteSize(), y->byteSize());
      EXPECT_EQ(std::memcmp(x->data(), y->data(), x->byteSize()), 0) << "frame " << k;
      EXPECT_EQ(a.frames->img(k)->descriptor().scale(), before->img(k)->descriptor().scale());
    }
  }
}

}  // namespace
}  // namespace Tessarin::CT
