// DICOM X-ray and cone-beam import through the registry: small XA, DX, enhanced XA and raw-data files written
// with DCMTK, checked for frame order, angles, distances, detector size, per-frame matrices and the pixel
// changes (crop, mirror, rotation, rescale) against closed-form expectations; errors for missing and
// contradictory geometry; fuzzed headers.
#include "io/dicom/DicomConeBeamIOD.h"

#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

#include "Core/Log.h"
#include "Dicom/DicomImport.h"
#include "Dicom/IOD_Registry.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "plugin/Registration.h"
#include "support/DicomFixture.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using Tessarin::test::DicomFixture;
using Tessarin::test::DicomTempDir;
using Tessarin::test::pixelValue;
using Tessarin::test::kDxUid;
using Tessarin::test::kEnhancedXaUid;
using Tessarin::test::kRawDataUid;
using Tessarin::test::kXaUid;

namespace {

void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { CT::Registration::registerDicomComponents(); });
}

struct Imported {
  Dicom::ImportResult result;
  SharedImageSet* set = nullptr;
  ConeBeamGeometry* g = nullptr;
  bool hasProblem(std::string const& text) const {
    for (auto const& s : result.series)
      for (auto const& p : s.problems)
        if (p.find(text) != std::string::npos) return true;
    return false;
  }
  std::size_t problemCount() const { return result.series.empty() ? 0 : result.series[0].problems.size(); }
};

Imported import(std::vector<std::string> const& paths) {
  registerOnce();
  Imported out;
  Log::ScopedCapture quiet;
  out.result = Dicom::DicomImport::load(paths);
  if (!out.result.series.empty() && out.result.series[0].set) {
    out.set = out.result.series[0].set.get();
    if (auto* meta = ConeBeamMetadata::get(*out.set)) out.g = &meta->geometry();
  }
  return out;
}

Imported importOne(DicomFixture& f, DicomTempDir const& dir, std::string const& name = "a.dcm") {
  EXPECT_TRUE(f.save(dir.file(name)));
  return import({dir.file(name)});
}

int pixel(SharedImageSet const& set, int frame, int x, int y) {
  return static_cast<int>(set.mem(frame)->elementAsDouble(static_cast<size_t>(y) * set.mem(frame)->width() + x));
}

}  // namespace

// --- registration ------------------------------------------------------------------------------------

TEST(DicomRegistration, ContainerAndLoaderByUid) {
  registerOnce();
  DicomFixture f(kXaUid, 4, 4);
  struct Case {
    std::string uid;
    bool container;
    int iod;  // 0 none, 1 single-frame, 2 multi-frame
  };
  std::vector<Case> const cases = {
      {"1.2.840.10008.5.1.4.1.1.12.1", true, 1},     {"1.2.840.10008.5.1.4.1.1.1.1", true, 1},
      {"1.2.840.10008.5.1.4.1.1.1.1.1", true, 1},    {"1.2.840.10008.5.1.4.1.1.1.3", true, 1},
      {"1.2.840.10008.5.1.4.1.1.1.3.1", true, 1},    {"1.2.840.10008.5.1.4.1.1.12.2", true, 1},
      {"1.2.840.10008.5.1.4.1.1.12.1.1", true, 2},   {"1.2.840.10008.5.1.4.1.1.2", false, 0},
      {"1.2.840.10008.5.1.4.1.1.12.1 ", false, 0},   {std::string("1.2.840.10008.5.1.4.1.1.12.1\0", 29), false, 0},
      {"1.2.840.10008.5.1.4.1.1.66", false, 1},  // no modality-and-(7037,100A) pair: no container
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.uid);
    std::unique_ptr<SharedImageSet> container;
    for (auto const& factory : Dicom::IOD_Registry::containerFactories())
      if ((container = factory(f.dataset(), c.uid))) break;
    EXPECT_EQ(container != nullptr, c.container);
    if (container) {
      EXPECT_TRUE(CT::Utils::isConeBeamData(*container));
    }
    std::unique_ptr<Dicom::IOD> iod;
    for (auto const& loader : Dicom::IOD_Registry::m_loaderFactories)
      if ((iod = loader(f.dataset(), c.uid))) break;
    int const kind = !iod ? 0 : dynamic_cast<DicomMultiFrameConeBeamIOD*>(iod.get()) ? 2
                              : dynamic_cast<DicomSingleFrameConeBeamIOD*>(iod.get()) ? 1 : -1;
    EXPECT_EQ(kind, c.iod);
  }
}

TEST(DicomRegistration, RawDataNeedsModalityAnywhereAndTheTopLevelMarker) {
  registerOnce();
  auto answers = [](DicomFixture& f) {
    for (auto const& factory : Dicom::IOD_Registry::containerFactories())
      if (factory(f.dataset(), kRawDataUid)) return true;
    return false;
  };
  DicomFixture empty(kRawDataUid, 2, 2);
  empty.set(DCM_Modality, "").setPrivate(0x7037, 0x100A, EVR_LO, "x");
  EXPECT_FALSE(answers(empty));

  DicomFixture nested(kRawDataUid, 2, 2);
  nested.remove(DCM_Modality).setPrivate(0x7037, 0x100A, EVR_LO, "x");
  nested.addItem(DcmTag(DCM_ReferencedSeriesSequence))->putAndInsertString(DCM_Modality, "CT");
  EXPECT_TRUE(answers(nested));

  DicomFixture noMarker(kRawDataUid, 2, 2);
  EXPECT_FALSE(answers(noMarker));
}

// --- frame order and angles ---------------------------------------------------------------------------

TEST(DicomConeBeamImport, ClassicFramesSortByPrimaryAngleUnlessAnyLacksOne) {
  struct Case {
    char const* uid;
    std::vector<char const*> angles;  // per file, in instance order; null: absent
    std::vector<int> expectedFiles;   // file index of each image
  };
  std::vector<Case> const cases = {
      {kDxUid, {"10", "-5", "10"}, {1, 0, 2}},
      {kDxUid, {"10", nullptr, "-5"}, {0, 1, 2}},
      {kDxUid, {"10", "400", "-5"}, {2, 0, 1}},  // 400 degrees sorts as given and is the position 40
      {kXaUid, {"10", "-5", "10"}, {0, 1, 2}},   // angiography keeps the base grouping
  };
  for (Case const& c : cases) {
    DicomTempDir dir;
    for (size_t i = 0; i < c.angles.size(); ++i) {
      DicomFixture f(c.uid, 4, 3, 1, static_cast<int>(100 * i));
      f.set(DCM_InstanceNumber, std::to_string(i + 1)).set(DCM_ImagerPixelSpacing, "0.5\\0.5");
      f.set(DCM_DistanceSourceToDetector, "1000").set(DCM_DistanceSourceToPatient, "600");
      if (c.angles[i]) f.set(DCM_PositionerPrimaryAngle, c.angles[i]);
      ASSERT_TRUE(f.save(dir.file("f" + std::to_string(i) + ".dcm")));
    }
    Imported r = import({dir.path()});
    ASSERT_TRUE(r.set) << (r.result.errors.empty() ? "" : r.result.errors[0]);
    ASSERT_EQ(r.set->size(), 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(pixel(*r.set, k, 0, 0), 100 * c.expectedFiles[k]) << k;
    ASSERT_TRUE(r.g);
    ASSERT_EQ(r.g->angles.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      char const* a = c.angles[c.expectedFiles[k]];
      double const expected = !a ? 0.0 : std::string(a) == "400" ? 40.0 : std::atof(a);
      EXPECT_DOUBLE_EQ(r.g->angles[k], expected) << k;
    }
  }
}

TEST(DicomConeBeamImport, AnglesFromIncrementsAndMakerProfiles) {
  struct Case {
    char const* maker;
    char const* angle;
    char const* increment;
    int frame;
    double expected;
  };
  // Ten frames of one object.
  std::vector<Case> const cases = {
      {"ACME", nullptr, "2.5", 4, 10.0},
      {"Siemens", nullptr, "2.5", 4, -10.0},
      {"SIEMENS Healthineers", nullptr, "2.5", 4, -10.0},  // maker names match in any case
      {"ACME", "30", "1\\2\\3", 4, 0.0},                    // a list of the wrong length writes nothing
      {"ACME", "30", nullptr, 4, 30.0},
      {"TOSHIBA_MEC", "30", "0\\0\\1.5\\0\\0\\0\\0\\0\\0\\0", 2, -31.5},
      {"toshiba_mec", "30", "0.5", 4, -32.0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.maker) + " " + (c.increment ? c.increment : "-"));
    DicomTempDir dir;
    DicomFixture f(kXaUid, 4, 3, 10);
    f.set(DCM_Manufacturer, c.maker).set(DCM_ImagerPixelSpacing, "0.5\\0.5");
    if (c.angle) f.set(DCM_PositionerPrimaryAngle, c.angle);
    if (c.increment) f.set(DCM_PositionerPrimaryAngleIncrement, c.increment);
    Imported r = importOne(f, dir);
    ASSERT_TRUE(r.g);
    ASSERT_EQ(r.set->size(), 10);
    ASSERT_EQ(r.g->angles.size(), 10u);
    EXPECT_DOUBLE_EQ(r.g->angles[c.frame], c.expected);
  }
}

TEST(DicomConeBeamImport, SiemensFramesAreMirroredAndGetTheFixedDetector) {
  DicomTempDir dir;
  DicomFixture f(kXaUid, 5, 3, 4);
  f.set(DCM_Manufacturer, "SIEMENS").set(DCM_PositionerPrimaryAngleIncrement, "1")
      .setPrivate(0x0021, 0x1071, EVR_DS, "3\\4");  // neither one value nor one per frame
  Imported r = importOne(f, dir);
  ASSERT_TRUE(r.set);
  for (int k = 0; k < 4; ++k)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(pixel(*r.set, k, x, 1), pixelValue(0, k, 4 - x, 1));
  EXPECT_DOUBLE_EQ(r.g->detSizeX, 381.92);
  EXPECT_DOUBLE_EQ(r.g->detSizeY, 297.6);
  EXPECT_DOUBLE_EQ(r.g->reconSize, 250);
  EXPECT_TRUE(r.hasProblem("Invalid number of rotation entries, using first entry (0021,1071)"));
  EXPECT_DOUBLE_EQ(r.g->angles[3], -3.0);

  // One rotation per frame: a change is reported, equal values are not.
  for (char const* rotations : {"3\\3\\3\\3", "3\\3\\5\\3"}) {
    DicomTempDir d;
    DicomFixture g(kXaUid, 5, 3, 4);
    g.set(DCM_Manufacturer, "Siemens").setPrivate(0x0021, 0x1071, EVR_DS, rotations);
    Imported q = importOne(g, d);
    ASSERT_TRUE(q.set);
    EXPECT_EQ(q.hasProblem("Detector rotation varies between frames, using first entry"),
              std::string(rotations) == "3\\3\\5\\3");
  }
}

TEST(DicomConeBeamImport, SecondaryAngleAndShear) {
  struct Case {
    char const* maker;
    char const* secondary;
    char const* increment;
    char const* sdd;
    double reconRotX, detShearX;
  };
  double const shear = 1000 * std::tan(2 * M_PI / 180);
  std::vector<Case> const cases = {
      {"ACME", "15", nullptr, "1000", 15, 0},
      {"ACME", "15", "2", "1000", 0, 0},     // an increment leaves the secondary angle unused
      {"Siemens", "15", "2", "1000", 0, shear},
      {"Siemens", "15", "2", nullptr, 0, 0},  // no distance, no shear
      {"TOSHIBA_MEC", "15", "2", "1000", 17, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.maker) + (c.increment ? " with increment" : ""));
    DicomTempDir dir;
    DicomFixture f(kXaUid, 4, 3, 2);
    f.set(DCM_Manufacturer, c.maker).set(DCM_PositionerSecondaryAngle, c.secondary)
        .set(DCM_ImagerPixelSpacing, "1\\1");
    if (c.increment) f.set(DCM_PositionerSecondaryAngleIncrement, c.increment);
    if (c.sdd) f.set(DCM_DistanceSourceToDetector, c.sdd);
    Imported r = importOne(f, dir);
    ASSERT_TRUE(r.g);
    EXPECT_DOUBLE_EQ(r.g->reconRotX, c.reconRotX);
    EXPECT_NEAR(r.g->detShearX, c.detShearX, 1e-9);
  }
}

// --- distances and detector size -----------------------------------------------------------------------

TEST(DicomConeBeamImport, DistancesAndDetectorSizeFromTheSpacingAttributes) {
  struct Case {
    char const* uid;
    std::vector<std::pair<DcmTagKey, char const*>> tags;
    double sizeX, sizeY;
    char const* problem;  // expected registered error, or null for none
  };
  // Frames of 100 x 80 pixels (width x height); DICOM pairs are row spacing \ column spacing.
  std::vector<Case> const cases = {
      {kXaUid, {{DCM_DetectorElementSpacing, "0.2\\0.3"}}, 30.0, 16.0, nullptr},
      {kDxUid, {{DCM_ImagerPixelSpacing, "0.2\\0.3"}}, 30.0, 16.0, nullptr},
      {kXaUid, {{DCM_FieldOfViewDimensions, "300"}}, 300.0, 300.0, nullptr},
      {kXaUid, {{DCM_FieldOfViewDimensions, "300\\200"}}, 300.0, 200.0, nullptr},
      {kXaUid, {{DCM_FieldOfViewDimensions, "1\\2\\3"}}, 0.0, 0.0, "Invalid FieldOfViewDimensions values. (0018,1149)"},
      // A spacing that is there but unusable is named with its value, not reported as missing.
      {kDxUid, {{DCM_ImagerPixelSpacing, "0\\0.3"}}, 0.0, 0.0,
       "ImagerPixelSpacing \"0\\0.3\" is not two positive pixel spacings (mm): the detector size is unknown. (0018,1164)"},
      {kDxUid, {{DCM_ImagerPixelSpacing, "nan\\nan"}}, 0.0, 0.0,
       "ImagerPixelSpacing \"nan\\nan\" is not two positive pixel spacings (mm)"},
      {kXaUid, {}, 0.0, 0.0, "No spacing information provided."},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.tags.empty() ? std::string("none") : c.tags[0].second);
    DicomTempDir dir;
    DicomFixture f(c.uid, 100, 80, 2);
    f.set(DCM_DistanceSourceToDetector, "1200").set(DCM_DistanceSourceToIsocenter, "750");
    for (auto const& [tag, value] : c.tags) f.set(tag, value);
    Imported r = importOne(f, dir);
    ASSERT_TRUE(r.g);
    EXPECT_DOUBLE_EQ(r.g->sourceDetDistance, 1200);
    EXPECT_DOUBLE_EQ(r.g->sourcePatDistance, 750);  // no source-patient distance: the isocentre one
    EXPECT_NEAR(r.g->detSizeX, c.sizeX, 1e-9);
    EXPECT_NEAR(r.g->detSizeY, c.sizeY, 1e-9);
    if (c.problem) {
      EXPECT_TRUE(r.hasProblem(c.problem));
    } else {
      EXPECT_EQ(r.problemCount(), 0u) << r.result.series[0].problems[0];
    }
  }
}

TEST(DicomConeBeamImport, DistancesThatDifferBetweenFilesAreReported) {
  DicomTempDir dir;
  char const* sdd[] = {"1000", "1000", "1100"};
  for (int i = 0; i < 3; ++i) {
    DicomFixture f(kDxUid, 4, 4, 1, 100 * i);
    f.set(DCM_InstanceNumber, std::to_string(i + 1)).set(DCM_PositionerPrimaryAngle, std::to_string(10 * i))
        .set(DCM_ImagerPixelSpacing, "1\\1").set(DCM_DistanceSourceToDetector, sdd[i])
        .set(DCM_DistanceSourceToPatient, "600");
    ASSERT_TRUE(f.save(dir.file("p" + std::to_string(i) + ".dcm")));
  }
  Imported r = import({dir.path()});
  ASSERT_TRUE(r.g);
  EXPECT_TRUE(r.hasProblem("Source-Detector distance varies between frames (0018,1110)"));
  EXPECT_FALSE(r.hasProblem("Source-Patient distance varies"));

  // Consistent files report nothing.
  DicomTempDir same;
  for (int i = 0; i < 3; ++i) {
    DicomFixture f(kDxUid, 4, 4, 1, 100 * i);
    f.set(DCM_InstanceNumber, std::to_string(i + 1)).set(DCM_PositionerPrimaryAngle, std::to_string(10 * i))
        .set(DCM_ImagerPixelSpacing, "1\\1").set(DCM_DistanceSourceToDetector, "1000")
        .set(DCM_DistanceSourceToPatient, "600");
    ASSERT_TRUE(f.save(same.file("p" + std::to_string(i) + ".dcm")));
  }
  Imported ok = import({same.path()});
  ASSERT_TRUE(ok.g);
  EXPECT_EQ(ok.problemCount(), 0u) << ok.result.series[0].problems[0];
  EXPECT_DOUBLE_EQ(ok.g->sourceDetDistance, 1000);
  EXPECT_DOUBLE_EQ(ok.g->sourcePatDistance, 600);
}

// --- EOS -------------------------------------------------------------------------------------------------

TEST(DicomConeBeamImport, EosViewFromImageTypeOrWidth) {
  struct Case {
    char const* imageType;
    int width;
    double angle;
    bool unrecognised;
  };
  std::vector<Case> const cases = {
      {"ORIGINAL\\PRIMARY\\BIPLANE B", 40, -90.0, false},
      {"ORIGINAL\\PRIMARY\\BIPLANE A", 40, 0.0, false},
      {"ORIGINAL\\PRIMARY", 1764, -90.0, true},
      {"ORIGINAL\\PRIMARY", 40, 0.0, true},
      {nullptr, 1764, -90.0, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.imageType ? c.imageType : "-");
    DicomTempDir dir;
    DicomFixture f(kDxUid, c.width, 2);
    f.set(DCM_Manufacturer, "EOS imaging").set(DCM_ImagerPixelSpacing, "0.25\\0.25");
    if (c.imageType) f.set(DCM_ImageType, c.imageType);
    Imported r = importOne(f, dir);
    ASSERT_TRUE(r.g);
    EXPECT_TRUE(r.g->useFanBeam);
    EXPECT_DOUBLE_EQ(r.g->sourceDetDistance, 1300);
    EXPECT_DOUBLE_EQ(r.g->sourcePatDistance, 952.5);
    EXPECT_NEAR(r.g->detSizeY, 2 * 0.25, 1e-12);
    ASSERT_EQ(r.g->angles.size(), 1u);
    EXPECT_DOUBLE_EQ(r.g->angles[0], c.angle);
    Eigen::Vector3d const offset = c.angle == 0.0 ? Eigen::Vector3d(0, -34.5, 0) : Eigen::Vector3d(-34.5, 0, 0);
    ASSERT_EQ(r.g->offsets.size(), 1u);
    EXPECT_TRUE(r.g->offsets[0].isApprox(offset));
    EXPECT_EQ(r.hasProblem("not recognized"), c.unrecognised);
  }
}

// --- C-arm private tags ------------------------------------------------------------------------------------

namespace {

/// Normalised device coordinates of a world point through frame i's stored matrices.
Eigen::Vector3d ndc(ConeBeamGeometry const& g, int i, Eigen::Vector3d const& p) {
  return ProjectiveGeometry::projectGl(g.projectionMatrices[i] * g.modelViewMatrices[i], p);
}

void addImageSpot(DicomFixture& f, std::string const& spot, std::string const& pose) {
  DcmItem* item = f.addItem(DcmTag(0x0029, 0x10FF, DcmVR(EVR_SQ)));
  item->putAndInsertString(DcmTag(0x0029, 0x1002, DcmVR(EVR_DS)), spot.c_str());
  item->putAndInsertString(DcmTag(0x0029, 0x1004, DcmVR(EVR_DS)), pose.c_str());
}

}  // namespace

TEST(DicomZiehm, ImageSpotItemsGiveOneProjectionPerFrameOfTheCroppedDetector) {
  DicomTempDir dir;
  // 96 x 64 pixels of 2.5 mm: a 240 x 160 mm detector; the 16-pixel border leaves 64 x 32 pixels.
  DicomFixture f(kXaUid, 96, 64, 2);
  f.set(DCM_Manufacturer, "Ziehm Imaging").set(DCM_DetectorElementSpacing, "2.5\\2.5");
  addImageSpot(f, "0\\0\\-500", "1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1");
  addImageSpot(f, "10\\0\\-500", "1\\0\\0\\10\\0\\1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1");
  Imported r = importOne(f, dir);
  ASSERT_TRUE(r.g);
  ASSERT_EQ(r.g->projectionMatrices.size(), 2u);
  ASSERT_EQ(r.g->modelViewMatrices.size(), 2u);
  double const hx = 120.0 * (1 - 32.0 / 96), hy = 80.0 * (1 - 32.0 / 64);  // cropped half sizes
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    double const shift = 10.0 * i;
    // The cropped detector's corners are the image corners, whatever the aspect ratio; the frame is mirrored
    // left-right, and so is its camera: the corner at -u lands on the right edge.
    for (double sx : {-1.0, 1.0})
      for (double sy : {-1.0, 1.0}) {
        Eigen::Vector3d const p = ndc(*r.g, i, Eigen::Vector3d(shift + sx * hx, sy * hy, 0));
        EXPECT_NEAR(p.x(), -sx, 1e-9) << sx << ", " << sy;
        EXPECT_NEAR(p.y(), sy, 1e-9) << sx << ", " << sy;
      }
    // Rays through the source: a point half-way between source and detector centre lands at the centre.
    Eigen::Vector3d const c = ndc(*r.g, i, Eigen::Vector3d(shift, 0, -250));
    EXPECT_NEAR(c.x(), 0.0, 1e-9);
    EXPECT_NEAR(c.y(), 0.0, 1e-9);
  }
  EXPECT_DOUBLE_EQ(r.g->reconRotX, -90);
  EXPECT_DOUBLE_EQ(r.g->reconRotY, -90);
  // Frames lose 16 pixels on each side and are mirrored left-right.
  ASSERT_EQ(r.set->get(1)->descriptor().width(), 64);
  ASSERT_EQ(r.set->get(1)->descriptor().height(), 32);
  for (int x : {0, 5, 63}) EXPECT_EQ(pixel(*r.set, 1, x, 3), pixelValue(0, 1, 16 + 63 - x, 16 + 3));
  // The last frame leaves the detector size of the cropped detector, then the element spacing decides:
  // 2.5 mm x the cropped frame.
  EXPECT_NEAR(r.g->detSizeX, 2.5 * 64, 1e-9);
  EXPECT_NEAR(r.g->detSizeY, 2.5 * 32, 1e-9);
}

TEST(DicomZiehm, InvalidPoseFallsBackToAFixedDetector) {
  DicomTempDir dir;
  DicomFixture f(kXaUid, 64, 64);
  f.set(DCM_Manufacturer, "Ziehm").set(DCM_DetectorElementSpacing, "1\\1");
  addImageSpot(f, "0\\0\\-500", "1\\0\\0");  // not 16 values
  Imported r = importOne(f, dir);
  ASSERT_TRUE(r.g);
  ASSERT_EQ(r.g->projectionMatrices.size(), 1u);
  // Fallback: detector at z = 100, source at z = -100; the centre ray is the z axis.
  Eigen::Vector3d const c = ndc(*r.g, 0, Eigen::Vector3d(0, 0, 0));
  EXPECT_NEAR(c.x(), 0.0, 1e-9);
  // 32 of 64 mm after the crop; the +u, +v corner ends the first row, which the mirror puts on the left.
  Eigen::Vector3d const corner = ndc(*r.g, 0, Eigen::Vector3d(16, 16, 100));
  EXPECT_NEAR(corner.x(), -1.0, 1e-9);
  EXPECT_NEAR(corner.y(), 1.0, 1e-9);
}

TEST(DicomZiehm, CornerListUsesTheDeviceConstantsAndCropChoiceStaysWithItsImport) {
  auto cornerFile = [](DicomTempDir const& dir, std::string const& name) {
    DicomFixture f(kXaUid, 64, 48, 3);
    f.set(DCM_Manufacturer, "ZIEHM").set(DCM_DistanceSourceToDetector, "999");
    // P0 (-u, +v), P1 (-u, -v), P2 (+u, +v), P3 (+u, -v) of a detector of 64 x 48 pixels of 1 x 1.5 mm.
    f.setPrivate(0x0029, 0x1000, EVR_DS, "-32\\36\\0\\-32\\-36\\0\\32\\36\\0\\32\\-36\\0");
    f.setPrivate(0x0029, 0x1001, EVR_DS, "0\\0\\-1000");
    EXPECT_TRUE(f.save(dir.file(name)));
    return dir.file(name);
  };
  struct Restore {
    ~Restore() { XrayPositioning::setFlipAndCropZiehmData(true); }
  } restore;
  XrayPositioning::setFlipAndCropZiehmData(false);
  DicomTempDir dir;
  Imported r = import({cornerFile(dir, "c.dcm")});
  ASSERT_TRUE(r.g);
  ASSERT_EQ(r.g->projectionMatrices.size(), 3u);
  EXPECT_TRUE(r.g->projectionMatrices[0].isApprox(r.g->projectionMatrices[2]));
  EXPECT_EQ(r.set->get(0)->descriptor().width(), 64);  // not cropped
  EXPECT_EQ(pixel(*r.set, 0, 0, 0), pixelValue(0, 0, 0, 0));
  // The frame is whole, and so is its camera: P0 is the first pixel's corner (top left: ndc -1, +1), P2 ends
  // the first row, P1 starts the last one: u runs along the rows, v up the columns.
  double const a = 32, b = 36;
  struct Corner {
    Eigen::Vector3d world;
    Eigen::Vector2d expected;
  };
  for (Corner const& c : {Corner{{-a, b, 0}, {-1, 1}}, Corner{{a, b, 0}, {1, 1}}, Corner{{-a, -b, 0}, {-1, -1}},
                          Corner{{a, -b, 0}, {1, -1}}}) {
    Eigen::Vector3d const p = ndc(*r.g, 0, c.world);
    EXPECT_NEAR(p.x(), c.expected.x(), 1e-9) << c.world.transpose();
    EXPECT_NEAR(p.y(), c.expected.y(), 1e-9) << c.world.transpose();
  }
  EXPECT_DOUBLE_EQ(r.g->sourceDetDistance, 1110);
  EXPECT_DOUBLE_EQ(r.g->sourcePatDistance, 725.95);
  EXPECT_DOUBLE_EQ(r.g->angleRange, 130.1549);
  EXPECT_DOUBLE_EQ(r.g->reconSize, 200);
  auto const* meta = ConeBeamMetadata::get(*r.set);
  EXPECT_DOUBLE_EQ(meta->p_i0.value(), 0.0153353);
  EXPECT_DOUBLE_EQ(meta->p_globalScaling.value(), 5.0);

  // Image-spot data crop in their own import ...
  DicomTempDir spotDir;
  DicomFixture s(kXaUid, 64, 64);
  s.set(DCM_Manufacturer, "Ziehm").set(DCM_DetectorElementSpacing, "1\\1");
  addImageSpot(s, "0\\0\\-500", "1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1");
  Imported spots = importOne(s, spotDir);
  ASSERT_TRUE(spots.set);
  EXPECT_EQ(spots.set->get(0)->descriptor().width(), 32);
  // ... and leave the next import alone.
  DicomTempDir again;
  Imported next = import({cornerFile(again, "c.dcm")});
  ASSERT_TRUE(next.set);
  EXPECT_EQ(next.set->get(0)->descriptor().width(), 64);
}

TEST(DicomZiehm, RfdAttributes) {
  DicomTempDir dir;
  DicomFixture f(kXaUid, 8, 8);
  f.set(DCM_Manufacturer, "Ziehm").set(DCM_FieldOfViewDimensions, "195.2");
  f.setPrivate(0x0019, 0x1014, EVR_DS, "0.2\\0.2");
  f.setTextOW(0x0019, 0x100C, "24").setTextOW(0x0019, 0x100D, "1000");
  f.setTextOW(0x0019, 0x100E, "24").setTextOW(0x0019, 0x100F, "1000");
  f.setTextOW(0x0019, 0x1011, "1.5").setTextOW(0x0019, 0x110C, "12").setTextOW(0x0019, 0x110D, "30");
  f.setTextOW(0x0019, 0x110E, "4").setTextOW(0x0019, 0x110F, "-7");
  Imported r = importOne(f, dir);
  ASSERT_TRUE(r.g);
  EXPECT_NEAR(r.g->detSizeX, 195.2, 1e-9);
  EXPECT_NEAR(r.g->detSizeY, 195.2, 1e-9);
  EXPECT_DOUBLE_EQ(r.g->sourcePatDistance, 590);
  EXPECT_DOUBLE_EQ(r.g->detOffsetX, 1.5);
  EXPECT_DOUBLE_EQ(r.g->reconRotX, 12);
  EXPECT_DOUBLE_EQ(r.g->angleStart, -30);
  EXPECT_DOUBLE_EQ(r.g->reconOffsetX, -4);
  EXPECT_DOUBLE_EQ(r.g->reconOffsetY, -7);
  EXPECT_TRUE(r.g->projectionMatrices.empty());
}

// --- helical CT projection data ----------------------------------------------------------------------------

namespace {

DicomFixture helicalFixture(char const* shape, bool withSpacing = true) {
  DicomFixture f(kRawDataUid, 64, 736, 1, 1000);
  f.set(DCM_Manufacturer, "TOSHIBA_MEC").set(DCM_SpiralPitchFactor, "1.0");
  f.setPrivate(0x7037, 0x100A, EVR_LO, "x");
  if (withSpacing) {
    f.setFloats(0x7029, 0x1002, {1.2858f});
    f.setFloats(0x7029, 0x1006, {1.0947f});
  }
  f.setFloats(0x7031, 0x1031, {1085.6f});
  f.setFloats(0x7031, 0x1003, {595.0f});
  f.setFloats(0x7031, 0x1001, {static_cast<float>(M_PI / 2)});
  f.setFloats(0x7031, 0x1002, {12.0f});
  f.setFloats(0x7031, 0x1033, {368.625f, 32.5f});
  if (shape) f.setBytes(0x7029, 0x100B, shape, std::strlen(shape));
  f.set(DCM_RescaleSlope, "2").set(DCM_RescaleIntercept, "-1024");
  return f;
}

}  // namespace

TEST(DicomHelical, FrustumFrameTransformAndDetectorShape) {
  struct Case {
    char const* shape;
    bool cylindrical;
  };
  for (Case c : {Case{"FLAT", false}, Case{"CYLINDRICAL \n", true}, Case{"cylindrical", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.shape ? c.shape : "-");
    DicomTempDir dir;
    DicomFixture f = helicalFixture(c.shape);
    Imported r = importOne(f, dir);
    ASSERT_TRUE(r.g);
    ASSERT_EQ(r.set->size(), 1);
    // The frame is turned by a quarter: 736 wide, 64 high; stored 1000 + ... reads as 2 s - 1024.
    ImageDescriptor const& d = r.set->get(0)->descriptor();
    ASSERT_EQ(d.width(), 736);
    ASSERT_EQ(d.height(), 64);
    EXPECT_DOUBLE_EQ(1000 / d.scale() - d.shift(), 976.0);
    // Closed form: W = a_t w, H = a_a h, u = a_t (c_col - w/2), v = a_a (c_row - h/2).
    double const W = 1.2858 * 736, H = 1.0947 * 64, u = 1.2858 * (368.625 - 368), v = 1.0947 * (32.5 - 32);
    double const ue = c.cylindrical ? 0.0 : u;
    double const l = (-W / 2 + ue) / 2, rr = (W / 2 + ue) / 2, t = (v - H / 2) / 2, b = (v + H / 2) / 2;
    double const N = 1085.6 / 2, F = 1085.6;
    Eigen::Matrix4d const& P = r.g->projectionMatrices[0];
    EXPECT_NEAR(P(0, 0), 2 * N / (rr - l), 1e-4);
    EXPECT_NEAR(P(0, 2), (rr + l) / (rr - l), 1e-6);
    EXPECT_NEAR(P(1, 1), 2 * N / (t - b), 1e-4);
    EXPECT_NEAR(P(1, 2), (t + b) / (t - b), 1e-6);
    EXPECT_NEAR(P(2, 2), -(F + N) / (F - N), 1e-6);
    EXPECT_NEAR(P(2, 3), -2 * F * N / (F - N), 1e-3);
    EXPECT_NEAR(r.g->detSizeX, W, 1e-3);
    EXPECT_NEAR(r.g->detSizeY, H, 1e-3);
    EXPECT_NEAR(r.g->sourceDetDistance, 1085.6, 1e-3);
    EXPECT_NEAR(r.g->sourcePatDistance, 595.0, 1e-3);
    EXPECT_TRUE(r.g->useMatrices);
    Eigen::Vector4d const moved = r.g->frameIsoMatrices[0] * Eigen::Vector4d(1, 0, 0, 1);
    EXPECT_TRUE(moved.isApprox(Eigen::Vector4d(0, 1, 12, 1), 1e-6)) << moved.transpose();
    EXPECT_NEAR(r.g->modelViewMatrices[0](2, 3), -595.0, 1e-3);
    auto const* props = DetectorPropertiesDataComponent::get(*r.set);
    EXPECT_EQ(props != nullptr && props->curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL,
              c.cylindrical);
    if (c.cylindrical) {
      ASSERT_EQ(props->curvedOffsets.value().size(), 1u);
      EXPECT_NEAR(props->curvedOffsets.value()[0].x(), u, 1e-4);
    }
  }
}

TEST(DicomHelical, MissingSpacingIsAnErrorAndStoresNoMatrix) {
  DicomTempDir dir;
  DicomFixture f = helicalFixture("FLAT", false);
  Imported r = importOne(f, dir);
  ASSERT_TRUE(r.g);
  EXPECT_TRUE(r.hasProblem("Missing axial spacing"));
  for (auto const& m : r.g->projectionMatrices) EXPECT_TRUE(m.allFinite());
  EXPECT_TRUE(r.g->projectionMatrices.empty());
}

// --- enhanced XA ----------------------------------------------------------------------------------------------

TEST(DicomEnhancedXa, PerFrameAnglesAndFrameZeroDistances) {
  DicomTempDir dir;
  DicomFixture f(kEnhancedXaUid, 10, 8, 3);
  f.set(DCM_DistanceSourceToDetector, "1150").set(DCM_DistanceSourceToIsocenter, "750")
      .set(DCM_ImagerPixelSpacing, "0.2\\0.3");
  for (char const* a : {"-20", "15"})
    f.addItem(DcmTag(DCM_PerFrameFunctionalGroupsSequence))->putAndInsertString(DCM_PositionerPrimaryAngle, a);
  Imported r = importOne(f, dir);
  ASSERT_TRUE(r.g);
  ASSERT_EQ(r.set->size(), 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(pixel(*r.set, k, 1, 1), pixelValue(0, k, 1, 1));  // object order
  ASSERT_EQ(r.g->angles.size(), 3u);
  EXPECT_DOUBLE_EQ(r.g->angles[0], -20);
  EXPECT_DOUBLE_EQ(r.g->angles[1], 15);
  EXPECT_DOUBLE_EQ(r.g->angles[2], 0);
  EXPECT_TRUE(r.hasProblem("per-frame sequence is missing or does not have enough elements (5200,9230)"));
  EXPECT_DOUBLE_EQ(r.g->sourceDetDistance, 1150);
  EXPECT_DOUBLE_EQ(r.g->sourcePatDistance, 750);
  EXPECT_NEAR(r.g->detSizeX, 0.3 * 10, 1e-12);
  EXPECT_NEAR(r.g->detSizeY, 0.2 * 8, 1e-12);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(r.set->getMatrix(k).isIdentity());
}

// --- broken input ----------------------------------------------------------------------------------------------

// Geometry attributes that do not parse or contradict each other are problems of the import that name the file
// and the tag (the command line refuses such an input); a primary angle beyond one turn is wrapped instead, up to
// 1e6 degrees.
TEST(DicomConeBeamImport, GeometryThatDoesNotParseOrContradictsItselfIsAProblemNamingFileAndTag) {
  struct Case {
    char const* name;
    std::vector<std::pair<DcmTagKey, char const*>> tags;
    char const* problem;  // with the tag; null: no problem
    double angle;         // expected angle of frame 2 when there is no problem
  };
  std::vector<Case> const cases = {
      {"primary angle nan", {{DCM_PositionerPrimaryAngle, "nan"}}, "PositionerPrimaryAngle \"nan\" is not a finite number (0018,1510)", 0},
      {"primary angle text", {{DCM_PositionerPrimaryAngle, "left"}}, "(0018,1510)", 0},
      {"two primary angles for four frames", {{DCM_PositionerPrimaryAngle, "10\\20"}}, "holds several values where one angle is expected (0018,1510)", 0},
      {"two increments for four frames", {{DCM_PositionerPrimaryAngleIncrement, "1\\2"}}, "holds 2 values for 4 frames (one, or one per frame) (0018,1520)", 0},
      {"increment inf", {{DCM_PositionerPrimaryAngleIncrement, "inf"}}, "(0018,1520)", 0},
      {"negative source-detector distance", {{DCM_DistanceSourceToDetector, "-1000"}}, "DistanceSourceToDetector \"-1000\" is not a positive distance (0018,1110)", 0},
      {"zero source-detector distance", {{DCM_DistanceSourceToDetector, "0"}}, "is not a positive distance (0018,1110)", 0},
      {"source-detector distance nan", {{DCM_DistanceSourceToDetector, "NaN"}}, "is not a finite number (0018,1110)", 0},
      {"source-detector distance inf", {{DCM_DistanceSourceToDetector, "Inf"}}, "is not a finite number (0018,1110)", 0},
      {"patient beyond the detector", {{DCM_DistanceSourceToPatient, "1200"}}, "DistanceSourceToPatient \"1200\" does not lie short of the detector (DistanceSourceToDetector 1000) (0018,1111)", 0},
      {"isocentre at the detector", {{DCM_DistanceSourceToIsocenter, "1000"}}, "(0018,9402)", 0},
      {"source-detector distance missing", {{DCM_DistanceSourceToDetector, nullptr}},
       "DistanceSourceToDetector is missing; the scan geometry needs it (0018,1110)", 0},
      {"source-patient distance missing", {{DCM_DistanceSourceToPatient, nullptr}},
       "DistanceSourceToPatient (or DistanceSourceToIsocenter) is missing; the scan geometry needs it (0018,1111)", 0},
      {"secondary angle beyond a turn", {{DCM_PositionerSecondaryAngle, "400"}}, "(0018,1511)", 0},
      {"number of frames -4", {{DCM_NumberOfFrames, "-4"}}, "Number of Frames \"-4\" is not a positive count (0028,0008)", 0},
      {"number of frames 0", {{DCM_NumberOfFrames, "0"}}, "(0028,0008)", 0},
      {"primary angle in range", {{DCM_PositionerPrimaryAngle, "-350"}}, nullptr, -350},
      {"primary angle beyond a turn", {{DCM_PositionerPrimaryAngle, "400"}}, nullptr, 40},
      {"primary angle two turns back", {{DCM_PositionerPrimaryAngle, "-750.5"}}, nullptr, -30.5},
      // Beyond 1e6 degrees a value has lost the precision of a position: refused, not wrapped.
      {"primary angle 1e300", {{DCM_PositionerPrimaryAngle, "1e300"}}, "PositionerPrimaryAngle \"1e300\" lies beyond 1e6 degrees (0018,1510)", 0},
      {"primary angle -2e6", {{DCM_PositionerPrimaryAngle, "-2e6"}}, "lies beyond 1e6 degrees (0018,1510)", 0},
      {"primary angle at the bound", {{DCM_PositionerPrimaryAngle, "1e6"}}, nullptr, 280},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    DicomTempDir dir;
    DicomFixture f(kXaUid, 4, 3, 4);
    f.set(DCM_ImagerPixelSpacing, "0.5\\0.5").set(DCM_DistanceSourceToDetector, "1000")
        .set(DCM_DistanceSourceToPatient, "600");
    for (auto const& [tag, value] : c.tags) {
      if (tag == DCM_DistanceSourceToIsocenter) f.remove(DCM_DistanceSourceToPatient);
      if (value) f.set(tag, value);
      else f.remove(tag);
    }
    std::string const file = dir.file("a.dcm");
    Imported r = importOne(f, dir);
    std::vector<std::string> all = r.result.errors;
    for (auto const& series : r.result.series) all.insert(all.end(), series.problems.begin(), series.problems.end());
    if (!c.problem) {
      EXPECT_TRUE(all.empty()) << all[0];
      ASSERT_TRUE(r.g);
      ASSERT_EQ(r.g->angles.size(), 4u);
      EXPECT_DOUBLE_EQ(r.g->angles[2], c.angle);
      continue;
    }
    bool named = false;
    for (auto const& text : all) named = named || (text.rfind(file + ": ", 0) == 0 && text.find(c.problem) != std::string::npos);
    EXPECT_TRUE(named) << (all.empty() ? std::string("no problem at all") : all[0]);
  }
}

// A digital X-ray (or intra-oral) series without its source's distances is a set of radiographs: it opens as
// its frames, in order, without a scan geometry and without a problem, and a warning names what is missing. An
// angiographic series without them stays a problem (the table above), and so does a distance that is there but
// unusable.
TEST(DicomConeBeamImport, ADigitalXraySeriesWithoutDistancesOpensAsFrames) {
  struct Case {
    char const* name;
    char const* uid;
    char const* sdd;  // null: absent
    char const* spd;
    char const* warning;  // null: a projection set
  };
  std::vector<Case> const cases = {
      {"DX without both", kDxUid, nullptr, nullptr,
       "DistanceSourceToDetector (0018,1110) and DistanceSourceToPatient (0018,1111) (or DistanceSourceToIsocenter) "
       "are missing: the digital X-ray series is opened as 3 frames without a scan geometry"},
      {"DX without the source-detector distance", kDxUid, nullptr, "600",
       "DistanceSourceToDetector (0018,1110) is missing: the digital X-ray series is opened as 3 frames"},
      {"DX without the source-patient distance", kDxUid, "1000", nullptr,
       "DistanceSourceToPatient (0018,1111) (or DistanceSourceToIsocenter) is missing"},
      {"intra-oral without both", "1.2.840.10008.5.1.4.1.1.1.3", nullptr, nullptr, "are missing"},
      {"DX with both", kDxUid, "1000", "600", nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    DicomTempDir dir;
    for (int i = 0; i < 3; ++i) {
      DicomFixture f(c.uid, 4, 3, 1, 100 * i);
      f.set(DCM_InstanceNumber, std::to_string(i + 1)).set(DCM_ImagerPixelSpacing, "0.5\\0.5");
      if (c.sdd) f.set(DCM_DistanceSourceToDetector, c.sdd);
      if (c.spd) f.set(DCM_DistanceSourceToPatient, c.spd);
      ASSERT_TRUE(f.save(dir.file("f" + std::to_string(i) + ".dcm")));
    }
    registerOnce();
    Log::ScopedCapture log;
    Dicom::ImportResult const result = Dicom::DicomImport::load({dir.path()});
    ASSERT_TRUE(result.errors.empty()) << result.errors[0];
    ASSERT_EQ(result.series.size(), 1u);
    SharedImageSet const& set = *result.series[0].set;
    EXPECT_TRUE(result.series[0].problems.empty()) << result.series[0].problems[0];
    ASSERT_EQ(set.size(), 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(pixel(set, k, 1, 2), pixelValue(100 * k, 0, 1, 2)) << k;
    EXPECT_EQ(ConeBeamMetadata::get(set) == nullptr, c.warning != nullptr);
    EXPECT_EQ(CT::Utils::isConeBeamData(set), c.warning == nullptr);
    if (c.warning) {
      EXPECT_TRUE(log->contains(Log::Warning, "CT.DicomConeBeamIOD", c.warning));
    } else {
      EXPECT_FALSE(log->containsText("without a scan geometry"));
    }
  }
}

TEST(DicomConeBeamImport, ShortPixelDataAndMissingSopClassAreErrors) {
  DicomTempDir dir;
  DicomFixture shortData(kXaUid, 8, 8, 4);
  shortData.set(DCM_NumberOfFrames, "400");
  Imported r = importOne(shortData, dir, "short.dcm");
  EXPECT_FALSE(r.set);
  ASSERT_FALSE(r.result.errors.empty());
  EXPECT_NE(r.result.errors[0].find("Pixel data holds"), std::string::npos) << r.result.errors[0];

  DicomFixture noClass(kXaUid, 4, 4);
  noClass.remove(DCM_SOPClassUID);
  ASSERT_TRUE(noClass.file.saveFile(dir.file("noclass.dcm").c_str(), EXS_LittleEndianExplicit, EET_UndefinedLength,
                                    EGL_recalcGL, EPD_noChange, 0, 0, EWM_dataset).good());
  Imported n = import({dir.file("noclass.dcm")});
  EXPECT_FALSE(n.set);
  EXPECT_FALSE(n.result.errors.empty());
}

TEST(DicomConeBeamImport, FuzzedHeadersNeverCrash) {
  DicomTempDir dir;
  DicomFixture f(kXaUid, 6, 5, 3);
  f.set(DCM_Manufacturer, "Ziehm").set(DCM_PositionerPrimaryAngleIncrement, "1\\2\\3")
      .set(DCM_DetectorElementSpacing, "1\\1").set(DCM_DistanceSourceToDetector, "1000");
  addImageSpot(f, "0\\0\\-500", "1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1\\0\\0\\0\\0\\1");
  std::string const clean = dir.file("clean.dcm");
  ASSERT_TRUE(f.save(clean, EXS_LittleEndianImplicit));
  std::vector<char> bytes;
  {
    std::ifstream in(clean, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 200u);
  OFLog::getLogger("dcmtk").setLogLevel(OFLogger::FATAL_LOG_LEVEL);  // the mutations are meant to be bad
  std::mt19937 rng(12345);
  std::size_t const header = bytes.size() - 2 * 6 * 5 * 3;  // everything before the pixel values
  for (int round = 0; round < 150; ++round) {
    std::vector<char> mutated = bytes;
    int const flips = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < flips; ++k) mutated[132 + rng() % (header - 132)] = static_cast<char>(rng());
    if (round % 10 == 9) mutated.resize(132 + rng() % (mutated.size() - 132));
    std::string const path = dir.file("fuzz.dcm");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(mutated.data(), static_cast<std::streamsize>(mutated.size()));
    }
    Imported r = import({path});
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // Whatever the damage: a refusal the user is told about, or a whole set with its geometry.
    EXPECT_TRUE(r.set || !r.result.errors.empty());
    if (!r.set) continue;
    ASSERT_GE(r.set->size(), 1);
    EXPECT_NE(r.g, nullptr);
    for (int k = 0; k < r.set->size(); ++k) {
      MemImage const* m = r.set->mem(k);
      ASSERT_NE(m, nullptr) << "frame " << k;
      EXPECT_GT(m->pixelCount(), 0u) << "frame " << k;
      EXPECT_EQ(m->descriptor().size(), r.set->mem(0)->descriptor().size()) << "frame " << k;
    }
  }
}

// A maker's private source-patient distance is held to the rules of the standard one: positive, and short of
// the detector.
TEST(DicomConeBeamImport, PrivateSourcePatientDistanceIsChecked) {
  struct Case {
    char const* value;
    char const* problem;  // null: none, and the distance is taken
  };
  for (Case const& c : {Case{"-500", "Private source-patient distance \"-500\" is not a positive distance (0021,1017)"},
                        Case{"2000", "Private source-patient distance \"2000\" does not lie short of the detector "
                                     "(DistanceSourceToDetector 1000) (0021,1017)"},
                        Case{"700", nullptr}}) {
    SCOPED_TRACE(c.value);
    DicomTempDir dir;
    DicomFixture f(kXaUid, 4, 3, 4);
    f.set(DCM_Manufacturer, "SIEMENS").set(DCM_ImagerPixelSpacing, "0.5\\0.5").set(DCM_DistanceSourceToDetector, "1000")
        .setPrivate(0x0021, 0x1017, EVR_SL, c.value);
    std::string const file = dir.file("a.dcm");
    Imported r = importOne(f, dir);
    if (!c.problem) {
      EXPECT_EQ(r.problemCount(), 0u) << r.result.series[0].problems[0];
      ASSERT_TRUE(r.g);
      EXPECT_EQ(r.g->sourcePatDistance, 700);
      continue;
    }
    EXPECT_TRUE(r.hasProblem(file + ": " + c.problem)) << (r.problemCount() ? r.result.series[0].problems[0] : "none");
  }
}

// Frames and camera are one pair in both modes: a point on the ray through pixel (u, v) of the stored frame
// lands, through the imported geometry, on the imported frame's pixel that holds (u, v)'s value -- the whole
// frame without flip-and-crop, the cropped and mirrored one with it. A non-square detector of non-square
// pixels, and signed coordinates, so that a swapped axis or a missing mirror shows.
TEST(DicomZiehm, FramesAndCameraPairInBothFlipAndCropModes) {
  constexpr int W = 80, H = 48;
  // P0 (-u, +v), P1 (-u, -v), P2 (+u, +v), P3 (+u, -v): 80 x 48 pixels of 1 x 1.5 mm, tilted out of z = 0.
  Eigen::Vector3d const P0(-40, 36, 5), P1(-40, -36, -5), P2(40, 36, 5);
  Eigen::Vector3d const source(3, -2, -1000);
  auto file = [&](DicomTempDir const& dir) {
    DicomFixture f(kXaUid, W, H, 2);
    f.set(DCM_Manufacturer, "ZIEHM");
    f.setPrivate(0x0029, 0x1000, EVR_DS, "-40\\36\\5\\-40\\-36\\-5\\40\\36\\5\\40\\-36\\-5");
    f.setPrivate(0x0029, 0x1001, EVR_DS, "3\\-2\\-1000");
    EXPECT_TRUE(f.save(dir.file("c.dcm")));
    return dir.file("c.dcm");
  };
  struct Restore {
    ~Restore() { XrayPositioning::setFlipAndCropZiehmData(true); }
  } restore;
  for (bool flipAndCrop : {false, true}) {
    SCOPED_TRACE(flipAndCrop ? "flip and crop" : "as stored");
    XrayPositioning::setFlipAndCropZiehmData(flipAndCrop);
    DicomTempDir dir;
    Imported r = import({file(dir)});
    ASSERT_TRUE(r.g && r.set);
    int const w = r.set->get(0)->descriptor().width(), h = r.set->get(0)->descriptor().height();
    EXPECT_EQ(w, flipAndCrop ? W - 32 : W);
    EXPECT_EQ(h, flipAndCrop ? H - 32 : H);
    for (int frame = 0; frame < 2; ++frame)
      for (Eigen::Vector2i const& uv : {Eigen::Vector2i(20, 17), Eigen::Vector2i(57, 30), Eigen::Vector2i(16, 16),
                                       Eigen::Vector2i(63, 31), Eigen::Vector2i(40, 20)}) {
        // The centre of stored pixel (u, v) on the detector, and a point half-way to it from the source.
        Eigen::Vector3d const onDetector =
            P0 + (uv.x() + 0.5) / W * (P2 - P0) + (uv.y() + 0.5) / H * (P1 - P0);
        Eigen::Vector3d const q = ndc(*r.g, frame, 0.5 * (source + onDetector));
        double const x = (q.x() + 1) * w / 2 - 0.5, y = (1 - q.y()) * h / 2 - 0.5;
        int const xi = int(std::lround(x)), yi = int(std::lround(y));
        EXPECT_NEAR(x, xi, 1e-6) << uv.transpose();
        EXPECT_NEAR(y, yi, 1e-6) << uv.transpose();
        ASSERT_TRUE(xi >= 0 && xi < w && yi >= 0 && yi < h) << uv.transpose() << " lands at " << x << ", " << y;
        EXPECT_EQ(pixel(*r.set, frame, xi, yi), pixelValue(0, frame, uv.x(), uv.y())) << uv.transpose();
      }
  }
}
