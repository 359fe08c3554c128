// The per-frame engine: 20 frames in both scaling modes against a plain reference of its formulas, worked
// values, zero gains, gap closing and the calibration helpers.
#include "preprocessing/PreprocessingFixtures.h"
#include "preprocessing/ProjectionPreProcessing.h"

#include "Core/Properties.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace Tessarin::CT {
namespace {

// Checks the per-frame engine in two ways: whole acquisitions against a slow reference written
// from the same formulas, and tiny frames against numbers worked out by hand. Maps and options go
// into the engine first, then init prepares the scaling, then frames are either scheduled and
// finished by process or converted one at a time by processFrame. The engine overwrites the frames
// of the set it was built on, so the tests compare that set afterwards and build new frames for
// each run. Maps are handed over as plain pointers and stay owned by the test, which must keep
// them until the engine is done.
std::unique_ptr<TypedImage<float>> floatMap(int w, int h, std::function<double(int, int)> f) {
  auto m = TypedImage<float>::create(Eigen::Vector3i(w, h, 1));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m->at(x, y) = float(f(x, y));
  return m;
}

// The calibration and frames of a small acquisition.
struct Calibration {
  // Width, height and frame count; the reference and expectFrames rely on them as well.
  static constexpr int W = 40, H = 30, N = 20;
  // Offsets run from 90 to 94 while raw values start at 60, so some pixels fall below their
  // offset. The data-scaling test depends on that to get a lowest value of 0.
  std::unique_ptr<TypedImage<float>> offset = floatMap(W, H, [](int x, int y) { return 90.0 + (x + y) % 5; });
  // 1000 to 1018, against 3060 to 3100 in the upper map, so the difference the reference divides
  // by is at least 2042.
  std::unique_ptr<TypedImage<float>> low = floatMap(W, H, [](int x, int y) { return 1000.0 + 3 * ((x * y) % 7); });
  std::unique_ptr<TypedImage<float>> high = floatMap(W, H, [](int x, int y) { return 3100.0 - 5 * ((x + 2 * y) % 9); });
  std::unique_ptr<TypedImage<unsigned char>> defects = [] {
    auto m = TypedImage<unsigned char>::create(Eigen::Vector3i(W, H, 1));
    // Two adjacent defects, one isolated, one in the bottom right corner and one on the left edge,
    // where some neighbours do not exist. The last two lie outside the crop.
    for (auto [x, y] : {std::pair{5, 5}, {6, 5}, {20, 12}, {39, 29}, {0, 14}}) m->at(x, y) = 1;
    return m;
  }();
  // Left, right, top, bottom. The four margins all differ, so mixing up two sides moves the
  // picture.
  Eigen::Vector4i crop{2, 3, 1, 2};

  // Apart from the one saturated pixel the values run from 60 to 3959, below the 12-bit maximum of
  // 4095.
  static double raw(int x, int y, int k) {
    if (x == 7 && y == 9) return 4095 + k;  // saturated detector pixels are not corrected
    return 60 + (37 * x + 53 * y + 101 * k) % 3900;
  }
  // New frames on each call, because a run replaces their pixels.
  std::unique_ptr<SharedImageSet> frames() const {
    auto set = test::makeFrames(PixelType::UShort, W, H, N, [](int x, int y, int k, int) { return raw(x, y, k); });
    Utils::makeConeBeamData(*set);
    return set;
  }
  // Call before init. The engine gets pointers into this object, which therefore has to outlive
  // it. The gain maps go in with the brighter one first, so the engine has to sort them itself.
  void install(ProjectionPreProcessing& e) {
    e.mask = defects.get();
    e.setOffsetMap(offset.get());
    e.setGainMaps({high.get(), low.get()});
    e.loadCropping = crop;
  }
};

// A plain implementation of the engine's formulas, one pixel after the other.
struct Reference {
  // A reference, not a copy: the calibration must live as long as this object.
  Calibration const& cal;
  double R;                 // raw maximum: 2^bitDepth - 1, 65535 without a bit depth
  double gain[2] = {0, 0};  // global gains of low and high

  // Averages each gain map over the whole uncropped detector, leaving out the 5 defects of 1200
  // pixels.
  Reference(Calibration const& c, double rawMaximum) : cal(c), R(rawMaximum) {
    double sum[2] = {0, 0};
    int n = 0;
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x)
        if (!c.defects->at(x, y)) {
          sum[0] += c.low->at(x, y);
          sum[1] += c.high->at(x, y);
          ++n;
        }
    gain[0] = sum[0] / n;
    gain[1] = sum[1] / n;
  }
  bool valid(int x, int y) const { return cal.defects->at(x, y) == 0; }
  // Interpolates between the two gain maps at the height of the signal. A signal equal to the
  // lower gain maps to the lower mean and one equal to the upper gain to the upper mean. With
  // gains 100 and 200, means 100 and 210 and a signal of 150 the result is 150 * (0.5 * 210 / 200
  // + 0.5 * 100 / 100) = 153.75. Defective pixels come back raw, as frame() fills them later, and
  // so do values at or above the raw maximum.
  double corrected(int x, int y, int k) const {
    double v = Calibration::raw(x, y, k);
    if (!valid(x, y) || v >= R) return v;
    // A raw value of 60 under an offset of 94 counts as 0, not as -34.
    double o = cal.offset->at(x, y), c0 = std::max(v - o, 0.0);
    double gl = cal.low->at(x, y), gu = cal.high->at(x, y);
    double c = c0 * ((c0 - gl) / (gu - gl) * gain[1] / gu + (gu - c0) / (gu - gl) * gain[0] / gl);
    return std::clamp(c, 0.0, R);
  }
  // Converted, gap-closed and cropped frame k.
  std::vector<double> frame(int k, double maxValue, double factor, double shift) const {
    int const W = cal.W, H = cal.H;
    std::vector<double> f(W * H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        double t = corrected(x, y, k) + shift;
        // Below 1 the pixel gets the highest value directly, which also keeps 0 out of the
        // division. Values above maxValue have a negative logarithm and are clamped to 0.
        double out = t < 1 ? 65535 : std::clamp(factor * std::log(maxValue / t), 0.0, 65535.0);
        // Cuts the fraction off, as storing into an unsigned 16-bit pixel does; rounding would
        // break the exact comparison.
        f[y * W + x] = std::trunc(out);
      }
    std::vector<unsigned char> bad(W * H);
    for (int i = 0; i < W * H; ++i) bad[i] = cal.defects->pointer()[i];
    // Sweeps until no defect is left, so the calibration must have at least one good pixel.
    while (std::count(bad.begin(), bad.end(), 1) > 0) {
      // Pixels filled in this sweep are cleared in the copy alone and serve as neighbours from the
      // next sweep on. Otherwise the result would depend on the scan direction.
      std::vector<unsigned char> next = bad;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          if (!bad[y * W + x]) continue;
          unsigned sum = 0, n = 0;
          for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
            int xx = x + dx, yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= W || yy >= H || bad[yy * W + xx]) continue;
            sum += unsigned(f[yy * W + xx]);
            ++n;
          }
          if (n) {
            // Whole-number division, so a sum of 45 over 4 neighbours gives 11.
            f[y * W + x] = sum / n;
            next[y * W + x] = 0;
          }
        }
      bad = next;
    }
    // Cropping comes last, because the gaps are closed on the full frame.
    std::vector<double> cropped;
    for (int y = cal.crop[2]; y < H - cal.crop[3]; ++y)
      for (int x = cal.crop[0]; x < W - cal.crop[1]; ++x) cropped.push_back(f[y * W + x]);
    return cropped;
  }
};

// Counts differing pixels per frame, so that a wrong formula gives one message per frame rather
// than up to 945. The comparison is exact.
void expectFrames(SharedImageSet const& set, Reference const& ref, double maxValue, double factor, double shift) {
  // The crop takes 2 + 3 columns and 1 + 2 rows, leaving 35 x 27. A second crop would leave 30 x
  // 24 and fail the size check, which comes first because the loop below reads that many elements.
  int const w = Calibration::W - 5, h = Calibration::H - 3;
  for (int k = 0; k < Calibration::N; ++k) {
    SharedImage const& f = *set.img(k);
    ASSERT_EQ(f.descriptor().size(), Eigen::Vector3i(w, h, 1)) << "frame " << k;
    std::vector<double> want = ref.frame(k, maxValue, factor, shift);
    int mismatches = 0;
    for (int i = 0; i < w * h; ++i) mismatches += f.mem()->elementAsDouble(std::size_t(i)) != want[std::size_t(i)];
    EXPECT_EQ(mismatches, 0) << "frame " << k;
  }
}

TEST(PreprocessingEngine, FixedScalingEqualsThePlainReference) {
  Calibration cal;
  auto set = cal.frames();
  ProjectionPreProcessing engine(*set);
  cal.install(engine);
  // Set before init, which then knows the range without looking at pixels: the maximum is 4095 and
  // no shift is needed.
  engine.bitDepth = 12;
  engine.init(Calibration::N, true);
  for (int k = 0; k < Calibration::N; ++k) engine.scheduleFrame(k);
  engine.process(nullptr);
  EXPECT_EQ(engine.status(), 0);
  double const L = std::log(4095.0);
  expectFrames(*set, Reference(cal, 4095), 4095.0, 65535.0 / L, 0.0);
}

// With init and a pool the range pass runs while frames are scheduled; without init both passes run inside
// process (OpenMP over frames). Either way the result is the same.
class DataScaling : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PreprocessingEngine, DataScaling, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "Scheduled" : "InsideProcess"; });

TEST_P(DataScaling, EqualsThePlainReferenceAndCropsOnce) {
  Calibration cal;
  auto set = cal.frames();
  ProjectionPreProcessing engine(*set);
  cal.install(engine);
  Progress progress;
  if (GetParam()) {
    engine.init(Calibration::N, true);
    // Without a bit depth the range is unknown until all frames have been looked at.
    EXPECT_FALSE(engine.scalingFixed);
    for (int k = 0; k < Calibration::N; ++k) engine.scheduleFrame(k);
  }
  engine.process(&progress);
  EXPECT_EQ(engine.status(), 0);
  // The range: corrected values of valid pixels inside the kept region, over all frames.
  Reference ref(cal, 65535);
  double lo = 1e300, hi = -1e300;
  for (int k = 0; k < Calibration::N; ++k)
    for (int y = cal.crop[2]; y < Calibration::H - cal.crop[3]; ++y)
      for (int x = cal.crop[0]; x < Calibration::W - cal.crop[1]; ++x)
        if (ref.valid(x, y)) {
          // Defects and cropped pixels must stay out, since one stray value would change the
          // scaling of all frames.
          lo = std::min(lo, ref.corrected(x, y, k));
          hi = std::max(hi, ref.corrected(x, y, k));
        }
  ASSERT_EQ(lo, 0.0) << "offsets above the raw value give 0: the engine then shifts by 1";
  // Adding 1 lifts the lowest value from 0 to 1, where the logarithm exists. The lowest value then
  // becomes 65535 and the highest, hi + 1, becomes 0.
  EXPECT_EQ(engine.shift, 1.0);
  EXPECT_NEAR(engine.maxValue, hi + 1, 1e-9);
  double const L = std::log(hi + 1);
  EXPECT_NEAR(engine.scalingFactor, 65535.0 / L, 1e-9);
  expectFrames(*set, ref, hi + 1, 65535.0 / L, 1.0);
}

// The factor is 65535 / ln(4095) = 7879.15. For 1000 that gives 7879.15 * ln(4.095) = 11107.8, cut
// to 11107. 4095 gives 0, and 5000 lies above the maximum, so it is clamped to 0 and counted in
// the warning.
TEST(PreprocessingEngine, LogModeWorkedValues) {
  auto set = test::makeFrames(PixelType::UShort, 3, 1, 1, [](int x, int, int, int) { return std::array{1000.0, 4095.0, 5000.0}[x]; });
  Utils::makeConeBeamData(*set);
  ProjectionPreProcessing engine(*set);
  engine.bitDepth = 12;
  test::PreprocessingInfoLog info;
  Log::ScopedCapture capture;
  engine.init(1, false);
  EXPECT_EQ(engine.minValue, 1.0);
  EXPECT_EQ(engine.maxValue, 4095.0);
  EXPECT_NEAR(engine.scalingFactor, 7879.15, 0.01);
  engine.processFrame(0);
  TypedImage<std::uint16_t> const* f = set->img(0)->mem()->typed<std::uint16_t>();
  EXPECT_EQ(f->at(0), 11107);
  EXPECT_EQ(f->at(1), 0);
  EXPECT_EQ(f->at(2), 0);
  EXPECT_TRUE(capture->containsText("Warning: 1 values exceeded valid range"));
}

// No logarithm here: values are multiplied by the largest whole factor that keeps the air value
// within 16 bits. 4095 * 16 = 65520 fits and 17 would not. The highest texture value is 65520 /
// 65535 = 0.99977, and a raw 200 is stored as 3200.
TEST(PreprocessingEngine, RawModeScaling) {
  auto set = test::makeFrames(PixelType::UShort, 2, 1, 1, [](int x, int, int, int) { return 100.0 * (x + 1); });
  Utils::makeConeBeamData(*set);
  ProjectionPreProcessing engine(*set);
  engine.loadOrigVal = true;
  engine.airValue = 4095;
  test::PreprocessingInfoLog info;
  Log::ScopedCapture capture;
  engine.init(1, false);
  EXPECT_TRUE(capture->containsText("Integer scaling with factor 16"));
  EXPECT_NEAR(engine.maxTextureValue, 0.99977, 1e-5);
  EXPECT_NEAR(Utils::getConeBeamMetadata(*set)->p_i0.value(), engine.maxTextureValue, 1e-12);
  engine.processFrame(0);
  EXPECT_EQ(set->img(0)->mem()->valueAt(1, 0), 3200.0);
}

TEST(PreprocessingEngine, TwoGainMapsInterpolateTheGain) {
  auto set = test::makeFrames(PixelType::UShort, 2, 1, 1, [](int, int, int, int) { return 150.0; });
  Utils::makeConeBeamData(*set);
  auto offset = floatMap(2, 1, [](int, int) { return 0.0; });
  auto a = floatMap(2, 1, [](int, int) { return 100.0; });
  auto b = floatMap(2, 1, [](int x, int) { return x == 0 ? 200.0 : 220.0; });  // mean 210
  ProjectionPreProcessing engine(*set);
  engine.setOffsetMap(offset.get());
  engine.setGainMaps({b.get(), a.get()});
  engine.init(1, false);
  ASSERT_EQ(engine.globalGains.size(), 2u);
  EXPECT_NEAR(engine.globalGains[0], 100.0, 1e-12);
  EXPECT_NEAR(engine.globalGains[1], 210.0, 1e-12);
  engine.processFrame(0);
  // The maximum is taken from the corrected values before conversion. Pixel 0 gives 150 * (0.5 *
  // 210 / 200 + 0.5) = 153.75; pixel 1, with an upper gain of 220, gives about 147.16.
  EXPECT_NEAR(engine.frameMax[0], 153.75, 1e-9);
}

TEST(PreprocessingEngine, AZeroGainFailsItsFrameOnly) {
  // At pixel 0 the maps hold 100 and 0: a raw value below the raw maximum has no usable gain there.
  auto set = test::makeFrames(PixelType::UShort, 2, 1, 3, [](int x, int, int k, int) {
    // In frames 0 and 2 pixel 0 sits at the 12-bit maximum and skips the correction, so its zero
    // gain does no harm. In frame 1 the value 50 needs the gain.
    return x == 0 ? (k == 1 ? 50.0 : 4095.0) : 500.0;
  });
  Utils::makeConeBeamData(*set);
  auto offset = floatMap(2, 1, [](int, int) { return 0.0; });
  auto a = floatMap(2, 1, [](int, int) { return 100.0; });
  auto b = floatMap(2, 1, [](int x, int) { return x == 0 ? 0.0 : 400.0; });
  ProjectionPreProcessing engine(*set);
  engine.setOffsetMap(offset.get());
  engine.setGainMaps({a.get(), b.get()});
  engine.bitDepth = 12;
  Log::ScopedCapture capture;
  engine.init(3, true);
  for (int k = 0; k < 3; ++k) engine.scheduleFrame(k);
  engine.process(nullptr);
  EXPECT_EQ(engine.status(), 1);
  // Indices count from 0 here, while the log message counts from 1. Pixel 1 of the failed frame
  // has usable gains but stays raw too, since the frame is left unconverted as a whole.
  EXPECT_EQ(engine.failedFrames(), std::vector<int>{1});
  EXPECT_TRUE(capture->contains(Log::Error, "CT.ProjectionPreProcessing", "Frame 2 is not preprocessed: Gain is zero"));
  EXPECT_EQ(set->img(1)->mem()->valueAt(0, 0), 50.0) << "the failed frame keeps its raw pixels";
  EXPECT_EQ(set->img(1)->mem()->valueAt(1, 0), 500.0);
  EXPECT_NE(set->img(2)->mem()->valueAt(1, 0), 500.0) << "the other frames are converted";
}

// The return value is the number of pixels filled. In the 3 x 3 frame the four direct neighbours
// count and the zeros on the diagonals do not.
TEST(PreprocessingEngine, GapClosing) {
  auto frameOf = [](int w, int h, std::vector<double> v) {
    auto f = TypedImage<std::uint16_t>::create(Eigen::Vector3i(w, h, 1));
    for (int i = 0; i < w * h; ++i) f->pointer()[i] = std::uint16_t(v[std::size_t(i)]);
    return f;
  };
  auto maskOf = [](int w, int h, std::vector<int> bad) {
    auto m = TypedImage<unsigned char>::create(Eigen::Vector3i(w, h, 1));
    for (int i : bad) m->pointer()[i] = 1;
    return m;
  };
  auto single = frameOf(3, 3, {0, 10, 0, 11, 999, 12, 0, 12, 0});
  EXPECT_EQ(ProjectionPreProcessing::applyMask(single.get(), maskOf(3, 3, {4}).get()), 1);
  EXPECT_EQ(single->at(1, 1), 11);  // 45 / 4 truncated
  auto line = frameOf(5, 1, {100, 0, 0, 0, 200});
  EXPECT_EQ(ProjectionPreProcessing::applyMask(line.get(), maskOf(5, 1, {1, 2, 3}).get()), 3);
  // The ends take 100 and 200 in the first sweep and the middle their mean in the second. Using
  // fresh values within a sweep would give 100, 100, 150 instead.
  EXPECT_EQ(std::vector<int>({line->at(1), line->at(2), line->at(3)}), std::vector<int>({100, 150, 200}));
  auto dead = frameOf(2, 2, {1, 2, 3, 4});
  // With no good pixel there is nothing to fill from; the call must return 0 rather than sweep on.
  EXPECT_EQ(ProjectionPreProcessing::applyMask(dead.get(), maskOf(2, 2, {0, 1, 2, 3}).get()), 0) << "ends";
  EXPECT_EQ(ProjectionPreProcessing::applyMask(dead.get(), nullptr), 0);
}

// Maps are sorted by their mean, here 3, 5 and 7, and the map pointers move along with the gains,
// as the interpolation pairs them by index. An engine on an empty set is enough, since no frame is
// read.
TEST(PreprocessingEngine, GlobalGainsSortTheMapsAndTheThresholdMask) {
  SharedImageSet set;
  ProjectionPreProcessing engine(set);
  auto m7 = floatMap(2, 2, [](int, int) { return 7.0; });
  auto m3 = floatMap(2, 2, [](int x, int) { return x ? 2.0 : 4.0; });
  auto m5 = floatMap(2, 2, [](int, int) { return 5.0; });
  engine.setGainMaps({m7.get(), m3.get(), m5.get()});
  engine.computeGlobalGain();
  EXPECT_EQ(engine.globalGains, (std::vector<double>{3.0, 5.0, 7.0}));
  EXPECT_EQ(engine.gainMaps, (std::vector<TypedImage<float>*>{m3.get(), m5.get(), m7.get()}));

  auto flat = TypedImage<std::uint16_t>::create(Eigen::Vector3i(4, 1, 1));
  for (int i = 0; i < 4; ++i) flat->pointer()[i] = std::uint16_t(std::array{0, 4499, 4500, 9000}[i]);
  // Pixels below the threshold become defects: 4499 is marked and 4500 is not. The engine builds
  // this mask itself and owns it, unlike one assigned to the member directly.
  engine.setMask(flat.get(), 4500);
  ASSERT_TRUE(engine.ownsMask);
  EXPECT_EQ(std::vector<int>(engine.mask->pointer(), engine.mask->pointer() + 4), std::vector<int>({1, 1, 0, 0}));
}

TEST(PreprocessingEngine, ConfigurationAndOptions) {
  SharedImageSet set;
  ProjectionPreProcessing engine(set);
  Properties fresh;
  engine.configuration(&fresh);
  EXPECT_EQ(fresh.paramNames(), (std::vector<std::string>{"loadOrigVal", "loadRotate", "loadRotateLeft", "loadRotateRight",
                                                          "loadFlipHorizontal", "loadFlipVertical", "loadDownsample"}));
  Properties p;
  p.setParam("loadRotate", true);
  p.setParam("loadRotateLeft", false);
  p.setParam("loadFlipHorizontal", true);
  p.setParam("loadFlipVertical", true);
  p.setParam("airValue", 4000);
  Log::ScopedCapture capture;
  engine.configure(&p);
  EXPECT_FALSE(engine.loadRotateLeft);
  EXPECT_TRUE(capture->contains(Log::Warning, "ProjectionPreProcessingAlgorithm",
                                "This kind of configuration of the algorithm is known to fail: flipVertical = 1, flipHorizontal = 1"));
  // Starting values that differ from the expected ones, so an output that options() does not write
  // is noticed.
  bool raw = true, down = true;
  int rotation = -1, flip = -1;
  engine.options(raw, down, rotation, flip);
  EXPECT_EQ(std::tuple(raw, down, rotation, flip), std::tuple(false, false, 3, 0));
  Properties written;
  engine.configuration(&written);
  ProjectionPreProcessing other(set);
  other.configure(&written);
  // A new engine does not list airValue; once set it has to be written, or it would be lost here.
  // Both flips survive as well, although the combination is warned about.
  EXPECT_EQ(other.airValue, 4000);
  EXPECT_TRUE(other.loadFlipHorizontal && other.loadFlipVertical);
}

}  // namespace
}  // namespace Tessarin::CT
