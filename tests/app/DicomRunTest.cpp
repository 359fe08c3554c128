// `tessarin run` on a DICOM folder: X-ray projections of a ball, written with DCMTK from the ball's closed-form
// line integrals, import as a cone-beam set and reconstruct with FDK to the ball; bad geometry is refused.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"
#include "support/DicomFixture.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace Tessarin;
using Tessarin::test::DicomFixture;

namespace {

constexpr double kSdd = 1000, kSpd = 500, kPixel = 4.0, kRadius = 40, kMu = 0.02;  // mm, 1/mm
constexpr int kDetector = 48, kFrames = 72;
constexpr double kSlope = 0.0001;  // stored value x slope = line integral

/// Line integral of the centred ball along the ray from the source to detector point (u, v) (mm from the
/// detector centre): twice the half chord, from the ray's distance to the centre.
double ballIntegral(double u, double v) {
  double const r2 = u * u + v * v;
  double const d = kSpd * std::sqrt(r2 / (kSdd * kSdd + r2));
  return d < kRadius ? 2 * kMu * std::sqrt(kRadius * kRadius - d * d) : 0.0;
}

/// The scan, with the source-detector distance `sdd` on its middle frame, or on every frame.
void writeScan(fs::path const& dir, char const* sdd, bool everyFrame = false) {
  fs::create_directories(dir);
  for (int k = 0; k < kFrames; ++k) {
    DicomFixture f(Tessarin::test::kDxUid, kDetector, kDetector);
    std::vector<Uint16> pixels(kDetector * kDetector);
    for (int y = 0; y < kDetector; ++y)
      for (int x = 0; x < kDetector; ++x) {
        double const u = (x - (kDetector - 1) / 2.0) * kPixel, v = (y - (kDetector - 1) / 2.0) * kPixel;
        pixels[y * kDetector + x] = static_cast<Uint16>(std::lround(ballIntegral(u, v) / kSlope));
      }
    f.dataset().putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
    f.set(DCM_InstanceNumber, std::to_string(k + 1))
        .set(DCM_PositionerPrimaryAngle, std::to_string(-180.0 + 360.0 * k / kFrames))
        .set(DCM_DistanceSourceToDetector, everyFrame || k == kFrames / 2 ? sdd : "1000")
        .set(DCM_DistanceSourceToPatient, "500")
        .set(DCM_ImagerPixelSpacing, "4\\4")
        .set(DCM_RescaleSlope, "0.0001")
        .set(DCM_RescaleIntercept, "0");
    ASSERT_TRUE(f.save((dir / ("proj" + std::to_string(k) + ".dcm")).string()));
  }
}

class DicomRunTest : public TessarinTest::TessarinProcessTest {
protected:
  fs::path writeConfig() {
    fs::path path = m_dir / "fdk.xml";
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"Reconstruction\">\n"
                           "  <param name=\"problem\" value=\"LeastSquaresProblem\" />\n"
                           "  <param name=\"solver\" value=\"FDK\" />\n"
                           "  <properties name=\"VolumeDescriptor\">\n"
                           "    <param name=\"width\" value=\"24\" />\n"
                           "    <param name=\"height\" value=\"24\" />\n"
                           "    <param name=\"slices\" value=\"24\" />\n"
                           "    <param name=\"spacing\" value=\"5 5 5\" />\n"
                           "  </properties>\n"
                           "</properties>\n";
    return path;
  }
};

}  // namespace

TEST_F(DicomRunTest, ReconstructsTheBallFromADicomFolder) {
  writeScan(m_dir / "scan", "1000");
  auto r = run("run CT.Reconstruction --input " + (m_dir / "scan").string() + " --config " + writeConfig().string() +
               " --output " + (m_dir / "out").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::unique_ptr<SharedImageSet> volume;
  for (auto const& e : fs::directory_iterator(m_dir / "out"))
    if (e.path().extension() == ".nrrd") volume = IO::loadImageSet(e.path().string());
  ASSERT_TRUE(volume) << r.out;
  MemImage const* m = volume->mem(0);
  ASSERT_EQ(m->descriptor().size(), Eigen::Vector3i(24, 24, 24));
  // Voxel centres at (i - 11.5) x 5 mm: inside the 40 mm ball up to 6 voxels from the centre.
  double inside = 0, outside = 0;
  int nIn = 0, nOut = 0;
  for (int z = 0; z < 24; ++z)
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) {
        double const r2 = (std::pow(x - 11.5, 2) + std::pow(y - 11.5, 2) + std::pow(z - 11.5, 2)) * 25.0;
        double const value = m->valueAt(x, y, z);
        ASSERT_TRUE(std::isfinite(value));
        if (r2 < 30.0 * 30.0) inside += value, ++nIn;
        else if (r2 > 50.0 * 50.0 && r2 < 55.0 * 55.0) outside += value, ++nOut;
      }
  EXPECT_NEAR(inside / nIn, kMu, 0.05 * kMu);
  EXPECT_NEAR(outside / nOut, 0.0, 0.15 * kMu);
}

TEST_F(DicomRunTest, ContradictoryDistancesAreRefusedWithTheirTag) {
  struct Case {
    char const* sdd;  // of the middle frame
    char const* problem;
    bool everyFrame = false;
  };
  for (Case const& c : {Case{"1250", "Source-Detector distance varies between frames (0018,1110)"},
                        Case{"-1000", "DistanceSourceToDetector \"-1000\" is not a positive distance (0018,1110)"},
                        Case{"NaN", "DistanceSourceToDetector \"NaN\" is not a finite number (0018,1110)"},
                        Case{"Inf", "DistanceSourceToDetector \"Inf\" is not a finite number (0018,1110)"},
                        Case{"0", "is not a positive distance (0018,1110)"},
                        Case{"NaN", "DistanceSourceToDetector \"NaN\" is not a finite number (0018,1110)", true},
                        Case{"Inf", "DistanceSourceToDetector \"Inf\" is not a finite number (0018,1110)", true}}) {
    SCOPED_TRACE(std::string(c.sdd) + (c.everyFrame ? " on every frame" : " on the middle frame"));
    fs::path const scan = m_dir / (std::string("scan") + c.sdd + (c.everyFrame ? "-all" : ""));
    writeScan(scan, c.sdd, c.everyFrame);
    auto r = run("run CT.Reconstruction --input " + scan.string() + " --config " + writeConfig().string() +
                 " --output " + (m_dir / "out").string());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.everyFrame ? "proj0.dcm" : "proj36.dcm"), std::string::npos) << r.err;
    // No value the file does not hold.
    EXPECT_EQ(r.err.find("sourceDetDistance is 0"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(m_dir / "out") && !fs::is_empty(m_dir / "out"));
  }
}
