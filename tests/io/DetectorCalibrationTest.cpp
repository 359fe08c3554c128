// Detector calibration: maps saved and loaded back, the refusals of incomplete calibrations, the gain
// correction against its formula, the histogram check on degenerate maps, and a reduced synthetic
// calibration sequence whose mask must cover the planted defects.
#include "io/DetectorCalibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/TypedImage.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// A map is 128 pixels, so a float map file is 512 bytes and a 16-bit one 256. The size tests below
// rest on these two counts.
constexpr int W = 16, H = 8;

// Writes the bare floats in the machine's byte order, with no header, so the file size alone tells
// a loader how many pixels there are.
void writeFloats(std::string const& path, std::vector<float> const& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<char const*>(v.data()), std::streamsize(v.size() * 4));
}

std::vector<float> constant(float value) { return std::vector<float>(std::size_t(W) * H, value); }

// Each test gets a temporary directory of its own, removed with its contents afterwards, so tests
// can reuse names such as offsetMean.raw without seeing each other's maps.
class DetectorCalibrationTest : public ::testing::Test {
protected:
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("calibration"); }
  void TearDown() override { Filesystem::removeAll(dir); }
  std::string file(std::string const& name) const { return Filesystem::joinPath(dir, name); }
  // The block points at the test's directory; tests that keep their maps in a subfolder overwrite
  // "path" before configure(). Width and height have to match the files, which carry no size
  // themselves.
  Properties block(int maps) const {
    Properties p("Calibration");
    p.setParam("path", dir);
    p.setParam("maps", maps);
    p.setParam("width", W);
    p.setParam("height", H);
    return p;
  }
  std::string dir;
};

// A constant 16-bit frame. The value must lie within 0 to 65535, as the cast to unsigned short
// does not clamp.
std::unique_ptr<TypedImage<unsigned short>> frame(double value) {
  auto f = TypedImage<unsigned short>::create(Eigen::Vector3i(W, H, 1));
  f->fill(static_cast<unsigned short>(value));
  return f;
}

// Loading keeps the order of the file numbers, while saving renumbers the maps by falling level:
// 100, 300, 200 comes back as 300, 200, 100. The levels are deliberately unsorted on disk, since a
// sorted set could not tell the two orders apart.
TEST_F(DetectorCalibrationTest, SavedMapsLoadBackEqualInLevelOrder) {
  writeFloats(file("offsetMean.raw"), constant(10));
  writeFloats(file("gainMean_00.raw"), constant(100));
  writeFloats(file("gainMean_01.raw"), constant(300));
  writeFloats(file("gainMean_02.raw"), constant(200));
  DetectorCalibration a;
  Properties p = block(3);
  a.configure(&p);
  ASSERT_TRUE(a.isValid());
  EXPECT_EQ(a.gainLevels(), (std::vector<float>{100, 300, 200}));

  std::string const saved = file("saved");
  Filesystem::createDirectories(saved);
  ASSERT_TRUE(a.saveCalibration(saved));
  DetectorCalibration b;
  Properties q = block(3);
  q.setParam("path", saved);
  b.configure(&q);
  ASSERT_TRUE(b.isValid());
  EXPECT_EQ(b.gainLevels(), (std::vector<float>{300, 200, 100})) << "gainMean_00 holds the highest level";
  // The maps are constant, so a single pixel identifies a map. This catches levels that were
  // reordered without their maps.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ((*b.gainMaps()[i])[5], b.gainLevels()[i]);
  EXPECT_EQ((*b.offsetMap())[7], 10.0f);

  // The configuration is the same keys again and writes no file.
  Properties c("Calibration");
  b.configuration(&c);
  EXPECT_EQ(c.get<std::string>("path"), saved);
  EXPECT_EQ(c.get<int>("maps"), 3);
  EXPECT_EQ(c.get<int>("width"), W);
  // With one file deleted, a configuration() call that saved the maps again would bring it back.
  Filesystem::removeFile(Filesystem::joinPath(saved, "gainMean_02.raw"));
  b.configuration(&c);
  EXPECT_FALSE(Filesystem::exists(Filesystem::joinPath(saved, "gainMean_02.raw")));
}

// A calibration is usable only as a whole: validity, the result of correctImage() and whether
// configuration() writes any key must agree in every row. In the last row the files are complete
// and only the map count, -1, is out of range.
TEST_F(DetectorCalibrationTest, IncompleteCalibrationsAreInvalid) {
  struct Case {
    char const* name;
    bool offset;
    int gainFiles;
    int maps;
    bool valid;
  } const cases[] = {
      {"complete", true, 1, 1, true},
      {"no offset map", false, 1, 1, false},
      {"no gain map asked for", true, 0, 0, false},
      {"a gain map missing", true, 1, 2, false},
      {"absurd size", true, 1, -1, false},
  };
  for (Case const& c : cases) {
    std::string const folder = file(c.name);
    Filesystem::createDirectories(folder);
    if (c.offset) writeFloats(Filesystem::joinPath(folder, "offsetMean.raw"), constant(10));
    // Files are numbered from 00, so a row with one file and two maps lacks gainMean_01.raw.
    for (int i = 0; i < c.gainFiles; ++i) writeFloats(Filesystem::joinPath(folder, "gainMean_0" + std::to_string(i) + ".raw"), constant(500));
    Properties p = block(c.maps);
    p.setParam("path", folder);
    DetectorCalibration cal;
    cal.configure(&p);
    EXPECT_EQ(cal.isValid(), c.valid) << c.name;
    auto f = frame(300);
    EXPECT_EQ(cal.correctImage(*f), c.valid) << c.name;
    Properties out("Calibration");
    cal.configuration(&out);
    EXPECT_EQ(out.empty(), !c.valid) << c.name;
  }
}

TEST_F(DetectorCalibrationTest, HalfSizedFilesReadAsSixteenBitAndWrongSizesFail) {
  {
    std::ofstream out(file("u16.raw"), std::ios::binary);
    // Two bytes a pixel, low byte first, make 256 bytes, half of a float map. Pixel 3 holds the
    // bytes 3 and 1, read as 3 + 256 = 259.
    for (int i = 0; i < W * H; ++i) out.put(char(i & 0xFF)).put(char(1));
  }
  // Five floats are 20 bytes, which fits neither the 512 of a float map nor the 256 of a 16-bit
  // one.
  writeFloats(file("short.raw"), std::vector<float>(5, 1.0f));
  auto map = TypedImage<float>::create(Eigen::Vector3i(W, H, 1));
  ASSERT_TRUE(DetectorCalibration::loadFloat(*map, file("u16.raw")));
  EXPECT_EQ((*map)[3], 256.0f + 3.0f);
  Log::ScopedCapture capture;
  EXPECT_FALSE(DetectorCalibration::loadFloat(*map, file("short.raw")));
  EXPECT_TRUE(capture->containsText("Could not load calibration file " + file("short.raw") + " due to wrong size"));
}

// Gain levels are compared with the value after the offset is taken off. As both maps are
// constant, each pixel equals its map's level and every factor is 1, so the expected result is raw
// - 100, held at 0 from below: 2100 gives 2000 and 50 gives 0.
TEST_F(DetectorCalibrationTest, CorrectionFollowsTheBlendOfTheBracketingMaps) {
  writeFloats(file("offsetMean.raw"), constant(100));
  writeFloats(file("gainMean_00.raw"), constant(1000));
  writeFloats(file("gainMean_01.raw"), constant(3000));
  DetectorCalibration cal;
  Properties p = block(2);
  cal.configure(&p);
  ASSERT_TRUE(cal.isValid());
  struct Case {
    double raw;
    double expected;
  } const cases[] = {
      {100 + 500, 500},     // below map 0: map 0 alone, level / value = 1
      {100 + 1000, 1000},   // equal to map 0
      {100 + 2000, 2000},   // halfway: both factors are 1
      {100 + 5000, 5000},   // above the last map
      {50, 0},              // negative after the offset: stored as 0
      {65535, 65435},
  };
  for (Case const& c : cases) {
    // correctImage() overwrites the frame it is given, so each case needs a fresh one.
    auto f = frame(c.raw);
    ASSERT_TRUE(cal.correctImage(*f));
    EXPECT_EQ(f->at(3, 2), c.expected) << c.raw;
  }
  // One extra column is enough for a refusal: the frame must have the size of the maps.
  auto wrong = TypedImage<unsigned short>::create(Eigen::Vector3i(W + 1, H, 1));
  EXPECT_FALSE(cal.correctImage(*wrong));
  auto signedFrame = TypedImage<short>::create(Eigen::Vector3i(W, H, 1));
  Log::ScopedCapture capture;
  EXPECT_FALSE(cal.correctImage(*signedFrame));
  EXPECT_TRUE(capture->containsText("Data type of input image not supported."));
}

TEST_F(DetectorCalibrationTest, HistogramCheckOnDegenerateMaps) {
  auto map = TypedImage<float>::create(Eigen::Vector3i(W, H, 1));
  auto mask = TypedImage<unsigned char>::create(Eigen::Vector3i(W, H, 1));
  map->fill(-5.0f);  // no value above 0: nothing to bin
  DetectorCalibration::findDefectivePixels(*map, *mask);
  for (std::size_t i = 0; i < mask->elementCount(); ++i) ASSERT_EQ((*mask)[i], 0);
  // Of the 128 pixels, 43 get -100 and 85 get 50. Pixel 9 is one of the negative ones until the
  // next line makes it the outlier, so negative values and a far value are present together.
  for (std::size_t i = 0; i < map->elementCount(); ++i) (*map)[i] = (i % 3 == 0) ? -100.0f : 50.0f;
  (*map)[9] = 5000.0f;
  DetectorCalibration::findDefectivePixels(*map, *mask);
  EXPECT_EQ((*mask)[9], 1) << "the single far value";
  EXPECT_EQ((*mask)[1], 0);
}

// Runs the whole chain: generate a sequence on disk, read it back, calibrate from it and compare
// the resulting mask with the generator's own reference.
TEST_F(DetectorCalibrationTest, SyntheticSequenceIsCalibratedAndItsMaskCoversThePlantedDefects) {
  constexpr int w = 128, h = 96, frames = 80;
  DetectorCalibration generator;
  ASSERT_TRUE(generator.generateCalibrationSequence(dir, w, h, frames));
  auto reference = TypedImage<unsigned char>::create(Eigen::Vector3i(w, h, 1));
  ASSERT_TRUE(reference->load(file("mask_reference.raw")));
  int planted = 0;
  // The reference holds 1 at a defect and 0 elsewhere, so the sum is the number of defects, here
  // 96 + 1 + 5 + 11 = 113.
  for (std::size_t i = 0; i < reference->elementCount(); ++i) planted += (*reference)[i];
  EXPECT_EQ(planted, h + 1 + 5 + 11);
  // A second run into another folder writes the same files.
  std::string const again = file("again");
  // A new object and a folder not created beforehand: the output must not depend on earlier runs,
  // and the generator has to make its folders itself.
  ASSERT_TRUE(DetectorCalibration().generateCalibrationSequence(again, w, h, frames));
  for (char const* name : {"full_sequence/frame000.raw", "full_sequence/frame079.raw", "mask_reference.raw"})
    EXPECT_EQ(Filesystem::readBytes(file(name)), Filesystem::readBytes(Filesystem::joinPath(again, name))) << name;

  // The checks by index below, such as full[20], need the files listed in frame order. EXPECT is
  // used because ASSERT cannot return from a lambda that yields a value.
  auto read = [&](std::string const& folder) {
    std::vector<std::unique_ptr<MemImage>> out;
    for (std::string const& path : Filesystem::listFiles(Filesystem::joinPath(dir, folder))) {
      auto f = TypedImage<unsigned short>::create(Eigen::Vector3i(w, h, 1));
      EXPECT_TRUE(f->load(path));
      out.push_back(std::move(f));
    }
    return out;
  };
  auto dark = read("darkfield"), white = read("whitefield/01"), full = read("full_sequence");
  ASSERT_EQ(dark.size(), 40u);
  ASSERT_EQ(white.size(), 40u);
  ASSERT_EQ(full.size(), std::size_t(frames));
  // Only borrows the frames; dark, white and full own them and must stay alive until calibrate()
  // is done.
  auto pointers = [](auto const& v) {
    std::vector<MemImage const*> p;
    for (auto const& f : v) p.push_back(f.get());
    return p;
  };
  // The slow pixels copy the last dark frame at the switch-on.
  std::size_t const slow = std::size_t(w) * (67 * h / 672) + std::size_t(202 * w / 992);
  EXPECT_EQ(full[20]->elementAsDouble(slow), full[19]->elementAsDouble(slow));

  // The category is set to Info while calibrate() runs, as the messages looked for below report
  // progress, not failures.
  Log::setCategoryLevel("CT.Calibration.DetectorCalibration", Log::Info);
  Log::ScopedCapture capture;
  DetectorCalibration cal;
  cal.setDarkFieldSeries(pointers(dark));
  cal.addWhiteFieldSeries(pointers(white));
  cal.setTransitionSeries(pointers(full));
  ASSERT_TRUE(cal.calibrate());
  Log::setCategoryLevel("CT.Calibration.DetectorCalibration", Log::Warning);
  ASSERT_TRUE(cal.isValid());
  EXPECT_TRUE(capture->containsText("Reference profile after X-rays are turned on/off: "));
  EXPECT_TRUE(capture->containsText("as defective due to abnormal temporal behavior"));
  EXPECT_TRUE(capture->containsText("defective pixels (incl. pixels with abnormal temporal behavior)"));
  TypedImage<unsigned char> const& mask = *cal.mask();
  int missed = 0, extra = 0;
  for (std::size_t i = 0; i < mask.elementCount(); ++i) {
    // The two errors are weighed differently: no planted defect may be missed, while a few good
    // pixels of the 12288 may be marked.
    missed += (*reference)[i] && !mask[i];
    extra += !(*reference)[i] && mask[i];
  }
  EXPECT_EQ(missed, 0) << "planted defects left out of the mask";
  EXPECT_LT(extra, 20) << "good pixels marked";
  // Offset near 50 and gain near 3450 at good pixels; defective pixels get 0.
  EXPECT_NEAR((*cal.offsetMap())[0], 49.5, 1.0);
  EXPECT_NEAR((*cal.gainMaps()[0])[0], 3450, 2.0);
  // Scaled like the slow pixel: column 398 * 128 / 992 = 51 and row 22 * 96 / 672 = 3, so index 51
  // + 3 * 128 = 435.
  std::size_t const dead = std::size_t(398 * w / 992) + std::size_t(w) * std::size_t(22 * h / 672);
  EXPECT_EQ((*cal.offsetMap())[dead], 0.0f);
  EXPECT_EQ((*cal.gainMaps()[0])[dead], 0.0f);
}

}  // namespace
