// `tessarin plugins` as a user runs it: the Python plug-in's state in the listing, a start-up
// without a usable Python, and a crash during start-up noticed by the next start.
#include "PythonTestSupport.h"

#include "Core/Platform.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Core/String.h"
#include "python/PythonSettings.h"

namespace Tessarin {
namespace {

using PythonTests::PythonTestBase;

// Each test starts the real program as a separate process, so a test can influence it through the
// environment and stored settings, and learns the result from the output, the exit code and the
// settings file.
class PythonAppTest : public PythonTestBase {
protected:
  void SetUp() override {
    PythonTestBase::SetUp();
    m_tessarin = tessarinProgram();
    ASSERT_FALSE(m_tessarin.empty());
  }
  /// `tessarin plugins`, standard error joined to the output.
  Platform::ProcessResult plugins() {
    // With sh -c the first argument after the script becomes $0, so the program's path needs no
    // quoting inside the script text. exec replaces the shell, so the exit code or the fatal
    // signal is that of the program itself.
    return Platform::runProcess("/bin/sh", {"-c", "exec \"$0\" plugins 2>&1", m_tessarin});
  }
  // Loads the file anew on each call, so it sees what the last child process left there. A missing
  // file, block or key gives an empty string, the same as a stored empty value.
  std::string storedText(std::string const& key) {
    auto tree = PropertiesIO::load(path("settings.xml"));
    Properties const* block = tree ? tree->subProperties("Tessarin::PythonSettings") : nullptr;
    return block ? block->paramText(key).value_or("") : "";
  }
  std::string m_tessarin;
};

TEST_F(PythonAppTest, WithoutAUsablePythonThePluginSaysWhyAndStaysLoaded) {
  // The variable names a folder that was never made; the program appends bin/python3 to it, as the
  // expected message shows.
  m_env.set("VIRTUAL_ENV", path("no-such-venv"));
  auto run = plugins();
  ASSERT_TRUE(run.started);
  // A Python that cannot start is no failure of the command: it still lists the plug-in and exits
  // with 0.
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Specified Python environment does not exist, please configure a valid environment in "
                            "the settings.\nGot: " + path("no-such-venv") + "/bin/python3"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Tessarin.Python\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("  state:        interpreter: not running\n"), std::string::npos) << run.output;
}

TEST_F(PythonAppTest, AFailingStartupScriptIsReportedAndTheInterpreterKeepsRunning) {
  if (!Filesystem::exists(PythonTests::kSystemPython)) TESSARIN_PYTHON_UNAVAILABLE("no " << PythonTests::kSystemPython);
  std::string const venv = path("venv");
  // Leaving out pip makes the environment quicker to create, and nothing in the test installs
  // packages.
  auto made = Platform::runProcess(PythonTests::kSystemPython, {"-m", "venv", "--without-pip", venv});
  if (!made.started || made.exitCode != 0) TESSARIN_PYTHON_UNAVAILABLE("cannot make a virtual environment");
  m_env.set("VIRTUAL_ENV", venv);
  std::string const script = writeFile("startup.py", "raise ValueError('boom')\n");
  {
    // The program is another process and can learn the script's path from stored settings alone.
    // The settings object's scope ends before that process starts.
    PythonSettings s;
    s.startupScript.setValue(script);
  }
  auto run = plugins();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The error must carry the Python traceback, while the state line further down shows that the
  // interpreter stayed up after the script raised.
  EXPECT_NE(run.output.find("[error] Python: Python startup script failed:\nTraceback"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("ValueError: boom"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("  state:        interpreter: Python 3.11 ("), std::string::npos) << run.output;
}

TEST_F(PythonAppTest, ACrashDuringStartUpIsNoticedByTheNextStart) {
  if (!Filesystem::exists(PythonTests::kSystemPython)) TESSARIN_PYTHON_UNAVAILABLE("no " << PythonTests::kSystemPython);
  std::string const venv = path("venv");
  auto made = Platform::runProcess(PythonTests::kSystemPython, {"-m", "venv", "--without-pip", venv});
  if (!made.started || made.exitCode != 0) TESSARIN_PYTHON_UNAVAILABLE("cannot make a virtual environment");
  // The folder's name depends on the Python version, so the environment's own interpreter is asked
  // for it. print ends the path with a newline, which is trimmed before joining.
  auto site = Platform::runProcess(venv + "/bin/python3", {"-c", "import sysconfig; print(sysconfig.get_path('purelib'))"});
  ASSERT_EQ(site.exitCode, 0);
  // Runs while the interpreter starts: records whether the crash mark is set meanwhile, and
  // kills the process the first time.
  std::string const marker = path("crashed-once"), seen = path("mark-seen");
  // Only the embedded interpreter has no command line; the helper run (python3 -c) does.
  std::string const sitePackages = String::trim(site.output);
  // Python's site module executes lines of a .pth file that begin with import, so the hook runs
  // during interpreter start, before the program can run any code of its own in it.
  Filesystem::writeFileAtomic(Filesystem::joinPath(sitePackages, "crash_once.pth"), "import crash_once_hook\n");
  // The hook first writes down how often the set mark occurs in the settings file, then aborts if
  // the marker file is absent. The marker is created before the abort; otherwise the later start
  // would crash as well. The count must be on disk before the abort too, since nothing after it
  // runs.
  Filesystem::writeFileAtomic(Filesystem::joinPath(sitePackages, "crash_once_hook.py"),
                              "import os, sys\n"
                              "if not sys.orig_argv:\n"
                              "    text = open(r'" + path("settings.xml") + "').read()\n"
                              "    open(r'" + seen + "', 'w').write(str(text.count('name=\"lastInitializationCrashed\" value=\"1\"')))\n"
                              "    if not os.path.exists(r'" + marker + "'):\n"
                              "        open(r'" + marker + "', 'w').close()\n"
                              "        os.abort()\n");
  // A lambda because the environment is chosen twice: the start after the crash empties the active
  // one.
  auto configure = [&] {
    PythonSettings s;
    s.setEnvironmentsList({venv + "/bin/python3"});
    s.activeEnvironment.setValue(venv + "/bin/python3");
  };
  configure();

  // The abort ends the process between setting and clearing the mark, so it stays at 1 in the
  // stored settings.
  auto first = plugins();
  EXPECT_NE(first.exitCode, 0) << "the first start was to crash:\n" << first.output;
  EXPECT_EQ(Filesystem::readText(seen).value_or(""), "1");
  EXPECT_EQ(storedText("lastInitializationCrashed"), "1");

  // This start finds the mark, leaves the interpreter off, and resets both the mark and the active
  // environment. Without that reset a broken environment could bring down one start after another.
  auto second = plugins();
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_NE(second.output.find("The previous initialization seems to have crashed. "), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("interpreter: not running"), std::string::npos) << second.output;
  EXPECT_EQ(storedText("lastInitializationCrashed"), "0");
  EXPECT_EQ(storedText("activeEnvironment"), "");

  // Choosing the environment again starts it; the mark is set during the start and cleared after.
  configure();
  // The marker file now exists, so the hook records the mark but no longer aborts, and the start
  // runs to its end.
  auto third = plugins();
  EXPECT_EQ(third.exitCode, 0) << third.output;
  EXPECT_NE(third.output.find("  state:        interpreter: Python 3.11 ("), std::string::npos) << third.output;
  EXPECT_EQ(Filesystem::readText(seen).value_or(""), "1");
  EXPECT_EQ(storedText("lastInitializationCrashed"), "0");
}

// `kill -9` while the interpreter starts (a user ends a hung command, a batch job is stopped) is not a crash:
// the next start says the last one was stopped and starts Python with the same environment.
TEST_F(PythonAppTest, AStartKilledFromOutsideLeavesPythonOn) {
  if (!Filesystem::exists(PythonTests::kSystemPython)) TESSARIN_PYTHON_UNAVAILABLE("no " << PythonTests::kSystemPython);
  std::string const venv = path("venv");
  auto made = Platform::runProcess(PythonTests::kSystemPython, {"-m", "venv", "--without-pip", venv});
  if (!made.started || made.exitCode != 0) TESSARIN_PYTHON_UNAVAILABLE("cannot make a virtual environment");
  auto site = Platform::runProcess(venv + "/bin/python3", {"-c", "import sysconfig; print(sysconfig.get_path('purelib'))"});
  ASSERT_EQ(site.exitCode, 0);
  std::string const marker = path("killed-once");
  std::string const sitePackages = String::trim(site.output);
  Filesystem::writeFileAtomic(Filesystem::joinPath(sitePackages, "kill_once.pth"), "import kill_once_hook\n");
  // SIGKILL cannot be caught, so the process gets no chance to store anything about its end. The
  // marker is written first, which limits the kill to one start.
  Filesystem::writeFileAtomic(Filesystem::joinPath(sitePackages, "kill_once_hook.py"),
                              "import os, signal, sys\n"
                              "if not sys.orig_argv and not os.path.exists(r'" + marker + "'):\n"
                              "    open(r'" + marker + "', 'w').close()\n"
                              "    os.kill(os.getpid(), signal.SIGKILL)\n");
  {
    PythonSettings s;
    s.setEnvironmentsList({venv + "/bin/python3"});
    s.activeEnvironment.setValue(venv + "/bin/python3");
  }
  auto first = plugins();
  EXPECT_NE(first.exitCode, 0) << "the first start was to be killed:\n" << first.output;
  // Shows that the hook really ran inside the embedded interpreter, so the nonzero exit code comes
  // from the kill and not from some earlier failure.
  ASSERT_TRUE(Filesystem::exists(marker));
  // The stored mark is the same 1 that a crash leaves, so this value alone does not tell the two
  // endings apart.
  EXPECT_EQ(storedText("lastInitializationCrashed"), "1");

  auto second = plugins();
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(second.output.find("The previous initialization seems to have crashed."), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("was stopped before it finished (it did not crash)"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("  state:        interpreter: Python 3."), std::string::npos) << second.output;
  // Unlike after a crash, the chosen environment survives and the user need not pick it again.
  EXPECT_EQ(storedText("activeEnvironment"), venv + "/bin/python3");
  EXPECT_EQ(storedText("lastInitializationCrashed"), "0");
}

}  // namespace
}  // namespace Tessarin
