// Runs the `tessarin` command line as a subprocess, the way a user does.
#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using TessarinTest::pluginPath;
using TessarinTest::slurp;
using Result = TessarinTest::ProcessResult;

class AppTest : public TessarinTest::TessarinProcessTest {};

}  // namespace

TEST_F(AppTest, PluginsListsTheCTPluginWithItsDependencies) {
  auto r = run("plugins");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto ct = r.out.find("Tessarin.CT\n");
  ASSERT_NE(ct, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  author:       Tessarin GmbH\n", ct), std::string::npos);
  EXPECT_NE(r.out.find("  description:  Plugin for Computed Tomography and interventional X-Ray\n", ct),
            std::string::npos);
  EXPECT_NE(r.out.find("  dependencies: Tessarin.Reg, Tessarin.Seg, Tessarin.Dicom, Tessarin.ML\n", ct),
            std::string::npos);
  // Every dependency is initialised, and listed, before the CT plug-in.
  for (auto dep : {"Tessarin.Reg\n", "Tessarin.Seg\n", "Tessarin.Dicom\n", "Tessarin.ML\n"}) {
    auto at = r.out.find(dep);
    ASSERT_NE(at, std::string::npos) << dep;
    EXPECT_LT(at, ct) << dep;
  }
  EXPECT_NE(r.out.find("Tessarin.Python\n"), std::string::npos);
}

TEST_F(AppTest, PluginFolderOptionWinsOverEnvironment) {
  auto folder = m_dir / "plugins";
  fs::create_directories(folder);
  fs::create_symlink(fs::path(pluginPath()) / "libTessarinSeg.so", folder / "libTessarinSeg.so");
  auto r = run("--plugins " + folder.string() + " plugins");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Tessarin.Seg\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Tessarin.CT"), std::string::npos);

  r = run("plugins", "TESSARIN_PLUGIN_PATH=" + folder.string());
  EXPECT_NE(r.out.find("Tessarin.Seg\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Tessarin.CT"), std::string::npos);
}

// A plug-in folder that does not exist fails every command that needs plug-ins, whichever way it was named.
TEST_F(AppTest, AMissingPluginFolderFails) {
  std::string const missing = (m_dir / "no-such-folder").string();
  struct Case {
    std::string args;
    std::string env;
  };
  for (auto const& c : std::vector<Case>{{"--plugins " + missing + " plugins", ""},
                                         {"--plugins " + missing + " algorithms", ""},
                                         {"plugins", "TESSARIN_PLUGIN_PATH=" + missing},
                                         {"--plugins " + missing + " run CT.SheppLogan --output " +
                                              (m_dir / "out").string(), ""}}) {
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1) << c.args;
    EXPECT_NE(r.err.find("plug-in folder " + missing + " does not exist"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(fs::exists(m_dir / "out"));
}

// Inputs that are not files to read: a FIFO named like an image is refused at once, without opening it (which
// would wait for a writer for ever; `timeout` ends the run if it does), and a folder of files that are not
// DICOM is named in the error.
TEST_F(AppTest, InputsThatAreNoImageFilesAreRefusedNamingThePath) {
  fs::path const fifo = m_dir / "x.nrrd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(m_dir / "junk");
  std::ofstream(m_dir / "junk" / "notes.txt") << "not an image";
  struct Case {
    fs::path input;
    std::string message;
  };
  for (auto const& c : std::vector<Case>{{fifo, fifo.string() + ": not a regular file"},
                                         {m_dir / "junk", (m_dir / "junk").string() + ": no DICOM files found"}}) {
    auto r = run("run CT.SheppLogan --input " + c.input.string() + " --output " + (m_dir / "out").string(),
                 "timeout 60");
    EXPECT_EQ(r.exitCode, 1) << c.input;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(AppTest, MissingDependencyAndBadLibraryAreClearErrors) {
  auto folder = m_dir / "plugins";
  fs::create_directories(folder);
  for (auto f : {"libTessarinCT.so", "libTessarinML.so", "libTessarinDicom.so", "libTessarinSeg.so"})
    fs::create_symlink(fs::path(pluginPath()) / f, folder / f);
  { std::ofstream(folder / "libBroken.so") << "this is not a library"; }
  auto r = run("--plugins " + folder.string() + " plugins");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("depends on 'Tessarin.Reg', which is not loaded"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find((folder / "libBroken.so").string()), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Tessarin.CT"), std::string::npos);
  EXPECT_NE(r.out.find("Tessarin.ML\n"), std::string::npos);
}

// A plug-in library cut short (an interrupted copy, a full disk) would be mapped past its end and kill every
// command with SIGBUS inside the loader: it is refused by name, the other plug-ins load. Cut inside a segment,
// inside the section headers at the end, and inside the program headers.
TEST_F(AppTest, ACutShortPluginLibraryIsRefusedByName) {
  fs::path const original = fs::path(pluginPath()) / "libTessarinPython.so";
  std::uintmax_t const size = fs::file_size(original);
  std::string const bytes = slurp(original);
  ASSERT_EQ(bytes.size(), size);
  struct Case {
    char const* name;
    std::uintmax_t keep;
  };
  for (Case const& c : {Case{"inside a segment", size / 2}, Case{"inside the section headers", size - 100},
                        Case{"inside the program headers", 100}}) {
    SCOPED_TRACE(c.name);
    auto folder = m_dir / "plugins";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (auto const& e : fs::directory_iterator(pluginPath()))
      if (e.path().filename() != original.filename() && e.path().extension() == ".so")
        fs::create_symlink(e.path(), folder / e.path().filename());
    std::ofstream(folder / original.filename(), std::ios::binary).write(bytes.data(), std::streamsize(c.keep));
    auto r = run("--plugins " + folder.string() + " plugins");
    EXPECT_EQ(r.exitCode, 1) << r.err;  // a refused library is a failure of `plugins`
    EXPECT_NE(r.err.find("refused: " + (folder / original.filename()).string() + " (library error): "),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Tessarin.CT\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Tessarin.Python\n"), std::string::npos) << r.out;
  }
}

TEST_F(AppTest, UsageErrors) {
  struct Case {
    std::string args;
    std::string message;
  };
  for (auto const& c : std::vector<Case>{{"", "no command given"},
                                         {"frobnicate", "unknown command frobnicate"},
                                         {"run", "run needs an algorithm id"},
                                         {"--plugins", "--plugins needs a folder"},
                                         {"plugins --bogus", "unknown option --bogus"},
                                         {"describe", "describe needs an algorithm id"},
                                         {"pipeline", "pipeline needs a pipeline file"},
                                         // An option of another command is refused, with this command's usage.
                                         {"run CT.SheppLogan --size 8 --output o", "unknown option --size for run"},
                                         {"demo --lenient", "usage: tessarin demo"},
                                         // Sizes out of range are as bad a command line as a size that is no number.
                                         {"demo --size 0", "--size must be between 8 and 1024"},
                                         {"demo --frames 1", "--frames must be between 2 and 4096"},
                                         {"demo --detector 5000", "--detector must be between 8 and 4096"},
                                         {"demo --detector abc", "--detector needs a whole number, not abc"},
                                         {"algorithms --input a.nrrd", "unknown option --input for algorithms"},
                                         {"run CT.SheppLogan extra", "unexpected argument extra"}}) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
  }
}

// Standard error going to a file or a pipe (a log, a batch job) gets the step lines, not a progress bar drawn
// line by line.
TEST_F(AppTest, ProgressToAFileDrawsNoBar) {
  fs::path const cfg = m_dir / "phantom.xml";
  std::ofstream(cfg) << "<?xml version=\"1.0\"?>\n<properties name=\"SheppLogan\"><param name=\"dim\" value=\"16\" />"
                        "</properties>\n";
  auto r = run("run CT.SheppLogan --config " + cfg.string() + " --output " + (m_dir / "out").string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("tessarin: total"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("%"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[#"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[."), std::string::npos) << r.err;
}

TEST_F(AppTest, RunRefusesAnUnknownAlgorithm) {
  auto r = run("run CT.NoSuchAlgorithm --input a.nrrd --output " + m_dir.string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("unknown algorithm CT.NoSuchAlgorithm"), std::string::npos) << r.err;
}

TEST_F(AppTest, VersionAndHelpOfEachCommand) {
  auto r = run("--version");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tessarin 4.4.6\n");
  for (std::string command : {"plugins", "algorithms", "describe", "run", "pipeline", "demo"}) {
    r = run(command + " --help");
    EXPECT_EQ(r.exitCode, 0) << command;
    EXPECT_TRUE(r.out.starts_with("usage: tessarin " + command)) << r.out;
  }
  r = run("--help");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("pipeline STEPS.xml"), std::string::npos) << r.out;
}
