// A bead-phantom sweep made and calibrated on the command line alone, as docs/calibration.md tells a user to:
// `tessarin run ConeBeamCalibrationSimulationAlgorithm` with a phantom configuration of the calibration by name,
// then `tessarin run ConeBeamCalibration` on its projections with that configuration's helix. The calibrated
// sources and central rays are compared with the C-arm written out in closed form. Small frames and few of them,
// to keep it cheap; the phantom has no jitter, so the phantom the calibration assumes is where the beads are. The
// beads are small enough for the helix's 4.5-mm height step to keep them apart where the helix turns away from the
// source, and the matching threshold lies above their largest motion between frames (11 px).
#include "TessarinProcess.h"

#include <Eigen/Dense>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <vector>

namespace TessarinTest {
namespace {

constexpr int kFrames = 12;
constexpr int kSize = 400;
constexpr double kDetector = 400, kSdd = 1200, kSpd = 700, kRange = 60;
constexpr double kDeg = std::numbers::pi / 180;

// Frame j of the simulated sweep: the source at SPD (sin a, cos a, 0) about the iso-centre, which is the centre of
// the helix's bounding box (the origin for this phantom: its beads reach +-r along both axes), looking at it.
Eigen::Vector3d radial(int j) {
  double const a = kRange * j / (kFrames - 1) * kDeg;
  return {std::sin(a), std::cos(a), 0};
}

void write(fs::path const& path, std::string const& text) { std::ofstream(path) << text; }

class CalibrationSimulationRun : public TessarinProcessTest {};

TEST_F(CalibrationSimulationRun, SimulatedSweepCalibratesToItsTrajectory) {
  write(m_dir / "sim.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"ConeBeamCalibrationSimulationAlgorithm\">\n"
        "  <param name=\"phantomConfiguration\" value=\"Veterinary 121.8 CCW\" />\n"
        "  <param name=\"seed\" value=\"11\" />\n"
        "  <param name=\"phantomNoiseStd\" value=\"0\" />\n"
        "  <properties name=\"Projections\">\n"
        "    <param name=\"width\" value=\"" + std::to_string(kSize) + "\" />\n"
        "    <param name=\"height\" value=\"" + std::to_string(kSize) + "\" />\n"
        "    <param name=\"numberOfFrames\" value=\"" + std::to_string(kFrames) + "\" />\n"
        "  </properties>\n"
        "  <properties name=\"Geometry\">\n"
        "    <param name=\"angleRange\" value=\"60\" />\n"
        "  </properties>\n"
        "  <properties name=\"Distortion\">\n"
        "    <param name=\"addCameraDistortion\" value=\"0\" />\n"
        "  </properties>\n"
        "  <properties name=\"Phantom\">\n"
        "    <param name=\"markerRadius\" value=\"1.4\" />\n"
        "  </properties>\n"
        "</properties>\n");
  ProcessResult sim = run("run ConeBeamCalibrationSimulationAlgorithm --config " + (m_dir / "sim.xml").string() +
                          " --output " + (m_dir / "sim").string());
  ASSERT_EQ(sim.exitCode, 0) << sim.out << sim.err;
  ASSERT_TRUE(fs::exists(m_dir / "sim" / "projections.tsr")) << sim.out;
  EXPECT_TRUE(fs::exists(m_dir / "sim" / "phantom.nrrd")) << sim.out;

  std::ostringstream calib;
  calib << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"ConeBeamCalibration\">\n"
           "  <param name=\"pixelSize\" value=\"" << kDetector / kSize << "\" />\n"
           "  <param name=\"phantomSpheres\" value=\"24\" />\n"
           "  <param name=\"phantomDeltaHeight\" value=\"-4.5\" />\n"
           "  <param name=\"phantomDeltaAngle\" value=\"15\" />\n"
           "  <param name=\"phantomDiameter\" value=\"121.8\" />\n"
           "  <param name=\"pointExtractionMinDiameter\" value=\"3\" />\n"
           "  <param name=\"optimizePoints\" value=\"0\" />\n"
           "  <param name=\"pointExtractionMatchingThreshold\" value=\"15\" />\n"
           "</properties>\n";
  write(m_dir / "calib.xml", calib.str());
  ProcessResult cal = run("run ConeBeamCalibration --input " + (m_dir / "sim" / "projections.tsr").string() +
                          " --config " + (m_dir / "calib.xml").string() + " --output " + (m_dir / "cal").string());
  ASSERT_EQ(cal.exitCode, 0) << cal.out << cal.err;

  // P.txt: K [R_j | t_j] per frame, in pixels.
  std::ifstream in(m_dir / "cal" / "P.txt");
  ASSERT_TRUE(in) << cal.out;
  double worstSource = 0, worstAxis = 0;
  for (int j = 0; j < kFrames; ++j) {
    Eigen::Matrix<double, 3, 4> P;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) ASSERT_TRUE(in >> P(r, c)) << j;
    Eigen::Matrix3d const M = P.leftCols<3>();
    Eigen::Vector3d const source = -M.inverse() * P.col(3);
    Eigen::Vector3d axis = M.inverse() * Eigen::Vector3d((kSize - 1) * 0.5, (kSize - 1) * 0.5, 1);
    if (axis.dot(-source) < 0) axis = -axis;
    worstSource = std::max(worstSource, (source - kSpd * radial(j)).norm());
    worstAxis = std::max(worstAxis, std::acos(std::clamp(axis.normalized().dot(-radial(j)), -1.0, 1.0)) / kDeg);
  }
  // docs/calibration.md, for this sweep: sources within 1.1 mm, axes within 0.05 degrees (0.36 mm and 0.02 degrees
  // with this seed).
  EXPECT_LT(worstSource, 1.1);
  EXPECT_LT(worstAxis, 0.05);
  std::ifstream info(m_dir / "cal" / "info.txt");
  std::string label;
  double mre = 1e9;
  info >> label >> mre;
  EXPECT_LT(mre, 0.3);
}

TEST_F(CalibrationSimulationRun, IsListedWithItsMenuPath) {
  ProcessResult r = run("algorithms");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("CT.ConeBeamCalibrationSimulationAlgorithm"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CT;Cone-beam Calibration Simulation"), std::string::npos) << r.out;
}

// A phantom the simulation generates itself (no configuration named) is one of its outputs: it is saved as the
// bead file the calibration reads ("phantomFile": the count, then "x y z" per bead), beside the projections,
// instead of failing to save after the whole computation.
TEST_F(CalibrationSimulationRun, AGeneratedPhantomIsSavedAsABeadFile) {
  write(m_dir / "sim.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"ConeBeamCalibrationSimulationAlgorithm\">\n"
        "  <properties name=\"Projections\">\n"
        "    <param name=\"width\" value=\"48\" />\n    <param name=\"height\" value=\"48\" />\n"
        "    <param name=\"numberOfFrames\" value=\"3\" />\n"
        "  </properties>\n</properties>\n");
  ProcessResult r = run("run ConeBeamCalibrationSimulationAlgorithm --config " + (m_dir / "sim.xml").string() +
                        " --output " + (m_dir / "sim").string());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  fs::path const beads = m_dir / "sim" / "Cone-beam_Calibration_Simulation.txt";
  EXPECT_NE(r.out.find(beads.string()), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(m_dir / "sim" / "projections.tsr")) << r.out;
  std::istringstream text(slurp(beads));
  int count = 0;
  ASSERT_TRUE(text >> count) << slurp(beads);
  EXPECT_GE(count, 4);
  std::vector<Eigen::Vector3d> points;
  for (Eigen::Vector3d p; text >> p.x() >> p.y() >> p.z();) points.push_back(p);
  EXPECT_TRUE(text.eof()) << "only numbers follow the count";
  ASSERT_EQ(int(points.size()), count);
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_TRUE(points[i].allFinite()) << i;
    for (std::size_t j = 0; j < i; ++j) EXPECT_GT((points[i] - points[j]).norm(), 1.0) << i << " and " << j;
  }
}

// Without the names the calibration offers, the simulation says which it knows and saves nothing.
TEST_F(CalibrationSimulationRun, UnknownPhantomConfigurationIsRefused) {
  write(m_dir / "sim.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"ConeBeamCalibrationSimulationAlgorithm\">\n"
        "  <param name=\"phantomConfiguration\" value=\"Veterinary 99\" />\n"
        "</properties>\n");
  ProcessResult r = run("run ConeBeamCalibrationSimulationAlgorithm --config " + (m_dir / "sim.xml").string() +
                        " --output " + (m_dir / "sim").string());
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("unknown \"phantomConfiguration\" \"Veterinary 99\" (known: \"Veterinary 121.8 CCW\""),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(m_dir / "sim" / "projections.tsr"));
}

}  // namespace
}  // namespace TessarinTest
