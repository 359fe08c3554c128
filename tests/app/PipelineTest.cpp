// `tessarin pipeline`: steps in one process, outputs handed on in memory, each step configured strictly.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

using TessarinTest::filesIn;
using TessarinTest::rmse;

class PipelineTest : public TessarinTest::DemoAcquisitionTest {
protected:
  fs::path writeSteps(std::string const& steps) {
    fs::path path = m_dir / "steps.xml";
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"pipeline\">\n"
                        << steps << "</properties>\n";
    return path;
  }

  /// Runs the pipeline on the demo's scan geometry (projections.tsr) into m_dir/out.
  TessarinTest::ProcessResult runPipeline(std::string const& steps) {
    return run("pipeline " + writeSteps(steps).string() + " --input " + projections().string() + " --output " +
               (m_dir / "out").string());
  }
};

// A phantom made in the pipeline, projected along the scan of the input file and reconstructed into the
// phantom's grid: three steps, named inputs, one step without inputs.
std::string const kSimulateAndReconstruct = R"(
  <properties name="step">
    <param name="algorithm" value="CT.SheppLogan" />
    <param name="name" value="phantom" />
    <param name="inputs" value="" />
    <param name="save" value="1" />
    <properties name="configuration">
      <param name="mode" value="0" />
      <param name="type" value="5126" />
      <param name="dim" value="16" />
      <param name="extent" value="256" />
    </properties>
  </properties>
  <properties name="step">
    <param name="algorithm" value="CT.ConeBeamForward" />
    <param name="name" value="simulated" />
    <param name="inputs" value="projections phantom" />
  </properties>
  <properties name="step">
    <param name="algorithm" value="CT.Reconstruction" />
    <param name="name" value="volume" />
    <param name="inputs" value="simulated phantom" />
    <properties name="configuration">
      <param name="problem" value="LeastSquaresProblem" />
      <param name="solver" value="FDK" />
    </properties>
  </properties>
)";

}  // namespace

TEST_F(PipelineTest, SimulatesAndReconstructsInOneProcess) {
  auto r = runPipeline(kSimulateAndReconstruct);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The intermediate projections stay in memory; the saved phantom and the last step's volume are written.
  EXPECT_EQ(filesIn(m_dir / "out"), (std::vector<std::string>{"phantom.nrrd", "volume.nrrd"}));
  auto volume = IO::loadImageSet((m_dir / "out" / "volume.nrrd").string());
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->get(0)->descriptor().size(), Eigen::Vector3i(16, 16, 16));
  // The demo's bound; an empty volume is about 0.17 off.
  EXPECT_LT(rmse(m_dir / "out" / "volume.nrrd", m_dir / "out" / "phantom.nrrd"), 0.08);
}

// Mistakes in the pipeline file are found before anything runs; a step's configuration is read as strictly as
// run reads it; nothing is saved in either case.
TEST_F(PipelineTest, ErrorsNameTheStepAndTheKey) {
  struct Case {
    char const* what;
    std::string from, to;
    std::string message;
  };
  for (auto const& c : std::vector<Case>{
           {"misspelt step key", "<param name=\"save\"", "<param name=\"saved\"", "reads no key 'step/saved'"},
           {"unknown algorithm", "CT.ConeBeamForward", "CT.ConeBeamForwards", "unknown algorithm CT.ConeBeamForwards"},
           {"name of nothing", "simulated phantom", "simulation phantom", "no input file or earlier step is named 'simulation'"},
           {"misspelt configuration key", "name=\"solver\"", "name=\"solvr\"", "CT.Reconstruction reads no key 'solvr'"}}) {
    SCOPED_TRACE(c.what);
    std::string steps = kSimulateAndReconstruct;
    steps.replace(steps.find(c.from), c.from.size(), c.to);
    auto r = runPipeline(steps);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(filesIn(m_dir / "out").empty());
  }
}

// A NAME:K that names nothing (K past an input file's items or past what a step can hand over, K no whole
// number from 1) is refused before the first step computes.
TEST_F(PipelineTest, ItemNumbersAreCheckedBeforeAnyStepRuns) {
  struct Case {
    std::string from, to;
    std::string message;
  };
  for (auto const& c : std::vector<Case>{
           {"projections phantom", "projections:99 phantom", "'projections:99' names no output (1 in projections)"},
           {"simulated phantom", "simulated phantom:0", "'phantom:0' names no output (K in NAME:K counts from 1)"},
           {"simulated phantom", "simulated:x phantom", "'simulated:x' names no output"},
           // A phantom is one volume; a forward projection one new set, or its two inputs if it makes none.
           {"simulated phantom", "simulated phantom:2", "'phantom:2' names no output (phantom hands over at most 1)"},
           {"simulated phantom", "simulated:99 phantom", "'simulated:99' names no output (simulated hands over at most 2)"}}) {
    SCOPED_TRACE(c.to);
    std::string steps = kSimulateAndReconstruct;
    steps.replace(steps.find(c.from), c.from.size(), c.to);
    auto r = runPipeline(steps);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tessarin: step 1"), std::string::npos) << "a step ran:\n" << r.err;
    EXPECT_TRUE(filesIn(m_dir / "out").empty());
  }

  // Within that bound the step's real outputs decide, once it has run.
  std::string steps = kSimulateAndReconstruct;
  steps.replace(steps.find("simulated phantom"), 17, "simulated:2 phantom");
  auto r = runPipeline(steps);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("'simulated:2' names no output (1 there)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tessarin: step 2 (simulated"), std::string::npos) << r.err;
  EXPECT_TRUE(filesIn(m_dir / "out").empty());
}

// The README's pipeline, taken from README.md itself, on a small acquisition handed over as other tools do: NRRD
// projections and a "P_CV.txt" matrix file beside them (written by the demo), plus a volume giving the grid.
TEST_F(PipelineTest, TheReadmePipelineReconstructsNrrdProjectionsWithTheirMatrixFile) {
  std::string const readme = TessarinTest::slurp(fs::path(TESSARIN_TEST_SOURCE_DIR) / "README.md");
  std::string const opening = "cat > steps.xml <<'XML'\n";
  auto const start = readme.find(opening);
  ASSERT_NE(start, std::string::npos) << "README.md shows no steps.xml";
  auto const end = readme.find("\n    XML\n", start);
  ASSERT_NE(end, std::string::npos);
  std::string steps;
  std::istringstream lines(readme.substr(start + opening.size(), end - start - opening.size()));
  for (std::string line; std::getline(lines, line);) steps += (line.starts_with("    ") ? line.substr(4) : line) + "\n";
  ASSERT_NE(steps.find("CT.ProjectionMatrixIoAlgorithm"), std::string::npos) << steps;
  { std::ofstream(m_dir / "steps.xml") << steps; }

  // Only what other tools give: no native file with the geometry.
  fs::path const handover = m_dir / "handover";
  fs::create_directories(handover);
  for (char const* name : {"projections.nrrd", "P_CV.txt", "phantom.nrrd"})
    fs::copy_file(s_acquisition / name, handover / name);
  auto r = run("pipeline " + (m_dir / "steps.xml").string() + " --input " + (handover / "projections.nrrd").string() +
               " " + (handover / "phantom.nrrd").string() + " --output " + (m_dir / "result").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(filesIn(m_dir / "result"), (std::vector<std::string>{"volume.nrrd"}));
  EXPECT_LT(rmse(m_dir / "result" / "volume.nrrd", phantom()), 0.08);  // the demo's bound
  for (char const* line : {"tessarin: reading projections.nrrd", "tessarin: step 3 (volume, CT.Reconstruction) ",
                           "tessarin: saving", "tessarin: total"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
  // Nothing to warn about here: the scan converted from plain frames has no iso-matrices or motion for the
  // matrices to replace.
  EXPECT_EQ(r.err.find("[warning]"), std::string::npos) << r.err;

  // The stack and the grid named again by a later step (and the scan saved) are neither handed over nor freed
  // early: the second reconstruction from the saved scan's frames equals the first.
  std::string again = steps;
  again.replace(again.find("<param name=\"name\" value=\"scan\" />"), std::string("<param name=\"name\" value=\"scan\" />").size(),
                "<param name=\"name\" value=\"scan\" />\n    <param name=\"save\" value=\"1\" />");
  auto const last = again.rfind("</properties>");
  again.insert(last, "  <properties name=\"step\">\n    <param name=\"algorithm\" value=\"CT.ConvertToConeBeamData\" />\n"
                     "    <param name=\"name\" value=\"rescan\" />\n    <param name=\"inputs\" value=\"projections\" />\n"
                     "  </properties>\n");
  { std::ofstream(m_dir / "again.xml") << again; }
  r = run("pipeline " + (m_dir / "again.xml").string() + " --input " + (handover / "projections.nrrd").string() + " " +
          (handover / "phantom.nrrd").string() + " --output " + (m_dir / "again").string());
  ASSERT_EQ(r.exitCode, 0) << r.err << again;
  auto const first = IO::loadImageSet((handover / "projections.nrrd").string());
  auto const rescan = IO::loadImageSet((m_dir / "again" / "rescan.nrrd").string());
  auto const scan = IO::loadImageSet((m_dir / "again" / "scan.nrrd").string());
  ASSERT_TRUE(first && rescan && scan);
  ASSERT_EQ(rescan->size(), first->size());
  ASSERT_EQ(scan->size(), first->size());
  for (int f : {0, first->size() / 2, first->size() - 1}) {
    EXPECT_EQ(rescan->mem(f)->valueAt(10, 12), first->mem(f)->valueAt(10, 12)) << f;
    EXPECT_EQ(scan->mem(f)->valueAt(10, 12), first->mem(f)->valueAt(10, 12)) << f;
  }
}
