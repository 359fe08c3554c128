// Hounsfield calibration against hand-computed stores: HU = the piecewise-linear map of the pairs, clamped,
// stored truncate((HU + 1024) * scale). Covers the float default pairs, the uint16 identity, the 12-bit mode,
// NaN, table files, deprecated keys, the spline through collinear pairs, refusals and multi-frame sets.
#include "reconstruction/hu/HUCalibrationAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace Tessarin::CT {
namespace {

// Builds a CT set of frames, each one row of voxels with a single channel. Every value is raised
// by the frame index, so {0, 10} with three frames holds 10, 11 and 12 at index 1 and a mixed-up
// frame shows. The sum is cast to T, and NaN stays NaN for float.
template <typename T>
std::unique_ptr<SharedImageSet> volume(std::vector<double> const& values, int frames = 1) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < frames; ++f) {
    auto m = TypedImage<T>::create(Eigen::Vector3i(int(values.size()), 1, 1), 1);
    for (std::size_t i = 0; i < values.size(); ++i) m->pointer()[i] = T(values[i] + f);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(m))));
  }
  set->setModality(Data::CT);
  return set;
}

// Copies one output frame into a vector, because the list that owns the image dies on return. The
// output must be uint16. A run without output gives an empty vector, so a comparison fails instead
// of reading a missing image.
std::vector<int> stored(HUCalibrationAlgorithm& alg, int frame = 0) {
  OwningDataList out = alg.takeOutput();
  std::vector<int> v;
  if (out.empty()) return v;
  auto const* m = static_cast<SharedImageSet*>(out[0])->get(frame)->typedMem<std::uint16_t>();
  for (std::size_t i = 0; i < m->elementCount(); ++i) v.push_back(m->pointer()[i]);
  return v;
}

// Each case builds its own set and algorithm, so no setting carries over. No pairs are set here,
// which leaves the choice of default pairs to the pixel type of the input.
TEST(HUCalibration, StoresTheClampedLinearMap) {
  struct Case {
    char const* name;
    bool floatInput, twelveBit;
    std::vector<double> in;
    std::vector<int> expected;
  };
  // One float unit spans 16383 / 4 = 4095.75 HU, so in 12-bit mode the input 1.0 reaches 3071.75
  // HU, clamps to 3071 and stores 4095. At scale 4 the top is 16383 * 4 = 65532, which still fits
  // 16 bits.
  Case const cases[] = {
      // Float default pairs (0, -1024), (4, 15359): 2.0 -> 7167.5 HU -> 32766; below 0 and above 4 clamp.
      {"float default", true, false, {0.0, 2.0, -1.0, 4.0, 100.0}, {0, 32766, 0, 65532, 65532}},
      // uint16 identity pairs (-1024, -1024), (15359, 15359): v -> (v + 1024) * 4 up to 15359.
      {"uint16 identity", false, false, {0, 1, 15359, 15360, 65535}, {4096, 4100, 65532, 65532, 65532}},
      // 12-bit: HU + 1024, limit 3071 HU -> 4095.
      {"uint16 12-bit", false, true, {0, 3071, 3072, 15000}, {1024, 4095, 4095, 4095}},
      {"float 12-bit", true, true, {0.0, 1.0, 2.0, -3.0}, {0, 4095, 4095, 0}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = c.floatInput ? volume<float>(c.in) : volume<std::uint16_t>(c.in);
    HUCalibrationAlgorithm alg(*set);
    alg.p_convertTo12Bit.setValue(c.twelveBit);
    alg.compute();
    ASSERT_EQ(alg.status(), 0);
    EXPECT_EQ(stored(alg), c.expected);
  }
}

TEST(HUCalibration, ReadsValueUnitsAndEncodesTheOutputMapping) {
  // int16 with shift 1024: stored 1024 is value 0, so the identity pairs give 0 HU -> 4096.
  auto set = volume<std::int16_t>({1024, 0});
  // A value is stored / scale - shift, so stored 0 means -1024. An algorithm that mapped raw
  // storage would give 1024 HU for the first voxel instead of 0.
  set->get(0)->setShiftAndScale(1024, 1);
  HUCalibrationAlgorithm alg(*set);
  alg.compute();
  OwningDataList out = alg.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  // Points into the image owned by the output list, so the list must outlive it. The helper for
  // stored values is no use here, as it drops the descriptor.
  auto const* m = static_cast<SharedImageSet*>(out[0])->get(0)->typedMem<std::uint16_t>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->at(0), 4096);
  EXPECT_EQ(m->at(1), 0);  // value -1024
  // Reading back undoes the encoding: 4096 / 4 - 1024 = 0 HU.
  EXPECT_DOUBLE_EQ(m->descriptor().storageToValue(m->at(0)), 0.0);
  EXPECT_EQ(m->descriptor().shift(), 1024.0);
  EXPECT_EQ(m->descriptor().scale(), 4.0);
}

TEST(HUCalibration, NaNStoresTheFirstPairInBothModes) {
  for (bool spline : {false, true}) {
    SCOPED_TRACE(spline);
    auto set = volume<float>({std::nan(""), 0.0});
    HUCalibrationAlgorithm alg(*set);
    // The first pair lies above the -1024 HU floor, so its stored value 524 * 4 = 2096 differs
    // from the 0 that a NaN treated as the lowest HU would leave. The second voxel sits exactly on
    // that pair and must match.
    alg.p_valueToHUmapping.setValue({{0.0, -500.0}, {1.0, 0.0}, {2.0, 1000.0}});
    alg.p_useSplineInterp.setValue(spline);
    alg.compute();
    ASSERT_EQ(alg.status(), 0);
    EXPECT_EQ(stored(alg), (std::vector<int>{(1024 - 500) * 4, (1024 - 500) * 4}));
  }
}

// A cubic spline through points on one line is that line, so the linear mode serves as the
// reference for the spline mode.
TEST(HUCalibration, SplineThroughCollinearPairsEqualsTheLinearMap) {
  std::vector<double> in;
  for (int i = 0; i <= 40; ++i) in.push_back(-990 + 49.5 * i);  // inside the pairs: outside, linear mode clamps
  // Indexed by the bool: 0 holds the linear result, 1 the spline result.
  std::vector<int> results[2];
  for (bool spline : {false, true}) {
    auto set = volume<float>(in);
    HUCalibrationAlgorithm alg(*set);
    alg.p_valueToHUmapping.setValue({{-1000.0, -1000.0}, {0.0, 0.0}, {1000.0, 1000.0}});
    alg.p_useSplineInterp.setValue(spline);
    alg.compute();
    results[spline] = stored(alg);
  }
  ASSERT_EQ(results[0].size(), in.size());
  // One stored step, 0.25 HU, is allowed because truncation turns a tiny rounding error into a
  // whole step: 136 may come out as 135.9999 and be stored as 135.
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(results[1][i], results[0][i], 1) << in[i];
}

TEST(HUCalibration, TableFileGivesItsPairsAndAnUnreadableOneKeepsThem) {
  // The process id keeps test processes that run at the same time out of each other's files.
  auto const dir = std::filesystem::temp_directory_path() / ("hu_table_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string const path = (dir / "lut.txt").string();
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. The fifth number has no partner and must be dropped.
  std::ofstream(path) << "0 -1000\n\t1000  0\n2000";
  EXPECT_EQ(*HUCalibrationAlgorithm::readTable(path),
            (HUCalibrationAlgorithm::Pairs{{0.0, -1000.0}, {1000.0, 0.0}}));
  // Reading stops at the first token that is not a number, so 7 8 must not become a second pair.
  std::ofstream(dir / "header.txt") << "5 6 # comment 7 8";
  EXPECT_EQ(HUCalibrationAlgorithm::readTable((dir / "header.txt").string())->size(), 1u);

  auto set = volume<float>({500.0});
  HUCalibrationAlgorithm alg(*set);
  alg.p_lutFile.setValue(path);
  alg.compute();
  EXPECT_EQ(alg.p_valueToHUmapping.value().size(), 2u);
  // 500 lies halfway between the file's two pairs, giving -500 HU and 2096 stored.
  EXPECT_EQ(stored(alg), (std::vector<int>{(1024 - 500) * 4}));

  HUCalibrationAlgorithm missing(*set);
  auto const pairs = missing.p_valueToHUmapping.value();
  missing.p_lutFile.setValue((dir / "nope.txt").string());
  Log::ScopedCapture capture;
  missing.compute();
  EXPECT_EQ(missing.p_valueToHUmapping.value(), pairs);
  EXPECT_EQ(missing.status(), 0);
  bool named = false;
  // A single record must carry both the file name and level 4; the two in separate records do not
  // count.
  for (auto const& r : capture->records()) named |= r.message.find("nope.txt") != std::string::npos && r.level == 4;
  EXPECT_TRUE(named);
  std::filesystem::remove_all(dir);
}

TEST(HUCalibration, RefusesTooFewRepeatedAndUnsortedPairs) {
  struct Case {
    HUCalibrationAlgorithm::Pairs pairs;
    int status;
    char const* message;
  };
  // Pairs are counted from 1 in the message, so index 2 is pair 3. Equal inputs would make a
  // segment of zero width and a slope divided by zero. The texts are matched literally.
  Case const cases[] = {
      {{{0.0, 0.0}}, 1, "At least to calibration pairs are required"},
      {{{0.0, 0.0}, {1.0, 5.0}, {1.0, 9.0}}, 2, "Calibration pair 3 (1, 9)"},
      {{{0.0, 0.0}, {2.0, 5.0}, {1.0, 9.0}}, 2, "Calibration pair 3 (1, 9)"},
  };
  for (Case const& c : cases) {
    auto set = volume<float>({0.5});
    HUCalibrationAlgorithm alg(*set);
    alg.p_valueToHUmapping.setValue(c.pairs);
    Log::ScopedCapture capture;
    alg.compute();
    EXPECT_EQ(alg.status(), c.status);
    EXPECT_TRUE(alg.takeOutput().empty());
    // Calling back() on an empty list is undefined, so this must stop the test first.
    ASSERT_FALSE(capture->records().empty());
    EXPECT_NE(capture->records().back().message.find(c.message), std::string::npos) << capture->records().back().message;
  }
}

TEST(HUCalibration, MapsEveryFrameOfTheSet) {
  auto set = volume<std::uint16_t>({0, 10}, 3);
  HUCalibrationAlgorithm alg(*set);
  alg.compute();
  OwningDataList out = alg.takeOutput();
  // The frames come back together in one set, not as one output each.
  ASSERT_EQ(out.size(), 1u);
  auto const* result = static_cast<SharedImageSet*>(out[0]);
  ASSERT_EQ(result->size(), 3);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(result->get(f)->typedMem<std::uint16_t>()->at(1), (10 + f + 1024) * 4) << f;
}

TEST(HUCalibration, DeprecatedKeysWarnAndOverride) {
  auto set = volume<float>({1.0});
  HUCalibrationAlgorithm alg(*set);
  Properties p;
  p.setParam("useSplineInterpolation", true);
  p.setParam("Hounsfield unit mappings", HUCalibrationAlgorithm::Pairs{{0.0, 0.0}, {1.0, 1.0}});
  // The file need not exist, since compute() is not called here.
  p.setParam("Hounsfield LUT", std::string("table.txt"));
  Log::ScopedCapture capture;
  alg.configure(&p);
  EXPECT_TRUE(alg.p_useSplineInterp.value());
  EXPECT_EQ(alg.p_valueToHUmapping.value().size(), 2u);
  EXPECT_EQ(alg.p_lutFile.value(), "table.txt");
  std::vector<std::string> warnings;
  for (auto const& r : capture->records())
    if (r.level == 3 && r.category == "CT.Calibration.HUCalibration") warnings.push_back(r.message);
  // Compares the whole list, so a missing, extra or reordered warning fails.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Deprecated parameter detected: \"useSplineInterpolation\". Please use \"useSplineInterp\" instead.",
                          "Deprecated parameter detected: \"Hounsfield unit mappings\". Please use \"valueToHUmapping\" instead.",
                          "Deprecated parameter detected: \"Hounsfield LUT\". Please use \"lutFile\" instead."}));
}

TEST(HUCalibration, ConfigurationRoundTripAndCompatibility) {
  auto set = volume<float>({1.0});
  HUCalibrationAlgorithm alg(*set);
  alg.p_convertTo12Bit.setValue(true);
  // 0.30000000000000004 needs 17 significant digits, so a conversion that shortens doubles would
  // break the equality below.
  alg.p_valueToHUmapping.setValue({{0.1, -1000.0}, {0.30000000000000004, 7.25}});
  Properties p;
  alg.configuration(&p);
  // A uint16 input starts with different default pairs from the float one, so the pairs can agree
  // only if configure() carried them over.
  auto other = volume<std::uint16_t>({1});
  HUCalibrationAlgorithm copy(*other);
  copy.configure(&p);
  Properties again;
  copy.configuration(&again);
  EXPECT_EQ(again, p);
  EXPECT_EQ(copy.p_valueToHUmapping.value(), alg.p_valueToHUmapping.value());

  SharedImageSet ct(std::shared_ptr<Image>(TypedImage<float>::create(Eigen::Vector3i(2, 2, 2), 1)));
  ct.setModality(Data::CT);
  EXPECT_TRUE(HUCalibrationAlgorithm::createCompatible(DataList{&ct}, nullptr));
  EXPECT_FALSE(HUCalibrationAlgorithm::createCompatible(DataList{set.get()}, nullptr));  // a 2-D image
  // A compatible first entry does not make a list of two acceptable.
  EXPECT_FALSE(HUCalibrationAlgorithm::createCompatible(DataList{&ct, other.get()}, nullptr));
}

}  // namespace
}  // namespace Tessarin::CT
