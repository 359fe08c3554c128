// The workstation started the way a user starts it: offscreen and, where Xvfb is installed, on an X display.
#include "TessarinProcess.h"

#include <set>

namespace WorkstationTestFile {

using namespace TessarinTest;

class WorkstationTest : public TessarinProcessTest {
protected:
  /// Runs tessarin-workstation with `display` as its platform set-up ("QT_QPA_PLATFORM=offscreen" or an
  /// xvfb-run prefix).
  ProcessResult workstation(std::string const& args, std::string const& display) {
    auto out = m_dir / "ws-stdout.txt";
    auto err = m_dir / "ws-stderr.txt";
    std::string const cmd = "cd " + m_dir.string() + " && TESSARIN_PLUGIN_PATH=" + pluginPath() + " " + display +
                            " " + std::string(TESSARIN_BIN_DIR) + "/tessarin-workstation " + args + " >" +
                            out.string() + " 2>" + err.string();
    int const status = std::system(cmd.c_str());
    ProcessResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  static std::set<std::string> lines(std::string const& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.insert(line);
    return out;
  }
};

// The menu holds every algorithm the command line lists, by the same menu path, on either display.
TEST_F(WorkstationTest, MenuListsEveryAlgorithmOfTheCommandLine) {
  ProcessResult const listed = run("algorithms", "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::set<std::string> expected;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) {
    auto const start = line.find_first_not_of(' ', line.find(' '));
    if (start == std::string::npos) continue;
    std::string path = line.substr(start);
    if (auto const tag = path.find("  ("); tag != std::string::npos) path = path.substr(0, tag);
    expected.insert(path);
  }
  ASSERT_TRUE(expected.count("CT;CT Reconstruction")) << listed.out;

  std::vector<std::string> displays = {"QT_QPA_PLATFORM=offscreen"};
  if (std::system("command -v xvfb-run >/dev/null 2>&1") == 0) displays.push_back("xvfb-run -a");
  for (auto const& display : displays) {
    SCOPED_TRACE(display);
    ProcessResult const menu = workstation("--list-menu", display);
    ASSERT_EQ(menu.exitCode, 0) << menu.err;
    std::set<std::string> const got = lines(menu.out);
    for (auto const& path : expected) EXPECT_TRUE(got.count(path)) << path << "\n" << menu.out;
  }
}

// Projections in, the reconstruction opened by its menu path and computed, the window saved as a picture.
TEST_F(WorkstationTest, ReconstructsASimulatedScanAndSavesTheWindow) {
  ProcessResult const demo =
      run("demo --size 32 --frames 36 --detector 48 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  fs::path const shot = m_dir / "window.png";
  ProcessResult const r = workstation("--input " + (m_dir / "scan" / "projections.tsr").string() +
                                          " --open \"CT;CT Reconstruction\" --compute --screenshot window " +
                                          shot.string() + " --quit",
                                      "QT_QPA_PLATFORM=offscreen");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(shot)) << r.out << r.err;
  std::ifstream png(shot, std::ios::binary);
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  EXPECT_GT(fs::file_size(shot), 10000u);  // a window with views and a panel, not a blank image
}

// A menu path nobody registered is refused, not silently ignored.
TEST_F(WorkstationTest, AnUnknownAlgorithmFails) {
  ProcessResult const r = workstation("--open \"CT;No Such Thing\" --quit", "QT_QPA_PLATFORM=offscreen");
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
}

}  // namespace WorkstationTestFile
