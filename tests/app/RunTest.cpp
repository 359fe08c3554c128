// `tessarin run` on the demo's own acquisition: GPU algorithms configured from a file, their outputs saved.
#include "Core/PluginManager.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/DataComponent.h"
#include "Lib/DataList.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"
#include "support/Slowdown.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

using TessarinTest::filesIn;
using TessarinTest::rmse;

class RunTest : public TessarinTest::DemoAcquisitionTest {
protected:
  /// steps.xml: a pipeline of one forward projection.
  void writeForwardPipeline() {
    std::ofstream(m_dir / "steps.xml") << "<?xml version=\"1.0\"?>\n<properties name=\"pipeline\">\n"
                                          "<properties name=\"step\"><param name=\"algorithm\" "
                                          "value=\"CT.ConeBeamForward\" /></properties></properties>\n";
  }
  fs::path writeConfig(std::string const& name, std::string const& body) {
    fs::path path = m_dir / name;
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties name=\"Reconstruction\">\n"
                        << body << "</properties>\n";
    return path;
  }
};

/// The scan geometry of each native file's first image set, as the CT plug-in's metadata writes it, and its
/// frame count; the plug-ins are loaded into this process for the files' cone-beam blocks.
struct Geometry {
  Properties metadata;
  int frames = 0;
  Eigen::Vector3d spacing = Eigen::Vector3d::Zero();
};
std::vector<Geometry> geometryOf(std::vector<fs::path> const& files) {
  std::vector<Geometry> out;
  PluginManager plugins;
  plugins.loadFolder(TessarinTest::pluginPath());
  for (auto const& file : files) {
    Geometry& g = out.emplace_back();
    OwningDataList items;
    TessarinFile reader(file.string());
    EXPECT_TRUE(reader.load(items)) << reader.errorMessage();
    auto* set = items.empty() ? nullptr : dynamic_cast<SharedImageSet*>(items[0]);
    if (!set || set->empty()) continue;
    g.frames = set->size();
    g.spacing = set->get(0)->descriptor().spacing();
    for (DataComponentBase* c : set->components().components())
      if (c->id() == "ConeBeamMetadata") c->configuration(&g.metadata);
  }
  plugins.unloadAll();
  return out;
}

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

// An output with scan geometry is saved as the native file beside the NRRD copy; reloaded, its geometry is the
// input's, and it feeds a reconstruction whose volume resembles the phantom it was simulated from.
TEST_F(RunTest, OutputsKeepTheirGeometryAndFeedTheNextRun) {
  auto r = run("run CT.ConeBeamForward --input " + projections().string() + " " + phantom().string() + " --output " +
               (m_dir / "sim").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  fs::path const simulated = m_dir / "sim" / "projections.tsr";
  ASSERT_TRUE(fs::exists(simulated)) << r.out;
  EXPECT_TRUE(fs::exists(m_dir / "sim" / "projections.nrrd")) << r.out;

  auto const both = geometryOf({projections(), simulated});
  Geometry const& original = both[0];
  Geometry const& reloaded = both[1];
  EXPECT_EQ(reloaded.frames, 24);
  EXPECT_EQ(reloaded.frames, original.frames);
  EXPECT_TRUE(reloaded.spacing.isApprox(original.spacing)) << reloaded.spacing.transpose();
  ASSERT_FALSE(original.metadata.empty());
  EXPECT_EQ(PropertiesIO::toXml(reloaded.metadata), PropertiesIO::toXml(original.metadata));

  fs::path cfg = writeConfig("fdk.xml", kFdk);
  r = run("run CT.Reconstruction --input " + simulated.string() + " " + phantom().string() + " --config " +
          cfg.string() + " --output " + (m_dir / "recon").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> files = filesIn(m_dir / "recon");
  ASSERT_EQ(files.size(), 1u);
  double const e = rmse(m_dir / "recon" / files[0], phantom());
  EXPECT_LT(e, 0.08) << files[0];  // the demo's bound; an empty volume is about 0.17 off
}

// A configuration is read strictly: a key the algorithm does not read, a value that does not parse or a block
// it does not know stops the run before it computes (exit 2, the key named); --lenient makes them warnings.
TEST_F(RunTest, ConfigurationErrorsNameTheKeyAndComputeNothing) {
  struct Case {
    char const* what;
    std::string body;
    std::string message;
  };
  for (auto const& c : std::vector<Case>{
           {"misspelt key", "<param name=\"dimension\" value=\"8\" />", "reads no key 'dimension'"},
           {"unparsable value", "<param name=\"dim\" value=\"eight\" />",
            "the value 'eight' of key 'dim' is not an integer"},
           {"unknown block", "<properties name=\"VolumeDescriptor\"><param name=\"width\" value=\"8\" /></properties>",
            "reads no block 'VolumeDescriptor'"}}) {
    SCOPED_TRACE(c.what);
    fs::path cfg = writeConfig("cfg.xml", "<param name=\"zDim\" value=\"4\" />" + c.body);
    fs::path out = m_dir / "strict";
    auto r = run("run CT.SheppLogan --config " + cfg.string() + " --output " + out.string());
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Cannot read parameter"), std::string::npos) << "the problem is told once: " << r.err;
    EXPECT_NE(r.err.find("nothing was computed"), std::string::npos) << r.err;
    EXPECT_TRUE(filesIn(out).empty());

    r = run("run CT.SheppLogan --lenient --config " + cfg.string() + " --output " + out.string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("warning: " + cfg.string() + ": "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(out / "SheppLogan.nrrd"));
    fs::remove_all(out);
  }
}

// `run ID --help` prints a configuration that run accepts as it is, for an algorithm without inputs and, with
// the inputs and a chosen solver, for the reconstruction (whose volume grid then follows the given one).
TEST_F(RunTest, HelpPrintsAConfigurationThatRunAcceptsUnchanged) {
  auto r = run("run CT.SheppLogan --help");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::unique_ptr<Properties> described = PropertiesIO::loadFromString(r.out, "help output");
  ASSERT_TRUE(described) << r.out;
  EXPECT_TRUE(described->hasParam("dim")) << r.out;
  EXPECT_NE(r.out.find("no input"), std::string::npos) << r.out;
  // The voxel type says what it is and which values it takes.
  EXPECT_EQ(described->paramDefaultText("type"), std::optional<std::string>("5123"));
  EXPECT_EQ(described->paramType("type"), 8);
  EXPECT_EQ(described->paramAttribute("type", "keys"), std::optional<std::string>("5121, 5123, 5126"));
  for (auto const& param : described->params()) {
    EXPECT_TRUE(param.defaultValue) << param.name;
    EXPECT_NE(param.type, 0) << param.name;
  }
  // Shrink it the way a user edits it, and keep everything else.
  described->setParam("dim", 8);
  ASSERT_TRUE(PropertiesIO::save(*described, (m_dir / "phantom.xml").string()));
  r = run("run CT.SheppLogan --config " + (m_dir / "phantom.xml").string() + " --output " + (m_dir / "a").string());
  EXPECT_EQ(r.exitCode, 0) << r.err;

  fs::path choice = writeConfig("choice.xml", kFdk);
  std::string const inputs = " --input " + projections().string() + " " + phantom().string();
  r = run("describe CT.Reconstruction" + inputs + " --config " + choice.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("cone-beam projections and a volume"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<attribute name=\"values\" value=\"StatisticallyWeightedLeastSquaresProblem,LeastSquaresIsotropicTV,LeastSquaresProblem,none\" />"), std::string::npos)
      << r.out;
  // Every key has its default (or is an optional without value), its type and a line saying what it does.
  auto everyKeyDescribed = [](std::string const& xml) {
    std::unique_ptr<Properties> tree = PropertiesIO::loadFromString(xml, "describe output");
    ASSERT_TRUE(tree) << xml;
    std::function<void(Properties const&, std::string const&)> check = [&](Properties const& block,
                                                                           std::string const& path) {
      for (auto const& param : block.params()) {
        std::string const key = path + param.name;
        EXPECT_TRUE(param.defaultValue || !param.value) << key << " has no default";
        EXPECT_NE(param.type, 0) << key << " has no type";
        EXPECT_TRUE(block.paramAttribute(param.name, "tooltip")) << key << " does not say what it does";
      }
      for (Properties const* child : block.subProperties()) check(*child, path + child->name() + "/");
    };
    check(*tree, "");
  };
  everyKeyDescribed(r.out);
  { std::ofstream(m_dir / "fdk-described.xml") << r.out; }
  auto matrices = run("describe CT.ProjectionMatrixIoAlgorithm");
  ASSERT_EQ(matrices.exitCode, 0) << matrices.err;
  everyKeyDescribed(matrices.out);
  // So does every other solver's configuration, each chosen in turn from the solver key's own list.
  {
    std::unique_ptr<Properties> fdk = PropertiesIO::loadFromString(r.out, "describe output");
    ASSERT_TRUE(fdk);
    std::string const solvers = fdk->paramAttribute("solver", "values").value_or("");
    ASSERT_NE(solvers.find("SART"), std::string::npos) << solvers;
    std::istringstream list(solvers);
    for (std::string solver; std::getline(list, solver, ',');) {
      if (solver == "FDK" || solver == "none") continue;
      SCOPED_TRACE(solver);
      fs::path const chosen = writeConfig("choice-" + solver + ".xml",
                                          "  <param name=\"problem\" value=\"LeastSquaresProblem\" />\n"
                                          "  <param name=\"solver\" value=\"" + solver + "\" />\n");
      auto described = run("describe CT.Reconstruction" + inputs + " --config " + chosen.string());
      ASSERT_EQ(described.exitCode, 0) << described.err;
      everyKeyDescribed(described.out);
    }
  }
  r = run("run CT.Reconstruction" + inputs + " --config " + (m_dir / "fdk-described.xml").string() + " --output " +
          (m_dir / "b").string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// What `describe` prints is accepted back by `describe --config` as it is, for every algorithm the registry
// lists: without an input (the sample inputs) and with the demo's files of the first kind of input it accepts.
TEST_F(RunTest, EveryDescribedConfigurationReadsBack) {
  auto listed = run("algorithms");
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::vector<std::string> ids;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);)
    if (std::string const id = line.substr(0, line.find(' ')); !id.empty()) ids.push_back(id);
  ASSERT_GE(ids.size(), 20u) << listed.out;
  std::string const scan = projections().string(), volume = phantom().string();
  // The demo's files for a kind of input the comment lists, or nothing.
  auto demoInputs = [&](std::string const& described) -> std::string {
    std::size_t const at = described.find("Inputs it accepts:");
    std::istringstream kinds(at == std::string::npos ? std::string() : described.substr(at));
    for (std::string kind; std::getline(kinds, kind);) {
      if (kind.find("cone-beam projections (a native") != std::string::npos) return scan;
      if (kind.find("a volume (NRRD") != std::string::npos) return volume;
      if (kind.find("cone-beam projections and a volume") != std::string::npos ||
          kind.find("a reconstructed CT volume and its cone-beam projections") != std::string::npos)
        return scan + " " + volume;
    }
    return {};
  };
  int withInput = 0;
  for (std::string const& id : ids) {
    SCOPED_TRACE(id);
    auto sample = run("describe " + id);
    if (sample.exitCode != 0) {
      // Only an algorithm that takes none of the kinds of input tried has nothing to describe.
      EXPECT_NE(sample.err.find("accepts none of the kinds of input tried here"), std::string::npos)
          << sample.err;
      continue;
    }
    std::vector<std::string> givens{std::string()};
    // The distortion correction prepares every frame when it is made (describe makes three): 23 CPU seconds for
    // the demo's frames, against 4 for its sample input, which covers its keys.
    if (std::string const inputs = demoInputs(sample.out); !inputs.empty() && id != "CT.GridBasedDistortionCorrection")
      givens.push_back(inputs);
    for (std::string const& given : givens) {
      std::string const args = given.empty() ? std::string() : " --input " + given;
      auto described = given.empty() ? sample : run("describe " + id + args);
      // A kind is coarser than what an algorithm checks (a volume of 2-D frames, one of 3-D ones).
      if (!given.empty() && described.err.find("does not accept the given inputs") != std::string::npos) continue;
      ASSERT_EQ(described.exitCode, 0) << args << "\n" << described.err;
      fs::path const file = m_dir / (id + (given.empty() ? "" : "-input") + ".xml");
      { std::ofstream(file) << described.out; }
      auto back = run("describe " + id + args + " --config " + file.string());
      EXPECT_EQ(back.exitCode, 0) << args << "\n" << back.err;
      if (!given.empty()) ++withInput;
    }
  }
  EXPECT_GE(withInput, 15);
}

// A simulation run without a configuration has no detector or frames to render: the refusal names each key.
TEST_F(RunTest, AnUnconfiguredSimulationNamesTheKeysItLacks) {
  auto r = run("run CT.ConeBeamSimulation --input " + phantom().string() + " --output " + (m_dir / "o").string());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Algorithm was not configured properly."), std::string::npos) << r.err;
  for (char const* key : {"width", "height", "frames"})
    EXPECT_NE(r.err.find(std::string("\"") + key + "\" is 0: it must be an integer of at least 1"), std::string::npos)
        << key << "\n" << r.err;
  EXPECT_FALSE(fs::exists(m_dir / "o"));
}

// Inputs an algorithm refuses: the error says what was given and what it accepts.
TEST_F(RunTest, RefusedInputsNameWhatTheAlgorithmAccepts) {
  struct Case {
    char const* algorithm;
    fs::path input;
    std::string given, accepts, notListed;
  };
  for (Case const& c : std::vector<Case>{
           {"CT.Reconstruction", phantom(), "(a volume, 1 frame of 16x16x16 float)", "it accepts: cone-beam projections",
            "raw detector intensities"},
           // The calibration finds beads in raw intensities; the demo's frames are line integrals.
           {"CT.ConeBeamCalibration", projections(), "(cone-beam projections (line integrals), ",
            "it accepts: cone-beam frames of raw detector intensities", "it accepts none"}}) {
    SCOPED_TRACE(c.algorithm);
    auto r = run(std::string("run ") + c.algorithm + " --input " + c.input.string() + " --output " + (m_dir / "o").string());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("does not accept the given inputs " + c.given), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.accepts), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.notListed), std::string::npos) << r.err;
  }
  auto r = run("run CT.Reconstruction --input " + (m_dir / "missing.tsr").string() + " --output " + (m_dir / "o").string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("missing.tsr: no such file"), std::string::npos) << r.err;
}

// An algorithm of a surface or a biplanar pair run without input: the refusal names the files that give its
// input, and the command line reads them (those files, given to describe, are taken). It used to say the
// algorithm accepts none of the kinds of input this command line can read.
TEST_F(RunTest, ARefusalWithoutInputNamesTheFilesThatGiveIt) {
  fs::path const stl = m_dir / "tetra.stl";
  std::ofstream(stl) << "solid t\n"
                        "facet normal 0 0 -1\nouter loop\nvertex 0 0 0\nvertex 0 20 0\nvertex 20 0 0\nendloop\nendfacet\n"
                        "facet normal 0 -1 0\nouter loop\nvertex 0 0 0\nvertex 20 0 0\nvertex 0 0 20\nendloop\nendfacet\n"
                        "facet normal -1 0 0\nouter loop\nvertex 0 0 0\nvertex 0 0 20\nvertex 0 20 0\nendloop\nendfacet\n"
                        "facet normal 1 1 1\nouter loop\nvertex 20 0 0\nvertex 0 20 0\nvertex 0 0 20\nendloop\nendfacet\n"
                        "endsolid t\n";
  // The phantom marked as CT (the native file keeps the mark) and two frames of the demo's sweep, without
  // their scan geometry.
  fs::path const ct = m_dir / "ct.tsr", pair = m_dir / "pair.tsr";
  {
    auto volume = IO::loadImageSet(phantom().string());
    ASSERT_TRUE(volume);
    volume->setModality(Data::CT);
    ASSERT_TRUE(IO::saveImageSet(*volume, ct.string()).ok);
    auto frames = IO::loadImageSet(fs::path(projections()).replace_extension(".nrrd").string());
    ASSERT_TRUE(frames);
    SharedImageSet plain;
    for (int i = 0; i < 2; ++i) plain.add(frames->getShared(i));
    ASSERT_TRUE(IO::saveImageSet(plain, pair.string()).ok);
  }
  struct Case {
    char const* algorithm;
    std::string accepts, inputs;
  };
  for (Case const& c : std::vector<Case>{
           {"CT.SyntheticCTFromMesh", "it accepts: a surface mesh (an STL or OBJ file)", stl.string()},
           {"CT.Mesh2D3DRegistration",
            "it accepts: a surface mesh (an STL or OBJ file) and X-ray shots of it (a native .tsr file with scan "
            "geometry)",
            stl.string() + " " + projections().string()},
           {"CT.Eos2D3DRegistration",
            "it accepts: a reconstructed CT volume and a biplanar pair (an image set of two 2-D frames)",
            ct.string() + " " + pair.string()}}) {
    SCOPED_TRACE(c.algorithm);
    auto refused = run(std::string("run ") + c.algorithm + " --output " + (m_dir / "o").string());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("does not accept the given inputs (no input); " + c.accepts), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("none of the kinds"), std::string::npos) << refused.err;
    auto taken = run(std::string("describe ") + c.algorithm + " --input " + c.inputs);
    EXPECT_EQ(taken.exitCode, 0) << taken.err;
  }
}

// The output folder is made and written to before anything is computed: the configuration below would fail in
// compute ("Unsupported pixel type"), and that failure must not be reached.
TEST_F(RunTest, AnUnusableOutputFolderFailsBeforeComputing) {
  fs::path cfg = writeConfig("bad.xml", "<param name=\"type\" value=\"5124\" />");
  { std::ofstream(m_dir / "taken") << "a file where the folder should be"; }
  for (fs::path const& out : {m_dir / "taken", m_dir / "taken" / "below", fs::path("/proc/tessarin-output")}) {
    auto r = run("run CT.SheppLogan --config " + cfg.string() + " --output " + out.string());
    EXPECT_EQ(r.exitCode, 1) << out;
    EXPECT_NE(r.err.find("output folder " + out.string()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Unsupported pixel type"), std::string::npos) << r.err;
  }
}

// Ctrl-C while the outputs are being written (raised inside the process by a preloaded write): the save stops,
// the temporary file goes, files already written are removed, the output folder the command made goes too, and
// the exit code is 130 for every command.
TEST_F(RunTest, InterruptDuringSaveLeavesNothingBehind) {
  writeForwardPipeline();
  std::string const inputs = " --input " + projections().string() + " " + phantom().string();
  struct Case {
    std::string args;
    std::string message;
  };
  for (auto const& c : std::vector<Case>{
           {"run CT.ConeBeamForward" + inputs, "CT.ConeBeamForward was cancelled while saving; nothing was saved"},
           {"pipeline " + (m_dir / "steps.xml").string() + inputs, "the pipeline was cancelled while saving"},
           {"demo --size 16 --frames 24 --detector 24", "the demo was cancelled; nothing was saved"}}) {
    SCOPED_TRACE(c.args);
    fs::path out = m_dir / "out";
    auto r = run(c.args + " --output " + out.string(), std::string("LD_PRELOAD=") + TESSARIN_INTERRUPT_PRELOAD);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out)) << testing::PrintToString(filesIn(out));
    fs::remove_all(out);
  }
}

// SIGTERM and SIGHUP (what `timeout`, batch schedulers and container stops send) stop a run as Ctrl-C does: no
// hidden partial file stays in a folder that was there before, and the exit code is 130. What a process killed
// outright left there (its staging folder, a writer's temporary file) goes with the next run.
TEST_F(RunTest, TerminationSignalsDuringSaveLeaveNothingBehind) {
  std::string const args = "run CT.ConeBeamForward --input " + projections().string() + " " + phantom().string();
  pid_t const gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::string const dead = std::to_string(gone);
  for (std::string signal : {"TERM", "HUP"}) {
    SCOPED_TRACE(signal);
    fs::path out = m_dir / "out";
    // A killed run's staging folder holds the lock file it made first.
    fs::create_directories(out / (".tessarin-staging." + dead));
    std::ofstream(out / (".tessarin-staging." + dead) / ".lock") << "";
    std::ofstream(out / (".tessarin-staging." + dead) / "projections.tsr") << "half";
    std::ofstream(out / (".projections.nrrd." + dead + ".3.tmp")) << "half";
    auto r = run(args + " --output " + out.string(),
                 "TESSARIN_PRELOAD_SIGNAL=" + signal + " LD_PRELOAD=" + TESSARIN_INTERRUPT_PRELOAD);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("cancelled while saving; nothing was saved"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(out));  // it was there before the run
    EXPECT_TRUE(filesIn(out).empty()) << testing::PrintToString(filesIn(out));
    fs::remove_all(out);
  }
}

// A SIGTERM stops the long computations between their frames: the spectral simulation with its defaults (400
// frames of 512^2) and `ml SimulateCBCT` with its reconstruction (360 frames of 512^2) end soon after it, as
// cancelled runs, and leave no output folder. Each would compute for minutes on two threads.
TEST_F(RunTest, LongSimulationsStopSoonAfterASignal) {
  fs::path const reconstruct = writeConfig("simulate.xml", "  <param name=\"reconstruct\" value=\"1\" />\n");
  std::string const threads = "LP_NUM_THREADS=2 OMP_NUM_THREADS=2";
  struct Case {
    char const* what;
    std::string args;
    char const* started;  ///< on standard error once the computation runs (empty: the operation prints nothing)
    int delayMs;          ///< after `started`
  };
  for (Case const& c : {Case{"spectral", "run CT.SpectralXRaySimulation --input " + phantom().string(),
                             "Starting spectral X-ray simulation", 1000},
                        Case{"SimulateCBCT", "ml SimulateCBCT --input " + phantom().string() + " --config " +
                                                 reconstruct.string(),
                             "", 2000}}) {
    SCOPED_TRACE(c.what);
    fs::path const out = m_dir / (std::string("out-") + c.what);
    auto r = runAndSignal(c.args + " --output " + out.string(), threads, c.started, SIGTERM,
                          std::chrono::milliseconds(c.delayMs));
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_LT(r.secondsToEnd, 1.0 * Tessarin::Test::kSanitizerSlowdown) << r.err;
    EXPECT_NE(r.err.find("cancelled; nothing was saved"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// A run that is stopped or fails after its first output is complete (the signal comes while the second file is
// written, or the second file's name is taken by a folder) leaves the previous run's files with their contents:
// outputs go into the folder together or not at all.
TEST_F(RunTest, AStoppedOrFailedRunKeepsThePreviousOutputsWhole) {
  std::string const args = "run CT.ConeBeamForward --input " + projections().string() + " " + phantom().string() +
                           " --output " + (m_dir / "out").string();
  ASSERT_EQ(run(args).exitCode, 0);
  std::vector<std::string> const previous = filesIn(m_dir / "out");
  ASSERT_EQ(previous, (std::vector<std::string>{"projections.nrrd", "projections.tsr"}));
  std::vector<std::string> contents;
  for (auto const& f : previous) contents.push_back(TessarinTest::slurp(m_dir / "out" / f));
  // The native file is written first and is larger than this; the signal comes while the NRRD copy is written.
  std::uintmax_t const first = fs::file_size(m_dir / "out" / "projections.tsr");
  std::string const preload = "TESSARIN_PRELOAD_AFTER_BYTES=" + std::to_string(first + 1024) +
                              " LD_PRELOAD=" + TESSARIN_INTERRUPT_PRELOAD;
  for (std::string signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    auto r = run(args, "TESSARIN_PRELOAD_SIGNAL=" + signal + " " + preload);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(filesIn(m_dir / "out"), previous);
    for (std::size_t i = 0; i < previous.size(); ++i)
      EXPECT_EQ(TessarinTest::slurp(m_dir / "out" / previous[i]), contents[i]) << previous[i];
  }
}

// A run whose compute fails removes the output folder it made (and the missing parents it made with it), but
// never a folder that was there before.
TEST_F(RunTest, AFailedRunRemovesTheOutputFolderItMade) {
  // Refused before computing unless lenient; taken leniently, it fails in compute.
  fs::path cfg = writeConfig("bad.xml", "<param name=\"type\" value=\"5124\" />");
  fs::path const made = m_dir / "new" / "deeper";
  auto r = run("run CT.SheppLogan --lenient --config " + cfg.string() + " --output " + made.string());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("nothing was saved"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(m_dir / "new"));

  fs::create_directories(m_dir / "there");
  r = run("run CT.SheppLogan --lenient --config " + cfg.string() + " --output " + (m_dir / "there").string());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(fs::is_directory(m_dir / "there"));

  writeForwardPipeline();
  r = run("pipeline " + (m_dir / "steps.xml").string() + " --input " + phantom().string() + " --output " +
          made.string());
  EXPECT_NE(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(m_dir / "new"));
}

// A run whose later save fails (the NRRD copy's name is taken by a folder) removes the native file it already
// wrote and says so: no half result passes for a whole one.
TEST_F(RunTest, AFailedLaterSaveRemovesTheOutputsAlreadyWritten) {
  writeForwardPipeline();
  std::string const inputs = " --input " + projections().string() + " " + phantom().string();
  struct Case {
    std::string args;
    std::string stem;  // what the command names its output
  };
  for (auto const& c : std::vector<Case>{{"run CT.ConeBeamForward" + inputs, "projections"},
                                         {"pipeline " + (m_dir / "steps.xml").string() + inputs, "step1"}}) {
    SCOPED_TRACE(c.args);
    fs::path out = m_dir / "out";
    fs::create_directories(out / (c.stem + ".nrrd") / "occupied");
    auto r = run(c.args + " --output " + out.string());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot save"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the outputs already written were removed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out / (c.stem + ".tsr")));
    EXPECT_TRUE(fs::is_directory(out / (c.stem + ".nrrd") / "occupied"));  // not ours to remove
    fs::remove_all(out);
  }
}

// The disk fills up while the outputs are written (every write fails after the first 16 KiB): the run fails
// with the reason, and the outputs of the previous run keep their contents.
TEST_F(RunTest, AFullDiskFailsTheRunAndKeepsThePreviousOutputs) {
  std::string const args = "run CT.ConeBeamForward --input " + projections().string() + " " + phantom().string() +
                           " --output " + (m_dir / "out").string();
  ASSERT_EQ(run(args).exitCode, 0);
  std::vector<std::string> const previous = filesIn(m_dir / "out");
  ASSERT_FALSE(previous.empty());
  std::vector<std::string> contents;
  for (auto const& f : previous) contents.push_back(TessarinTest::slurp(m_dir / "out" / f));

  auto r = run(args, std::string("TESSARIN_PRELOAD_DISK_FULL=1 LD_PRELOAD=") + TESSARIN_INTERRUPT_PRELOAD);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(filesIn(m_dir / "out"), previous) << "no temporary file is left behind";
  for (std::size_t i = 0; i < previous.size(); ++i)
    EXPECT_EQ(TessarinTest::slurp(m_dir / "out" / previous[i]), contents[i]) << previous[i];
}

// A matrix save inside `run` writes into the output folder: its folder key resolves against --output (not the
// working directory), an empty one is the output folder itself, and one that leads out of it is refused before
// anything is written; a file name with a folder in it is refused too.
TEST_F(RunTest, AMatrixSaveStaysInsideTheOutputFolder) {
  auto config = [&](std::string const& body) {
    fs::path path = m_dir / "save.xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<properties name=\"ProjectionMatrixIoAlgorithm\">\n"
                           "<param name=\"mode\" value=\"1\" /><param name=\"matrixFormat\" value=\"0\" />"
                        << body << "</properties>\n";
    return path;
  };
  std::string const head = "run CT.ProjectionMatrixIoAlgorithm --input " + projections().string() + " --config ";
  fs::path const out = m_dir / "out";
  struct Case {
    char const* name;
    std::string body;
    fs::path file;  // where the matrices go
  };
  for (auto const& c : std::vector<Case>{{"relative", "<param name=\"path\" value=\"mats\" />", out / "mats" / "P_CV.txt"},
                                         {"empty", "", out / "P_CV.txt"}}) {
    SCOPED_TRACE(c.name);
    std::string stdoutText, stderrText;
    EXPECT_EQ(run(head + config(c.body).string() + " --output " + out.string(), stdoutText, stderrText), 0)
        << stderrText;
    EXPECT_TRUE(fs::exists(c.file)) << testing::PrintToString(filesIn(out));
    EXPECT_FALSE(fs::exists(m_dir / "mats"));  // not in the working directory
    fs::remove_all(out);
  }
  struct Refusal {
    char const* name;
    std::string body;
    int code;
    std::string message;
  };
  for (auto const& c : std::vector<Refusal>{
           {"parent", "<param name=\"path\" value=\"../escape\" />", 2,
            "the folder '../escape' of key 'path' lies outside the output folder"},
           {"deeper parent", "<param name=\"path\" value=\"a/../../escape\" />", 2, "lies outside the output folder"},
           {"name too long", "<param name=\"path\" value=\"" + std::string(300, 'm') + "\" />", 2,
            "is 300 characters long; a name takes at most 255 (name too long)"},
           {"name with a folder", "<param name=\"outputFilename\" value=\"../../escape\" />", 1,
            "failed with status"}}) {
    SCOPED_TRACE(c.name);
    std::string stdoutText, stderrText;
    EXPECT_EQ(run(head + config(c.body).string() + " --output " + out.string(), stdoutText, stderrText), c.code)
        << stderrText;
    EXPECT_NE(stderrText.find(c.message), std::string::npos) << stderrText;
    EXPECT_FALSE(fs::exists(m_dir / "escape"));
    EXPECT_FALSE(fs::exists(m_dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(m_dir.parent_path() / "escape.txt"));
    fs::remove_all(out);
  }
}

// The command line writes only into --output, inside its whole-or-nothing commit: a matrix folder given as an
// absolute path elsewhere, or reached through a symbolic link out of the output folder, is refused naming the
// key; an absolute path inside it is taken, and every file the algorithm wrote is listed with the outputs.
TEST_F(RunTest, ConfiguredSavePathsStayInsideTheOutputFolderAndAreListed) {
  fs::path const out = m_dir / "out", elsewhere = m_dir / "elsewhere";
  auto config = [&](std::string const& folder) {
    fs::path path = m_dir / "save.xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<properties name=\"ProjectionMatrixIoAlgorithm\">\n"
                           "<param name=\"mode\" value=\"1\" /><param name=\"matrixFormat\" value=\"0\" />"
                           "<param name=\"path\" value=\"" << folder << "\" /></properties>\n";
    return path;
  };
  std::string const head = "run CT.ProjectionMatrixIoAlgorithm --input " + projections().string() + " --config ";
  struct Refusal {
    char const* name;
    std::string folder;
    std::string message;
  };
  for (auto const& c : std::vector<Refusal>{
           {"absolute elsewhere", elsewhere.string(), "the folder '" + elsewhere.string() + "' of key 'path' lies outside"},
           {"through a symlink", "link/mats", "of key 'path' lies outside the output folder " + out.string() +
                                                  " (through a symbolic link)"}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(out);
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, out / "link");
    auto r = run(head + config(c.folder).string() + " --output " + out.string());
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(filesIn(elsewhere).empty()) << testing::PrintToString(filesIn(elsewhere));
    fs::remove_all(out);
    fs::remove_all(elsewhere);
  }
  auto r = run(head + config((out / "mats").string()).string() + " --output " + out.string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "mats" / "P_CV.txt"));
  EXPECT_NE(r.out.find((out / "mats" / "P_CV.txt").string() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(filesIn(out), (std::vector<std::string>{"mats", "projections.nrrd", "projections.tsr"}));
}

// A matrix file that is no matrix file (here the process's own environment) is refused with a short, escaped
// excerpt of what it holds, never the whole text.
TEST_F(RunTest, ErrorLinesQuoteAShortEscapedExcerptOfAFile) {
  fs::path const cfg = m_dir / "load.xml";
  std::ofstream(cfg) << "<?xml version=\"1.0\"?>\n<properties name=\"ProjectionMatrixIoAlgorithm\">\n"
                        "<param name=\"mode\" value=\"0\" /><param name=\"matrixFormat\" value=\"0\" />"
                        "<param name=\"path\" value=\"/proc/self/environ\" /></properties>\n";
  std::string const secret = "TESSARIN_TEST_SECRET=do-not-print-" + std::string(200, 'x');
  char const* home = std::getenv("HOME");
  std::string const env = "env -i HOME=" + std::string(home ? home : "/tmp") + " TESSARIN_PLUGIN_PATH=" +
                          TessarinTest::pluginPath() + " TESSARIN_TEST_PADDING=" + std::string(40, 'p') + " " + secret;
  auto r = run("run CT.ProjectionMatrixIoAlgorithm --input " + projections().string() + " --config " + cfg.string() +
                   " --output " + (m_dir / "out").string(),
               env);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("to double. (/proc/self/environ line 1)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("do-not-print"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\\x00"), std::string::npos) << r.err;  // the separator, escaped
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 400u) << line;
}

// Without an OpenGL context (no EGL vendor library can be found) a GPU reconstruction fails with a message and
// exit code 1, never an abort, and saves nothing.
TEST_F(RunTest, WithoutAnOpenGLContextAGpuRunFailsWithAMessage) {
  fs::path const cfg = writeConfig("fdk.xml", kFdk);
  fs::path const out = m_dir / "out";
  auto r = run("run CT.Reconstruction --input " + projections().string() + " " + phantom().string() + " --config " +
                   cfg.string() + " --output " + out.string(),
               "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("needs an OpenGL context, and none could be made"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing was saved"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out / "volume.nrrd"));
  EXPECT_TRUE(r.out.empty()) << r.out;
}

// A value that parses but cannot be meant (a subset larger than the acquisition, no iterations, a voxel of no
// channels) is a configuration error like a misspelt key: exit 2, the key and the file named, nothing computed.
TEST_F(RunTest, MeaninglessSolverCountsAndVoxelValuesAreConfigurationErrors) {
  struct Case {
    char const* what;
    std::string body;
    std::string message;
  };
  std::string const sart = "  <param name=\"problem\" value=\"LeastSquaresProblem\" />\n"
                           "  <param name=\"solver\" value=\"SART\" />\n";
  for (auto const& c : std::vector<Case>{
           {"negative subset size", sart + "<param name=\"subsetSize\" value=\"-3\" />",
            "the value '-3' of key 'subsetSize' is not an integer from 1 to"},
           {"no iterations", sart + "<param name=\"maxIterations\" value=\"0\" />",
            "the value '0' of key 'maxIterations' is not an integer of at least 1"},
           {"no channels",
            std::string(kFdk) + "<properties name=\"VolumeDescriptor\"><param name=\"channels\" value=\"0\" /></properties>",
            "the value '0' of key 'VolumeDescriptor/channels' is not an integer from 1 to 4"},
           // These three were taken (a NaN shift, a scale of 0), or ended at compute in "No usable projection
           // matrix for frame 0" (a NaN centre).
           {"NaN intensity shift",
            std::string(kFdk) + "<properties name=\"VolumeDescriptor\"><param name=\"shift\" value=\"nan\" /></properties>",
            "the value 'nan' of key 'VolumeDescriptor/shift' is not a finite number"},
           {"intensity scale 0",
            std::string(kFdk) + "<properties name=\"VolumeDescriptor\"><param name=\"scale\" value=\"0\" /></properties>",
            "the value '0' of key 'VolumeDescriptor/scale' is not a finite number other than 0"},
           {"NaN centre",
            std::string(kFdk) +
                "<properties name=\"VolumeDescriptor\"><param name=\"center\" value=\"0 nan 0\" /></properties>",
            "the value '0 nan 0' of key 'VolumeDescriptor/center' is not three numbers from -1000000 to 1000000"},
           // Taken before: a far centre ended at compute in "No usable projection matrix for frame 0", a scale
           // of 0 made every voxel NaN (exit 0), a voxel of 1e300 mm overflowed the frames' matrices.
           {"far centre",
            std::string(kFdk) +
                "<properties name=\"VolumeDescriptor\"><param name=\"center\" value=\"0 1e300 0\" /></properties>",
            "the value '0 1e300 0' of key 'VolumeDescriptor/center' is not three numbers from -1000000 to 1000000"},
           {"huge voxels",
            std::string(kFdk) +
                "<properties name=\"VolumeDescriptor\"><param name=\"spacing\" value=\"1 1 1e300\" /></properties>",
            "the value '1 1 1e300' of key 'VolumeDescriptor/spacing' is not three numbers above 0 and of at most 10000"},
           {"zero stored scale", std::string(kFdk) + "<param name=\"shiftAndScale\" value=\"0 0\" />",
            "the value '0 0' of key 'shiftAndScale' is not a finite shift and a finite scale other than 0"},
           {"NaN stored shift", std::string(kFdk) + "<param name=\"shiftAndScale\" value=\"nan 1\" />",
            "the value 'nan 1' of key 'shiftAndScale' is not a finite shift and a finite scale other than 0"},
           {"unknown solver", "<param name=\"problem\" value=\"LeastSquaresProblem\" /><param name=\"solver\" value=\"FKD\" />",
            "the value 'FKD' of key 'solver' is not one of"}}) {
    SCOPED_TRACE(c.what);
    fs::path cfg = writeConfig("cfg.xml", c.body);
    fs::path out = m_dir / "refused";
    auto r = run("run CT.Reconstruction --input " + projections().string() + " --config " + cfg.string() +
                 " --output " + out.string());
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(cfg.string() + ": " + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was computed"), std::string::npos) << r.err;
    EXPECT_TRUE(filesIn(out).empty());
  }
}

// An --output the system cannot take as a name is refused before anything runs, saying why: no abort, no folder.
TEST_F(RunTest, AnOutputPathTooLongIsRefusedWithTheReason) {
  std::string longPath = m_dir.string();
  while (longPath.size() < 5000) longPath += "/" + std::string(200, 'd');
  struct Case {
    char const* what;
    std::string output;
    std::string message;
  };
  for (Case const& c : {Case{"a path longer than the system takes", longPath, "characters long; a path takes at most 4095"},
                        Case{"a name longer than the system takes", (m_dir / std::string(300, 'n')).string(),
                             "a name takes at most 255 (name too long)"}}) {
    SCOPED_TRACE(c.what);
    auto r = run("run CT.SheppLogan --output " + c.output);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("filesystem_error"), std::string::npos) << r.err;
    // A name past the system's limit cannot exist; asking throws unless the error is taken as a code.
    std::error_code ec;
    EXPECT_FALSE(fs::exists(m_dir / std::string(200, 'd'), ec)) << "nothing is made";
    EXPECT_FALSE(fs::exists(m_dir / std::string(300, 'n'), ec));
  }
}

// The disk fills up just after the native file's first bytes: each file's line says why it failed and names it
// where it was to go, never inside the run's hidden staging folder.
TEST_F(RunTest, AFullDiskNamesTheReasonForEachFile) {
  std::string const args = "run CT.ConeBeamForward --input " + projections().string() + " " + phantom().string() +
                           " --output " + (m_dir / "out").string();
  // The output folder's probe and the native file's header get through; every write after them fails.
  auto r = run(args, std::string("TESSARIN_PRELOAD_AFTER_BYTES=6 TESSARIN_PRELOAD_DISK_FULL=1 LD_PRELOAD=") +
                         TESSARIN_INTERRUPT_PRELOAD);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  for (char const* file : {"projections.tsr: item 0: write failed: No space left on device",
                           "projections.nrrd: write failed: No space left on device"})
    EXPECT_NE(r.err.find("cannot save " + (m_dir / "out" / file).string()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(".tessarin-staging"), std::string::npos) << r.err;
}
