// `tessarin run` on the demo's own acquisition: GPU algorithms configured from a file, their outputs saved.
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

using TessarinTest::slurp;

/// A small demo acquisition made once for the suite: projections with their scan geometry (.tsr) and the
/// phantom volume, whose grid serves as the reconstruction grid.
class RunTest : public TessarinTest::TessarinProcessTest {
protected:
  static void SetUpTestSuite() {
    s_acquisition = fs::temp_directory_path() / ("tessarin-app-" + std::to_string(::getpid()) + "-acquisition");
    fs::remove_all(s_acquisition);
    std::string const cmd = std::string(TESSARIN_BIN_DIR) + "/tessarin demo --size 16 --frames 24 --detector 24 --output " +
                            s_acquisition.string() + " >/dev/null 2>&1";
    s_demoExit = std::system(cmd.c_str());
  }
  static void TearDownTestSuite() { fs::remove_all(s_acquisition); }

  void SetUp() override {
    TessarinProcessTest::SetUp();
    ASSERT_EQ(s_demoExit, 0) << "the demo could not make the acquisition";
  }

  static fs::path projections() { return s_acquisition / "projections.tsr"; }
  static fs::path phantom() { return s_acquisition / "phantom.nrrd"; }

  fs::path writeConfig(std::string const& name, std::string const& body) {
    fs::path path = m_dir / name;
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"Reconstruction\">\n"
                        << body << "</properties>\n";
    return path;
  }

  static inline fs::path s_acquisition;
  static inline int s_demoExit = -1;
};

constexpr char const* kFdk =
    "  <param name=\"problem\" value=\"LeastSquaresProblem\" />\n"
    "  <param name=\"solver\" value=\"FDK\" />\n";

}  // namespace

// The GL context lives from before the configuration until every GPU object is gone: a "VolumeDescriptor"
// block makes the algorithm allocate its volume on the GPU while it is configured, and the FDK solver's ramp
// filter frees GPU programs when the algorithm is destroyed after saving.
TEST_F(RunTest, ReconstructionRunsWithAVolumeBlockAndEndsCleanly) {
  fs::path cfg = writeConfig("fdk.xml", std::string(kFdk) +
                                            "  <properties name=\"VolumeDescriptor\">\n"
                                            "    <param name=\"width\" value=\"12\" />\n"
                                            "    <param name=\"height\" value=\"12\" />\n"
                                            "    <param name=\"slices\" value=\"10\" />\n"
                                            "    <param name=\"spacing\" value=\"20 20 20\" />\n"
                                            "  </properties>\n");
  auto r = run("run CT.Reconstruction --input " + projections().string() + " --config " + cfg.string() +
               " --output " + (m_dir / "out").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  bool found = false;
  for (auto const& e : fs::directory_iterator(m_dir / "out"))
    if (e.path().extension() == ".nrrd") {
      auto set = IO::loadImageSet(e.path().string());
      ASSERT_TRUE(set);
      EXPECT_EQ(set->get(0)->descriptor().size(), Eigen::Vector3i(12, 12, 10));
      found = true;
    }
  EXPECT_TRUE(found) << r.out;
}

TEST_F(RunTest, ReconstructionIntoAGivenGridEndsCleanly) {
  fs::path cfg = writeConfig("fdk.xml", kFdk);
  auto r = run("run CT.Reconstruction --input " + projections().string() + " " + phantom().string() + " --config " +
               cfg.string() + " --output " + (m_dir / "out").string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
}
