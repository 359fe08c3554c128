// `tessarin run CT.ConeBeamReconLoaderExtra` on a raw acquisition folder named by the configuration's
// "location": the preprocessed frames are saved (native file and NRRD copy); a folder without frames fails and saves nothing.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

class AcquisitionRunTest : public TessarinTest::TessarinProcessTest {
protected:
  void writeConfig(fs::path const& location, std::string const& extra = {}) {
    std::ofstream cfg(m_dir / "load.xml");
    cfg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<properties name=\"ConeBeamReconLoaderExtra\">\n"
           "  <param name=\"location\" value=\""
        << location.string()
        << "\" />\n"
        << extra << "</properties>\n";
  }
  /// Three 32 x 448 frames (a row of the detector table), every frame one constant value.
  fs::path writeFrames() {
    fs::path const scan = m_dir / "scan";
    fs::create_directories(scan);
    for (int k = 0; k < 3; ++k) {
      std::ofstream f(scan / ("p" + std::to_string(k) + ".raw"), std::ios::binary);
      auto const v = static_cast<std::uint16_t>(1000 + 500 * k);
      for (int i = 0; i < 32 * 448; ++i) f.put(char(v & 0xFF)).put(char(v >> 8));
    }
    return scan;
  }
};

}  // namespace

TEST_F(AcquisitionRunTest, LoadsARawFolderAndSavesTheFrames) {
  fs::path const scan = writeFrames();
  writeConfig(scan);
  std::string out, err;
  int code = run("run CT.ConeBeamReconLoaderExtra --config " + (m_dir / "load.xml").string() + " --output " +
                     (m_dir / "result").string(),
                 out, err);
  ASSERT_EQ(code, 0) << err;
  // The run names every file it wrote, one per line; the NRRD copy is readable without the CT plug-in.
  std::string file;
  for (std::size_t b = 0, e; b < out.size(); b = e + 1) {
    e = out.find('\n', b);
    if (e == std::string::npos) e = out.size();
    std::string const line = out.substr(b, e - b);
    if (line.size() > 5 && line.compare(line.size() - 5, 5, ".nrrd") == 0) file = line;
  }
  ASSERT_TRUE(fs::exists(file)) << out;
  auto set = IO::loadImageSet(file);
  ASSERT_TRUE(set);
  int frames = set->size() == 1 ? set->get(0)->descriptor().slices() : set->size();
  EXPECT_EQ(frames, 3);
}

// The configuration `describe` prints names the key that says where the acquisition is, with a line saying
// so, and the described file with the folder filled in loads it.
TEST_F(AcquisitionRunTest, DescribeListsTheLocation) {
  std::string out, err;
  ASSERT_EQ(run("describe CT.ConeBeamReconLoaderExtra", out, err), 0) << err;
  auto const at = out.find("<param name=\"location\"");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("the acquisition folder", at), std::string::npos) << out;
  fs::path const scan = writeFrames();
  std::string described = out;
  described.replace(described.find("value=\"\"", at), 8, "value=\"" + scan.string() + "\"");
  std::ofstream(m_dir / "described.xml") << described;
  EXPECT_EQ(run("run CT.ConeBeamReconLoaderExtra --config " + (m_dir / "described.xml").string() + " --output " +
                    (m_dir / "result").string(),
                out, err),
            0)
      << err;
}

// The frames are preprocessed on as many threads as the user gives the CPU parts (OMP_NUM_THREADS), not on
// every core regardless.
TEST_F(AcquisitionRunTest, PreprocessingUsesTheThreadsItIsGiven) {
  writeConfig(writeFrames());
  for (int threads : {1, 3}) {
    auto r = run("run CT.ConeBeamReconLoaderExtra --config " + (m_dir / "load.xml").string() + " --output " +
                     (m_dir / "result").string(),
                 "OMP_NUM_THREADS=" + std::to_string(threads));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Using " + std::to_string(threads) + " threads for pre-processing."), std::string::npos)
        << r.err;
  }
}

// On a terminal (util-linux `script` gives the run one) a log line printed while the progress bar is drawn
// starts a line of its own: the bar's line is cleared first, and no log line is glued to the bar.
TEST_F(AcquisitionRunTest, LogLinesAreNotGluedToTheProgressBar) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no `script` to give the run a terminal";
  writeConfig(writeFrames());
  std::string const command = std::string(TESSARIN_BIN_DIR) + "/tessarin run CT.ConeBeamReconLoaderExtra --config " +
                              (m_dir / "load.xml").string() + " --output " + (m_dir / "result").string();
  std::string const onTerminal = "script -qec '" + command + "' " + (m_dir / "terminal.txt").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(onTerminal.c_str()), 0);
  std::string const screen = TessarinTest::slurp(m_dir / "terminal.txt");
  ASSERT_NE(screen.find("100%"), std::string::npos) << "no bar was drawn:\n" << screen;
  std::size_t logs = 0;
  for (std::size_t at = screen.find("[info] "); at != std::string::npos; at = screen.find("[info] ", at + 1), ++logs) {
    bool const ownLine = at == 0 || screen[at - 1] == '\n' || screen.compare(at - 3, 3, "\033[K") == 0;
    EXPECT_TRUE(ownLine) << screen.substr(at > 80 ? at - 80 : 0, 120);
  }
  EXPECT_GT(logs, 2u) << screen;
}

TEST_F(AcquisitionRunTest, AFolderWithoutFramesFails) {
  fs::create_directories(m_dir / "empty");
  writeConfig(m_dir / "empty");
  std::string out, err;
  int code = run("run CT.ConeBeamReconLoaderExtra --config " + (m_dir / "load.xml").string() + " --output " +
                     (m_dir / "result").string(),
                 out, err);
  // A data error, not a configuration error.
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("No frames were loaded"), std::string::npos) << err;
  // The output folder is made and probed before the work starts; a failed run leaves nothing in it.
  EXPECT_TRUE(!fs::exists(m_dir / "result") || fs::is_empty(m_dir / "result"));
}

// The acquisition's parameter tree is read as strictly as any configuration: a misspelt key or block, or a value
// that does not parse, in the folder's parameters.xml or in --config fails the run naming the key and the file;
// --lenient makes them warnings and the frames are saved. A misspelt key is a configuration error (exit code 2)
// wherever it is, while a folder that cannot be loaded is a data error (exit code 1).
TEST_F(AcquisitionRunTest, UnknownKeysAndUnparsableValuesAreRefusedUnlessLenient) {
  fs::path const scan = writeFrames();
  fs::path const parameters = scan / "parameters.xml";
  struct Case {
    char const* what;
    std::string parameterFile;  // the body of parameters.xml, or none
    std::string config;         // more keys of --config
    std::string message;
    std::string source;
  };
  for (auto const& c : std::vector<Case>{
           {"misspelt block in the folder", "<properties name=\"ReconLoder\"><param name=\"loadSkip\" value=\"1\" /></properties>",
            "", "the acquisition loader reads no block 'ReconLoder'", parameters.string()},
           {"misspelt key in the folder", "<properties name=\"ReconLoader\"><param name=\"loadSkp\" value=\"1\" /></properties>",
            "", "the acquisition loader reads no key 'ReconLoader/loadSkp'", parameters.string()},
           {"unparsable value in the folder",
            "<properties name=\"ReconLoader\"><param name=\"loadSkip\" value=\"two\" /></properties>", "",
            "the value 'two' of key 'ReconLoader/loadSkip' is not an integer", parameters.string()},
           // A negative count was read as "every frame".
           {"negative frame count in the folder",
            "<properties name=\"ReconLoader\"><param name=\"loadSkip\" value=\"-1\" /></properties>", "",
            "the value '-1' of key 'ReconLoader/loadSkip' is not an integer of at least 0", parameters.string()},
           {"misspelt key in the configuration", "", "<param name=\"frameSkp\" value=\"1\" />",
            "the acquisition loader reads no key 'frameSkp'", "the configuration"},
           {"unparsable value in the configuration", "", "<param name=\"frameSkip\" value=\"one\" />",
            "the value 'one' of key 'frameSkip' is not an integer", "the configuration"}}) {
    SCOPED_TRACE(c.what);
    fs::remove(parameters);
    if (!c.parameterFile.empty())
      std::ofstream(parameters) << "<?xml version=\"1.0\"?>\n<properties name=\"Properties\">" << c.parameterFile
                                << "</properties>\n";
    writeConfig(scan, c.config);
    std::string const args =
        "run CT.ConeBeamReconLoaderExtra --config " + (m_dir / "load.xml").string() + " --output " + (m_dir / "result").string();
    std::string out, err;
    // A configuration error, whichever file it is in: exit code 2 as for any other configuration.
    EXPECT_EQ(run(args, out, err), 2) << err;
    EXPECT_NE(err.find(c.source + ": " + c.message), std::string::npos) << c.message << "\n" << err;
    EXPECT_FALSE(fs::exists(m_dir / "result"));
    // The same loader as a pipeline step.
    std::ofstream(m_dir / "steps.xml") << "<?xml version=\"1.0\"?>\n<properties name=\"pipeline\"><properties name=\"step\">"
                                          "<param name=\"algorithm\" value=\"CT.ConeBeamReconLoaderExtra\" />"
                                          "<param name=\"name\" value=\"frames\" /><param name=\"inputs\" value=\"\" />"
                                          "<properties name=\"configuration\"><param name=\"location\" value=\""
                                       << scan.string() << "\" />" << c.config << "</properties></properties></properties>\n";
    EXPECT_EQ(run("pipeline " + (m_dir / "steps.xml").string() + " --output " + (m_dir / "result").string(), out, err), 2)
        << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.message << "\n" << err;
    EXPECT_FALSE(fs::exists(m_dir / "result"));

    EXPECT_EQ(run(args + " --lenient", out, err), 0) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(m_dir / "result"));
    fs::remove_all(m_dir / "result");
  }
}

// What a refused calibration asks for is what the loader gives: frames loaded with their detector values are
// taken (and fail later, having no beads), frames loaded as line integrals are refused naming the other kind.
TEST_F(AcquisitionRunTest, TheCalibrationTakesFramesLoadedWithTheirDetectorValues) {
  fs::path const scan = writeFrames();
  for (bool const detectorValues : {true, false}) {
    SCOPED_TRACE(detectorValues ? "detector values" : "line integrals");
    fs::remove_all(m_dir / "frames");
    writeConfig(scan, std::string("<param name=\"originalValues\" value=\"") + (detectorValues ? "1" : "0") + "\" />");
    std::string out, err;
    ASSERT_EQ(run("run CT.ConeBeamReconLoaderExtra --config " + (m_dir / "load.xml").string() + " --output " +
                      (m_dir / "frames").string(),
                  out, err),
              0)
        << err;
    fs::path tsr;
    for (auto const& e : fs::directory_iterator(m_dir / "frames"))
      if (e.path().extension() == ".tsr") tsr = e.path();
    ASSERT_FALSE(tsr.empty());
    run("run CT.ConeBeamCalibration --input " + tsr.string() + " --output " + (m_dir / "calibration").string(), out, err);
    bool const refused = err.find("does not accept the given inputs") != std::string::npos;
    EXPECT_EQ(refused, !detectorValues) << err;
    if (refused) {
      EXPECT_NE(err.find("it accepts: cone-beam frames of raw detector intensities"), std::string::npos) << err;
    }
  }
}

// Pixel matrices need the detector's size in mm: a folder without "detSizeX"/"detSizeY" is a data error named
// at load (exit 1), where it loaded with a 1 mm pitch and a reconstruction failed later with "Failed to
// construct filter kernel"; with the sizes it loads.
TEST_F(AcquisitionRunTest, PixelMatricesWithoutADetectorSizeAreRefusedAtLoad) {
  fs::path const scan = writeFrames();
  {
    std::ofstream cameras(scan / "cameras.txt");
    for (int f = 0; f < 3; ++f) {
      double const a = 0.5 * f, c = std::cos(a), s = std::sin(a);
      // K [R | t] with f = 1000 px, the principal point at the frame's centre, the source 600 mm from the axis.
      double const R[3][3] = {{c, s, 0}, {0, 0, -1}, {-s, c, 0}}, t[3] = {0, 0, 600};
      double const K[3][3] = {{1000, 0, 15.5}, {0, 1000, 223.5}, {0, 0, 1}};
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 4; ++k) {
          double v = 0;
          for (int m = 0; m < 3; ++m) v += K[r][m] * (k < 3 ? R[m][k] : t[m]);
          cameras << v << (r == 2 && k == 3 ? "\n" : " ");
        }
    }
  }
  for (bool const sized : {false, true}) {
    SCOPED_TRACE(sized ? "with a detector size" : "without");
    std::ofstream(scan / "parameters.xml")
        << "<?xml version=\"1.0\"?>\n<properties name=\"Properties\"><properties name=\"Geometry\">"
           "<param name=\"matrices\" value=\"cameras.txt\" />"
        << (sized ? "<param name=\"detSizeX\" value=\"16\" /><param name=\"detSizeY\" value=\"224\" />" : "")
        << "</properties></properties>\n";
    writeConfig(scan);
    std::string out, err;
    int const code = run("run CT.ConeBeamReconLoaderExtra --config " + (m_dir / "load.xml").string() + " --output " +
                             (m_dir / "result").string(),
                         out, err);
    if (sized) {
      EXPECT_EQ(code, 0) << err;
    } else {
      EXPECT_EQ(code, 1) << err;
      EXPECT_NE(err.find("\"Geometry\"/\"matrices\" names " + (scan / "cameras.txt").string() +
                         ", but the block gives no detector size"),
                std::string::npos)
          << err;
      EXPECT_FALSE(fs::exists(m_dir / "result"));
    }
  }
}
