// Start-up of the plug-in object in this process, up to the point where an interpreter would be
// started: the failure exits, the helper script's output, the interpreter plug-in search. The
// interpreter itself starts in PythonMainRoadTest.cpp, in a child process.
#include "PythonTestSupport.h"

#include "python/PythonPlugin.h"
#include "python/PythonSettings.h"

#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace Tessarin {
namespace {

using PythonTests::PythonTestBase;

constexpr char const* kMissing =
    "Specified Python environment does not exist, please configure a valid environment in the settings.\nGot: ";
constexpr char const* kCrashed =
    "The previous initialization seems to have crashed. This is usually caused by an incorrect configuration or a "
    "broken PYTHONPATH. The Python plugin will not be loaded until a new environment is set in the settings.";
constexpr char const* kConda =
    "Conda environment detected, but it is not activated. Please activate your Conda environment before running "
    "this application. Otherwise, required libraries will not be loaded correctly. For best compatibility, use a "
    "native Python installation instead.";

class PythonStartupTest : public PythonTestBase {
protected:
  void configure(std::string const& active, bool crashed = false) {
    PythonSettings s;
    s.setEnvironmentsList({active});  // a non-empty list: no detection
    s.activeEnvironment.setValue(active);
    s.lastInitializationCrashed.setValue(crashed);
  }
  /// Runs init on a fresh plug-in object; the log lines of "Python" land in `lines`.
  int start(std::vector<Log::Record>& lines) {
    Log::ScopedCapture capture;
    PythonPlugin plugin;
    int const status = plugin.init();
    EXPECT_FALSE(plugin.isInterpreterRunning());
    EXPECT_EQ(plugin.interpreter(), nullptr);
    EXPECT_EQ(plugin.state(), "interpreter: not running");
    for (auto const& r : capture->records())
      if (r.category == "Python") lines.push_back(r);
    return status;
  }
  // An executable standing in for Python: a shell script that prints `output` and exits with `code`.
  std::string fakePython(std::string const& folder, std::string const& output, int code) {
    return writeFile(folder + "/bin/python3", "#!/bin/sh\nprintf '" + output + "'\nexit " + std::to_string(code) + "\n",
                     true);
  }
};

std::string joined(std::vector<Log::Record> const& lines) {
  std::string out;
  for (auto const& r : lines) out += "[" + std::to_string(r.level) + "] " + r.message + "\n";
  return out;
}

TEST_F(PythonStartupTest, AnActiveVirtualEnvironmentWinsAndLeavesTheSettingsAlone) {
  configure("/configured/python3", true);
  m_env.set("VIRTUAL_ENV", path("venv"));
  std::vector<Log::Record> lines;
  EXPECT_EQ(start(lines), 2);
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_EQ(lines[0].level, Log::Error);
  EXPECT_EQ(lines[0].message, kMissing + path("venv") + "/bin/python3");
  EXPECT_EQ(lines[0].line, -1);
  PythonSettings after;
  EXPECT_TRUE(after.lastInitializationCrashed.value());
  EXPECT_EQ(after.activeEnvironment.value(), "/configured/python3");
}

TEST_F(PythonStartupTest, ACrashedStartClearsTheEnvironmentAndRefusesToStart) {
  configure(PythonTests::kSystemPython, true);
  std::vector<Log::Record> lines;
  EXPECT_EQ(start(lines), 2);
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  EXPECT_EQ(lines[0].level, Log::Warning);
  EXPECT_EQ(lines[0].message, kCrashed);
  // The refusal names the real cause, not an environment "that does not exist" with an empty name.
  std::string const cleared = std::string("Python stays off: its start-up with ") + PythonTests::kSystemPython +
                              " did not finish (it crashed or was killed), so that environment was cleared; please "
                              "configure a valid environment in the settings.";
  EXPECT_EQ(lines[1].message, cleared);
  PythonSettings after;
  EXPECT_FALSE(after.lastInitializationCrashed.value());
  EXPECT_EQ(after.activeEnvironment.value(), "");

  // Every later start says the same, until an environment is chosen.
  lines.clear();
  EXPECT_EQ(start(lines), 2);
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_EQ(lines[0].message, cleared);
}

// The start-up mark of a process that still runs is a start in progress (a second `tessarin` started while the
// first initialises), not a crash: the environment stays. The mark of a process that is gone is a crash when
// that process left its crash note (a fatal signal inside the interpreter writes it), or when the mark names no
// process; gone without a note, it was killed from outside (SIGKILL while starting): not a crash either.
TEST_F(PythonStartupTest, AStartInProgressElsewhereIsNotACrash) {
  std::string const missing = path("elsewhere/bin/python3");
  pid_t const gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::string const note = path("settings.xml") + ".python-start-crashed";
  struct Case {
    char const* name;
    int pid;
    std::string note;  // what the gone process left as its crash note ("" none)
    bool crash;
  };
  for (Case const& c : {Case{"running", static_cast<int>(::getppid()), "", false},
                        Case{"gone after a crash", static_cast<int>(gone), std::to_string(gone) + "\n", true},
                        Case{"killed while starting", static_cast<int>(gone), "", false},
                        Case{"killed, with another process's note", static_cast<int>(gone), "1\n", false},
                        Case{"unknown", 0, "", true}}) {
    SCOPED_TRACE(c.name);
    configure(missing, true);
    {
      PythonSettings s;
      s.initializingProcess.setValue(c.pid);
      s.clearedEnvironment.setValue("");
    }
    if (!c.note.empty()) writeFile("settings.xml.python-start-crashed", c.note);
    std::vector<Log::Record> lines;
    EXPECT_EQ(start(lines), 2);
    ASSERT_FALSE(lines.empty());
    PythonSettings after;
    if (c.crash) {
      EXPECT_EQ(lines[0].message, kCrashed);
      EXPECT_EQ(after.activeEnvironment.value(), "");
    } else {
      for (auto const& l : lines) EXPECT_NE(l.message, kCrashed);
      EXPECT_EQ(lines.back().message, kMissing + missing) << joined(lines);
      EXPECT_EQ(after.activeEnvironment.value(), missing);
    }
    EXPECT_FALSE(Filesystem::exists(note)) << "a note is read once";
    Filesystem::removeFile(note);
  }
}

TEST_F(PythonStartupTest, AnInactiveCondaEnvironmentIsRefusedBeforeAnythingRuns) {
  // The stand-in would leave a mark if it ran.
  std::string const python =
      writeFile("conda/bin/python3", "#!/bin/sh\ntouch '" + path("ran") + "'\nexit 1\n", true);
  Filesystem::createDirectories(path("conda/conda-meta"));
  configure(python);
  std::vector<Log::Record> lines;
  EXPECT_EQ(start(lines), 2);
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_EQ(lines[0].message, kConda);
  EXPECT_FALSE(Filesystem::exists(path("ran")));

  // Any value of CONDA_PREFIX, even an empty one, counts as activated.
  m_env.set("CONDA_PREFIX", "");
  lines.clear();
  EXPECT_EQ(start(lines), 2);
  EXPECT_TRUE(Filesystem::exists(path("ran")));
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_EQ(lines[0].message, "Could not locate Python (" + python +
                                  "): the Python executable could not name its runtime library (exit status 1)");
}

struct HelperCase {
  char const* name;
  std::string output;
  int exitCode;
  std::string expected;  // the log line after "Could not locate Python (<exe>): ", or a whole line
  bool whole = false;
};

TEST_F(PythonStartupTest, TheHelperScriptOutputIsTrimmedAndChecked) {
  std::string const libz = "/usr/lib/x86_64-linux-gnu/libz.so.1";
  std::vector<HelperCase> const cases = {
      {"failing", "", 3, "the Python executable could not name its runtime library (exit status 3)"},
      {"silent", "  \n", 0, "the Python executable named no runtime library"},
      {"chatty", "warning: something\\n/lib/libpython3.so", 0,
       "the Python executable printed more than a library path: warning: something\n/lib/libpython3.so"},
      // A trailing line break is not part of the path: the library loads and turns out not to be Python.
      {"newline", libz + "\\n", 0, "Could not determine Python version.", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.whole && !Filesystem::exists(libz)) continue;
    std::string const python = fakePython(c.name, c.output, c.exitCode);
    configure(python);
    std::vector<Log::Record> lines;
    EXPECT_EQ(start(lines), 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, Log::Error);
    EXPECT_EQ(lines.back().message, c.whole ? c.expected : "Could not locate Python (" + python + "): " + c.expected);
  }
}

TEST_F(PythonStartupTest, LibraryPathsAreLoadedDirectly) {
  // Not a library at all: the loader's reason is in the line, nothing was run.
  std::string const bogus = writeFile("libbogus.so", "not an ELF file");
  configure(bogus);
  std::vector<Log::Record> lines;
  EXPECT_EQ(start(lines), 2);
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_EQ(lines[0].message.rfind("Could not locate Python (" + bogus + "): Cannot load library " + bogus, 0), 0u)
      << lines[0].message;

  // A real library without Py_GetVersion.
  std::string const libz = "/usr/lib/x86_64-linux-gnu/libz.so.1";
  if (!Filesystem::exists(libz)) return;
  configure(libz);
  lines.clear();
  EXPECT_EQ(start(lines), 2);
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_EQ(lines[0].message, "Could not determine Python version.");
}

TEST_F(PythonStartupTest, WithoutItsOwnLibraryLoadedTheInterpreterPluginFolderIsUnknown) {
  // This test executable holds the plug-in code itself; no libTessarinPython.so is mapped, so
  // there is no folder to look for interpreter plug-ins in.
  std::string const runtime = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
  if (!Filesystem::exists(runtime)) TESSARIN_PYTHON_UNAVAILABLE("no " << runtime);
  configure(runtime);
  std::vector<Log::Record> lines;
  EXPECT_EQ(start(lines), 2);
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  EXPECT_EQ(lines[0].level, Log::Debug);
  EXPECT_EQ(lines[0].message, "Loaded Python 3.11");
  EXPECT_EQ(lines[1].message, "Could not locate Python (" + runtime + "): Could not locate plugin directory");
  EXPECT_FALSE(PythonSettings().lastInitializationCrashed.value());
}

TEST_F(PythonStartupTest, InterpreterPluginsAreChosenByMajorAndMinorVersion) {
  for (char const* name : {"TessarinPythonInterpreter3.11.so", "libTessarinPythonInterpreter3.12.so",
                           "TessarinPythonInterpreter3.12.so.old", "TessarinPythonInterpreter3.13.dylib",
                           "TessarinPythonInterpreter2.7.so", "zTessarinPythonInterpreter3.12.so"})
    writeFile(std::string("python/") + name, "not a library");
  std::string const folder = path("python");
  // No plug-in for the version asked: nothing is opened, and the line lists what there is, in listing order.
  struct Missing {
    int major, minor;
    char const* asked;
  };
  for (Missing const& m : {Missing{3, 14, "3.14"}, Missing{4, 12, "4.12"}, Missing{2, 12, "2.12"},
                           Missing{3, 7, "3.7"}}) {
    SCOPED_TRACE(m.asked);
    Log::ScopedCapture capture;
    EXPECT_FALSE(PythonPlugin::loadInterpreterFrom(folder, "/lib/libpython.so", m.major, m.minor, std::nullopt, ""));
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, std::string("Could not find corresponding interpreter plugin for version ") +
                                      m.asked + ". Available versions: 2.7, 3.11, 3.12, 3.12");
  }
  {
    // The first file for 3.12 in listing order is the one opened; it is no library here.
    Log::ScopedCapture capture;
    EXPECT_FALSE(PythonPlugin::loadInterpreterFrom(folder, "/lib/libpython3.12.so", 3, 12, std::nullopt, ""));
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    std::string const expected =
        "Could not load interpreter plugin: Cannot load library " + folder + "/libTessarinPythonInterpreter3.12.so:";
    EXPECT_EQ(records[0].message.substr(0, expected.size()), expected);
  }
  {
    Log::ScopedCapture capture;
    EXPECT_FALSE(PythonPlugin::loadInterpreterFrom(path("none"), "/lib/libpython3.11.so", 3, 11, std::nullopt, ""));
    EXPECT_TRUE(capture->contains(Log::Error, "Python",
                                  "Could not find corresponding interpreter plugin for version 3.11. Available versions: "));
  }
}

TEST(PythonVersionText, ParsesMajorAndMinor) {
  struct Case {
    char const* text;
    std::optional<std::pair<int, int>> expected;
  };
  Case const cases[] = {
      {"3.12.1 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", std::pair(3, 12)},
      {"3.9", std::pair(3, 9)},
      {"3.12", std::pair(3, 12)},
      {"3.11.2", std::pair(3, 11)},
      {"", std::nullopt},
      {"3", std::nullopt},
      {"3.", std::nullopt},
      {"version unknown", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(PythonPlugin::parseVersion(c.text), c.expected) << c.text;
}

TEST(PythonLibraryPath, LibraryNamesAreLoadedRatherThanRun) {
  for (char const* library : {"/x/libpython3.11.so", "/x/libpython3.11.so.1", "/x/libpython3.11.so.1.0",
                              "C:/Python/python311.dll", "/x/libpython3.12.dylib", "/x/mod.pyd"})
    EXPECT_TRUE(PythonPlugin::isLibraryPath(library)) << library;
  for (char const* executable : {"/usr/bin/python3", "/usr/bin/python3.11", "/venv/bin/python", "/x/so.py"})
    EXPECT_FALSE(PythonPlugin::isLibraryPath(executable)) << executable;
}

TEST(PythonExecutableText, Utf8BecomesWideTextAndBrokenUtf8Fails) {
  EXPECT_EQ(PythonPlugin::toWide(""), L"");
  EXPECT_EQ(PythonPlugin::toWide("/usr/bin/python3"), L"/usr/bin/python3");
  EXPECT_EQ(PythonPlugin::toWide("/h\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x90\x8D"), std::wstring(L"/h\u00E9/\u20AC/") + wchar_t(0x1F40D));
  for (char const* broken : {"\xC3", "\xC3(", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    try {
      PythonPlugin::toWide(broken);
      ADD_FAILURE() << "accepted broken UTF-8";
    } catch (std::range_error const& e) {
      EXPECT_STREQ(e.what(), "wstring_convert: from_bytes error");
    }
  }
}

}  // namespace
}  // namespace Tessarin
