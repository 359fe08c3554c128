// Conversion of 2-D image sets into cone-beam data: EOS pairs, the "geometry" property checked against the
// detector it describes, navigation pose files, pixel types, refusals and the configuration it keeps.
#include "io/ConvertToConeBeamData.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <fstream>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "plugin/CTAlgorithmFactory.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

template <typename T = float>
std::shared_ptr<SharedImage> frame(int w, int h, double spacing = 0.5) {
  auto mem = TypedImage<T>::create(Eigen::Vector3i(w, h, 1), 1);
  mem->setSpacing(Eigen::Vector3d(spacing, spacing, 1), true);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) mem->at(x, y) = static_cast<T>(20 + (x + 3 * y) % 200);
  return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
}

std::unique_ptr<SharedImageSet> xraySet(std::vector<std::shared_ptr<SharedImage>> const& frames) {
  auto set = std::make_unique<SharedImageSet>();
  for (auto const& f : frames) set->add(f);
  set->setModalityOverride(Data::XRAY);
  return set;
}

/// A preprocessing block that leaves integer frames as they are: no log conversion, no range measurement.
Properties keepValues() {
  Properties p;
  Properties* block = p.subProperties("ReconLoader", true);
  block->setParam("performLogConversion", false);
  block->setParam("normalize", false);
  return p;
}

std::unique_ptr<SharedImageSet> run(ConvertToConeBeamData& c, int expectedStatus = 0) {
  c.compute();
  EXPECT_EQ(c.status(), expectedStatus);
  OwningDataList out = c.takeOutput();
  return out.extractFirstImage();
}

/// The point of a flat detector at continuous pixel (u, v) (centres on integers), with the outer corner of
/// the first pixel at topLeft, unit axes ex (along a row) and ey (down the rows) and pitches px, py along them.
Eigen::Vector3d onDetector(Eigen::Vector3d const& topLeft, Eigen::Vector3d const& ex, Eigen::Vector3d const& ey,
                           double px, double py, double u, double v) {
  return topLeft + (u + 0.5) * px * ex + (v + 0.5) * py * ey;
}

class ConvertToConeBeamDataTest : public ::testing::Test {
protected:
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("convert"); }
  void TearDown() override { Filesystem::removeAll(dir); }
  std::string dir;
};

TEST_F(ConvertToConeBeamDataTest, EosPairsPutTheWiderImageFirst) {
  struct Case {
    int firstWidth, secondWidth;
    bool oneSet;
    int expectedFirstWidth;
  };
  for (Case const& c : {Case{100, 120, false, 120}, Case{120, 100, false, 120}, Case{90, 90, false, 90},
                        Case{80, 110, true, 110}}) {
    auto a = frame(c.firstWidth, 40, 0.25), b = frame(c.secondWidth, 60, 0.25);
    auto s1 = c.oneSet ? xraySet({a, b}) : xraySet({a});
    auto s2 = xraySet({b});
    std::vector<SharedImageSet*> inputs{s1.get()};
    if (!c.oneSet) inputs.push_back(s2.get());
    ConvertToConeBeamData convert(inputs);
    convert.p_loadAsEOS.setValue(true);
    auto out = run(convert);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2);
    EXPECT_EQ(out->get(0)->descriptor().width(), c.expectedFirstWidth);
    EXPECT_TRUE(out->get(0)->matrixToWorld().isIdentity(0));
    ConeBeamGeometry const& g = ConeBeamMetadata::get(*out)->geometry();
    // The height of the first input's image (two sets) or of the second image (one set).
    EXPECT_DOUBLE_EQ(g.detSizeY, (c.oneSet ? 60 : 40) * 0.25);
    EXPECT_DOUBLE_EQ(g.detSizeX, 448.056);
    EXPECT_EQ(g.angles, (std::vector<double>{0, -90}));
    EXPECT_EQ(ConeBeamMetadata::get(*out)->p_i0.value(), 0.0);
    EXPECT_NE(out->get(0)->mem(), a->mem()) << "the frames are copies";
  }
  auto s = xraySet({frame(10, 10), frame(10, 10), frame(10, 10)});
  ConvertToConeBeamData three(*s);
  three.p_loadAsEOS.setValue(true);
  Log::ScopedCapture log;
  EXPECT_FALSE(run(three, 1));
  EXPECT_TRUE(log->contains(Log::Error, "CT.ConvertToConeBeamData", "You must load exactly two EOS images"));
}

// Frames of inputs nobody reads again are handed over, not copied; otherwise, and for an input named twice
// (whose frames would share pixels), the output has pixels of its own with the same values.
TEST_F(ConvertToConeBeamDataTest, ExpendableInputsGiveTheirPixelsOver) {
  auto s = xraySet({frame(12, 8), frame(12, 8), frame(12, 8)});
  struct Case {
    bool expendable, twice;
    bool shared;
  };
  for (Case c : {Case{false, false, false}, Case{true, false, true}, Case{true, true, false}}) {
    std::vector<SharedImageSet*> inputs{s.get()};
    if (c.twice) inputs.push_back(s.get());
    ConvertToConeBeamData convert(inputs);
    convert.setInputsExpendable(c.expendable);
    auto out = run(convert);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), c.twice ? 6 : 3);
    for (int i = 0; i < out->size(); ++i) {
      EXPECT_EQ(out->mem(i) == s->mem(i % 3), c.shared) << "expendable " << c.expendable << ", frame " << i;
      EXPECT_EQ(out->mem(i)->valueAt(7, 5), s->mem(i % 3)->valueAt(7, 5));
    }
  }
}

// A projection stack stored as one 3-D image (as other tools write it) becomes one frame a slice. An input
// nobody reads again lends its slices in place: the frames point into the stack's buffer and keep it alive
// after the input is gone. Otherwise each frame is a copy of its slice. Values match either way, and a slice
// that would not start on the buffer's alignment (odd frame size) is copied.
TEST_F(ConvertToConeBeamDataTest, StackSlicesBecomeFramesWithoutASecondCopy) {
  struct Case {
    int w, h;
    bool expendable;
    bool inPlace;
  };
  for (Case c : {Case{16, 8, true, true}, Case{16, 8, false, false}, Case{5, 3, true, false}}) {
    int const n = 4;
    auto mem = TypedImage<float>::create(Eigen::Vector3i(c.w, c.h, n), 1);
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) mem->at(x, y, z) = static_cast<float>(1000 * z + 10 * y + x);
    auto const* stackBegin = reinterpret_cast<unsigned char const*>(mem->data());
    auto const* stackEnd = stackBegin + mem->byteSize();
    auto s = xraySet({std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)))});
    ConvertToConeBeamData convert(*s);
    convert.setInputsExpendable(c.expendable);
    auto out = run(convert);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), n);
    s.reset();  // the pipeline frees an input nobody reads again
    for (int z = 0; z < n; ++z) {
      auto const* p = static_cast<unsigned char const*>(out->mem(z)->data());
      EXPECT_EQ(p >= stackBegin && p < stackEnd, c.inPlace) << c.w << " x " << c.h << ", frame " << z;
      EXPECT_EQ(out->mem(z)->slices(), 1);
      EXPECT_EQ(out->mem(z)->valueAt(c.w - 1, c.h - 1), 1000 * z + 10 * (c.h - 1) + c.w - 1);
      EXPECT_EQ(out->mem(z)->valueAt(0, 0), 1000 * z);
    }
  }
}

TEST_F(ConvertToConeBeamDataTest, EightBitFramesBecomeSixteenBitUnlessOriginal) {
  auto s = xraySet({frame<std::uint8_t>(12, 8), frame<std::uint8_t>(12, 8)});
  for (bool original : {false, true}) {
    ConvertToConeBeamData convert(*s);
    Properties p = keepValues();
    p.setParam("original", original);
    p.subProperties("ReconLoader")->setParam("airVal", original ? 255.0 : 65535.0);
    convert.configure(&p);
    auto out = run(convert);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2);
    EXPECT_EQ(out->get(1)->descriptor().pixelType(), original ? PixelType::UByte : PixelType::UShort);
    EXPECT_EQ(out->mem(1)->valueAt(7, 5), s->mem(1)->valueAt(7, 5)) << "values are kept";
    EXPECT_TRUE(CT::Utils::isConeBeamData(*out));
    EXPECT_DOUBLE_EQ(ConeBeamMetadata::get(*out)->geometry().detSizeX, 12 * 0.5);
  }
}

// The corners are laid out as DICOM lays out a frame (u along a row, v up a column, the first row on top):
// P0 (-u, +v) is the first pixel's corner, P1 (-u, -v) the start of the last row, P2 (+u, +v) the end of the
// first row, P3 (+u, -v) the last pixel's corner. Rows and columns differ in count and pitch, so a detector
// taken transposed or turned would put the pixels elsewhere.
TEST_F(ConvertToConeBeamDataTest, GeometryPropertyBuildsTheCroppedDetector) {
  // Two frames of 96 x 64 pixels of 0.5 x 0.8 mm; the detector turns by 90 degrees between them.
  int const w = 96, h = 64;
  double const px = 0.5, py = 0.8;
  auto s = xraySet({frame<std::uint16_t>(w, h, px), frame<std::uint16_t>(w, h, px)});
  std::vector<Eigen::Vector3d> sources, topLefts, exs, eys;
  std::string text, firstFrame;
  for (int j = 0; j < 2; ++j) {
    Eigen::Matrix3d const R = Eigen::AngleAxisd(j * EIGEN_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Eigen::Vector3d const ex = R * Eigen::Vector3d(1, 0, 0), ey = R * Eigen::Vector3d(0, 0, -1);
    Eigen::Vector3d const centre = R * Eigen::Vector3d(3, 400, 5);
    Eigen::Vector3d const source = R * Eigen::Vector3d(-2, -700, 1);
    Eigen::Vector3d const tl = centre - 0.5 * w * px * ex - 0.5 * h * py * ey;
    Eigen::Vector3d const tr = tl + w * px * ex, bl = tl + h * py * ey, br = tr + h * py * ey;
    // P0 top left, P1 bottom left, P2 top right, P3 bottom right, then the source.
    for (Eigen::Vector3d const& p : {tl, bl, tr, br, source})
      for (int k = 0; k < 3; ++k) text += String::formatNumber(p[k]) + " ";
    if (j == 0) firstFrame = text;
    sources.push_back(source);
    topLefts.push_back(tl);
    exs.push_back(ex);
    eys.push_back(ey);
  }
  s->properties()->setParam("geometry", text);
  ConvertToConeBeamData convert(*s);
  Properties const config = keepValues();
  convert.configure(&config);
  auto out = run(convert);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2);
  int const cw = w - 32, ch = h - 32;
  EXPECT_EQ(out->get(0)->descriptor().width(), cw);
  EXPECT_EQ(out->get(0)->descriptor().height(), ch);
  EXPECT_EQ(out->mem(0)->valueAt(0, 0), s->mem(0)->valueAt(16, 16)) << "16 pixels off every side";
  EXPECT_EQ(out->mem(0)->valueAt(cw - 1, ch - 1), s->mem(0)->valueAt(w - 17, h - 17));

  ConeBeamGeometry const& g = ConeBeamMetadata::get(*out)->geometry();
  ASSERT_EQ(g.projectionMatrices.size(), 2u);
  Eigen::Matrix3d rx;  // the model-view carries a turn by +90 degrees about x
  rx << 1, 0, 0, 0, 0, -1, 0, 1, 0;
  for (int j = 0; j < 2; ++j) {
    auto const P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(
        g.projectionMatrices[j] * g.modelViewMatrices[j], cw, ch);
    // Original pixel (u, v) is cropped pixel (u - 16, v - 16), in both directions alike.
    for (Eigen::Vector2d const& uv : {Eigen::Vector2d(16, 16), Eigen::Vector2d(79, 16), Eigen::Vector2d(40, 47),
                                     Eigen::Vector2d(79, 47), Eigen::Vector2d(-0.5, 10)}) {
      Eigen::Vector3d const X = onDetector(topLefts[j], exs[j], eys[j], px, py, uv.x(), uv.y());
      Eigen::Vector3d const Y = rx.transpose() * X;
      EXPECT_LT((ProjectiveGeometry::project(P, Y) - (uv - Eigen::Vector2d(16, 16))).norm(), 1e-6)
          << "frame " << j << " pixel " << uv.transpose();
    }
    EXPECT_LT((rx * ProjectiveGeometry::cameraCenter(P) - sources[j]).norm(), 1e-6);
  }
  EXPECT_EQ(g.sourceDetDistance, 1110);
  EXPECT_EQ(g.reconSize, 200);
  EXPECT_EQ(ConeBeamMetadata::get(*out)->p_globalScaling.value(), 5.0);
  Properties c;
  convert.configuration(&c);
  ASSERT_NE(c.subProperties("ReconLoader"), nullptr);
  Eigen::Vector4i crop = Eigen::Vector4i::Zero();
  c.subProperties("ReconLoader")->param("loadCropping", crop);
  EXPECT_EQ(crop, Eigen::Vector4i::Zero().eval()) << "the border is cut once";
  EXPECT_EQ(c.subProperties("ReconLoader")->get<bool>("inPlace"), true);

  // Too few or too many numbers for the frames (15 a frame): refused, as another count would pair corners with
  // the wrong frames.
  for (auto const& [text, count] : {std::pair{firstFrame, 15}, std::pair{firstFrame + " " + firstFrame + " 1 2 3", 33}}) {
    s->properties()->setParam("geometry", text);
    ConvertToConeBeamData wrongCount(*s);
    Log::ScopedCapture log;
    EXPECT_FALSE(run(wrongCount, 1)) << count;
    EXPECT_TRUE(log->containsText("The \"geometry\" property holds " + std::to_string(count) + " numbers; 2 frames need 30."))
        << count;
  }
}

TEST_F(ConvertToConeBeamDataTest, PoseFilesBesideSingleImages) {
  EXPECT_EQ(ConvertToConeBeamData::poseFileName("shot_0007.dcm"), "shot_data_0007.dat");
  EXPECT_EQ(ConvertToConeBeamData::poseFileName("/a/b/scan_12.png"), "/a/b/scan_data_12.dat");
  EXPECT_EQ(ConvertToConeBeamData::poseFileName("a_b_c"), "a_b_data_c.dat");
  EXPECT_EQ(ConvertToConeBeamData::poseFileName("scan12.png"), "");

  std::string const identity = "1\t\t0\t\t0\t\t0\t\t0\t\t1\t\t0\t\t0\t\t0\t\t0\t\t1\t\t0\t\t0\t\t0\t\t0\t\t1";
  std::ofstream(dir + "/scan_data_12.dat") << "[General]\nCArmTrackerToCamTrafo=" << identity
                                           << "\nCArmTrackerToImageTrafo=" << identity
                                           << "\nPatientTrackerToCamTrafo=" << identity
                                           << "\nFocalPoint=0, 0, 1000\nSensorPixelSize=0.2\n";
  std::ofstream(dir + "/bad_data_1.dat") << "[General]\nFocalPoint=0, 0, 1000\n";
  std::ofstream(dir + "/scan12.dat") << "unused";

  auto withPose = xraySet({frame(40, 30)});
  withPose->properties()->setParam("filename", dir + "/scan_12.png");
  auto plain = xraySet({frame(40, 30)});
  plain->properties()->setParam("filename", dir + "/scan12.png");
  {
    ConvertToConeBeamData convert(std::vector<SharedImageSet*>{withPose.get(), plain.get()});
    auto out = run(convert);
    ASSERT_TRUE(out);
    ConeBeamGeometry const& g = ConeBeamMetadata::get(*out)->geometry();
    EXPECT_EQ(out->size(), 2);
    EXPECT_EQ(g.projectionMatrices.size(), 1u) << "one pose file, one frame of matrices";
    EXPECT_DOUBLE_EQ(g.detSizeX, 40 * 0.5) << "the last set's image sets the detector size";
  }
  {
    ConvertToConeBeamData convert(*withPose);
    convert.p_loadDatFiles.setValue(false);
    auto out = run(convert);
    ASSERT_TRUE(out);
    EXPECT_TRUE(ConeBeamMetadata::get(*out)->geometry().projectionMatrices.empty());
  }
  {
    auto bad = xraySet({frame(40, 30)});
    bad->properties()->setParam("filename", dir + "/bad_1.png");
    ConvertToConeBeamData convert(*bad);
    Log::ScopedCapture log;
    EXPECT_FALSE(run(convert, 1));
    EXPECT_TRUE(log->containsText("The pose file " + dir + "/bad_data_1.dat could not be loaded."));
  }
}

TEST_F(ConvertToConeBeamDataTest, OfferedForPlainSetsAndOriginalConeBeamSets) {
  auto plain = xraySet({frame(8, 8)});
  auto other = xraySet({frame(8, 8)});
  auto coneBeam = xraySet({frame(8, 8)});
  CT::Utils::makeConeBeamData(*coneBeam);
  EXPECT_TRUE(ConvertToConeBeamData::createCompatible(DataList{plain.get()}, nullptr));
  EXPECT_TRUE(ConvertToConeBeamData::createCompatible(DataList{plain.get(), coneBeam.get()}, nullptr));
  EXPECT_FALSE(ConvertToConeBeamData::createCompatible(DataList{coneBeam.get()}, nullptr));
  EXPECT_FALSE(ConvertToConeBeamData::createCompatible(DataList{}, nullptr));
  coneBeam->properties()->setParam("original", true);
  EXPECT_TRUE(ConvertToConeBeamData::createCompatible(DataList{coneBeam.get()}, nullptr));

  CTAlgorithmFactory factory;
  auto created = factory.instantiateAlgorithm("CT.ConvertToConeBeamData", DataList{plain.get(), other.get()});
  ASSERT_NE(dynamic_cast<ConvertToConeBeamData*>(created.get()), nullptr);
  created->compute();
  auto out = created->takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2) << "the frames follow the inputs";
}

TEST_F(ConvertToConeBeamDataTest, ConfigurationIsKeptWhole) {
  auto s = xraySet({frame<std::uint16_t>(8, 8)});
  Properties p = keepValues();
  p.setParam("loadDatFiles", false);
  p.setParam("globalScaling", 2.5);
  p.subProperties("ReconLoader")->setParam("loadFlipVertical", true);
  ConvertToConeBeamData convert(*s);
  convert.configure(&p);
  EXPECT_FALSE(convert.p_loadDatFiles.value());
  Properties written;
  convert.configuration(&written);
  EXPECT_EQ(written.get<double>("globalScaling"), 2.5);
  EXPECT_EQ(written.subProperties("ReconLoader")->get<bool>("loadFlipVertical"), true);
  ConvertToConeBeamData again(*s);
  again.configure(&written);
  Properties rewritten;
  again.configuration(&rewritten);
  EXPECT_EQ(rewritten, written);

  auto out = run(convert);
  ASSERT_TRUE(out);
  EXPECT_EQ(ConeBeamMetadata::get(*out)->p_globalScaling.value(), 2.5) << "the metadata reads the same tree";
  EXPECT_EQ(out->mem(0)->valueAt(5, 2), s->mem(0)->valueAt(5, 2));
  Properties after;
  convert.configuration(&after);
  Properties const* block = after.subProperties("ReconLoader");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->get<bool>("loadFlipVertical"), false);
  EXPECT_EQ(block->get<bool>("inPlace"), true);
  EXPECT_EQ(block->paramAttribute("inPlace", "read-only"), "true");
}

TEST_F(ConvertToConeBeamDataTest, PreprocessingRunsOnRawFramesOnly) {
  // Raw 16-bit frames get the preprocessing defaults (log conversion), and the block they were run with.
  auto raw = xraySet({frame<std::uint16_t>(16, 12), frame<std::uint16_t>(16, 12)});
  ConvertToConeBeamData convertRaw(*raw);
  auto out = run(convertRaw);
  ASSERT_TRUE(out);
  EXPECT_NE(out->mem(0)->valueAt(3, 4), raw->mem(0)->valueAt(3, 4));
  Properties c;
  convertRaw.configuration(&c);
  ASSERT_NE(c.subProperties("ReconLoader"), nullptr);
  EXPECT_EQ(c.subProperties("ReconLoader")->get<bool>("performLogConversion"), true);

  // Floating-point frames are processed projections: kept as they are, no block added.
  auto projections = xraySet({frame(16, 12), frame(16, 12)});
  ConvertToConeBeamData convertFloat(*projections);
  out = run(convertFloat);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mem(1)->valueAt(3, 4), projections->mem(1)->valueAt(3, 4));
  Properties f;
  convertFloat.configuration(&f);
  EXPECT_EQ(f.subProperties("ReconLoader"), nullptr);

  // A preprocessing step that fails ends the conversion without output.
  Properties bad = keepValues();
  bad.subProperties("ReconLoader")->setParam("flatFieldPath", dir + "/missing-flat.raw");
  bad.subProperties("ReconLoader")->setParam("darkFieldPath", dir + "/missing-dark.raw");
  ConvertToConeBeamData failing(*raw);
  failing.configure(&bad);
  Log::ScopedCapture log;
  EXPECT_FALSE(run(failing, 1));
  EXPECT_TRUE(log->contains(Log::Error, "CT.ConvertToConeBeamData", "Projection preprocessing of the converted frames failed"));
}

// The geometry a conversion carries over is held to the native file's reader's check: a set it could not read
// back is not made.
TEST_F(ConvertToConeBeamDataTest, GeometryTheNativeReaderRefusesIsNotConverted) {
  auto s = xraySet({frame(12, 8), frame(12, 8)});
  ConeBeamGeometry& g = CT::Utils::makeConeBeamData(*s).geometry();
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 1500;
  g.detSizeX = 6;
  g.detSizeY = 4;
  ConvertToConeBeamData convert(*s);
  Log::ScopedCapture log;
  EXPECT_FALSE(run(convert, 1));
  EXPECT_TRUE(log->contains(Log::Error, "CT.ConvertToConeBeamData",
                            "Geometry/sourcePatDistance 1500 is above sourceDetDistance 1000"));
}
}  // namespace
