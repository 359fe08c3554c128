// `tessarin run` of the geometry refinements on the demo's acquisition: self-calibration and auto-focus on
// the projections, the DRR registration of the projections to the phantom saved as a CT volume. None makes
// new data: each saves its inputs with the geometry it left. Inputs without scan geometry are refused.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

using TessarinTest::filesIn;

class RegistrationRunTest : public TessarinTest::DemoAcquisitionTest {
protected:
  /// The phantom as a CT volume in the native file, which keeps the modality.
  fs::path ctVolume() {
    auto set = IO::loadImageSet(phantom().string());
    EXPECT_TRUE(set);
    if (!set) return {};
    set->setModality(Data::CT);
    fs::path const path = m_dir / "ct.tsr";
    EXPECT_TRUE(IO::saveImageSet(*set, path.string()).ok);
    return path;
  }
  static bool hasNative(fs::path const& dir) {
    for (std::string const& f : filesIn(dir))
      if (fs::path(f).extension() == ".tsr") return true;
    return false;
  }
};

// A small grid keeps each reconstruction short; a few evaluations show the run goes through.
constexpr char kSmallReconstruction[] =
    "  <properties name=\"reconAlgorithm\">\n"
    "    <properties name=\"VolumeDescriptor\">\n"
    "      <param name=\"width\" value=\"16\" />\n      <param name=\"height\" value=\"16\" />\n"
    "      <param name=\"slices\" value=\"16\" />\n      <param name=\"spacing\" value=\"4 4 4\" />\n"
    "    </properties>\n"
    "  </properties>\n";
constexpr char kFewEvaluations[] = "  <properties name=\"Optimizer\">\n    <param name=\"maxEval\" value=\"3\" />\n  </properties>\n";

TEST_F(RegistrationRunTest, EachIdRefinesTheGeometryAndSavesItsInputs) {
  fs::path const ct = ctVolume();
  ASSERT_FALSE(ct.empty());
  struct Case {
    char const* id;
    std::string inputs;
    std::string config;
  } const cases[] = {
      {"GeometrySelfCalibration", projections().string(), std::string(kSmallReconstruction) + kFewEvaluations},
      {"AutoFocusMotionCompensationAlgorithm", projections().string(),
       std::string("  <param name=\"numControlPoints\" value=\"2\" />\n") + kSmallReconstruction + kFewEvaluations},
      {"Gl2D3DRegistration", projections().string() + " " + ct.string(),
       std::string("  <param name=\"parameterMode\" value=\"2\" />\n") + kFewEvaluations},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.id);
    fs::path const cfg = writeConfig(c.id, c.config);
    fs::path const out = m_dir / c.id;
    auto r = run(std::string("run ") + c.id + " --input " + c.inputs + " --config " + cfg.string() + " --output " +
                 out.string());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE((r.out + r.err).find("made no new data; its inputs, as it left them, are saved"), std::string::npos)
        << r.out << r.err;
    EXPECT_TRUE(hasNative(out)) << r.out;
  }
}

TEST_F(RegistrationRunTest, InputsWithoutScanGeometryAreRefused) {
  fs::path const ct = ctVolume();
  ASSERT_FALSE(ct.empty());
  struct Case {
    char const* id;
    std::string inputs;
  } const cases[] = {
      {"GeometrySelfCalibration", phantom().string()},
      {"AutoFocusMotionCompensationAlgorithm", phantom().string()},
      {"Gl2D3DRegistration", ct.string() + " " + phantom().string()},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.id);
    fs::path const out = m_dir / (std::string(c.id) + "-refused");
    auto r = run(std::string("run ") + c.id + " --input " + c.inputs + " --output " + out.string());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("does not accept the given inputs"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a volume"), std::string::npos) << r.err;  // what it was given
    EXPECT_TRUE(filesIn(out).empty());
  }
}

}  // namespace
