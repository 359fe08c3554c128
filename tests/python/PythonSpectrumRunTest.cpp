// `tessarin run CT.SpectralXRaySimulation` polychromatic at a tube voltage the built-in spectra lack, as a user
// runs it: the spectrum comes from the embedded interpreter's script, here through a stand-in spekpy module on
// PYTHONPATH (spekpy itself is not installable on this machine); without it the run fails naming spekpy.
#include "PythonTestSupport.h"

#include "Core/Platform.h"
#include "support/Slowdown.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <thread>

namespace Tessarin {
namespace {

using PythonTests::PythonTestBase;

// A narrow line at 60 keV on the 1 keV grid below the tube voltage (and a trace elsewhere): the simulation
// must then give what a monochromatic 60 keV run gives.
constexpr char const* kStandInSpekpy = R"PY(
import numpy as np

class Spek:
    def __init__(self, kvp=100, th=12, dk=0.5, physics='casim', targ='W', **kwargs):
        self.kvp, self.dk = kvp, dk

    def get_spectrum(self):
        k = (np.arange(int(self.kvp / self.dk) - 1, dtype=np.float64) + 1.5) * self.dk
        return k, np.exp(-0.5 * (k - 60.0) ** 2) + 1e-9
)PY";

class PythonSpectrumRunTest : public PythonTestBase {
protected:
  void SetUp() override {
    PythonTestBase::SetUp();
    m_tessarin = tessarinProgram();
    ASSERT_FALSE(m_tessarin.empty());
    if (!Filesystem::exists(PythonTests::kSystemPython)) TESSARIN_PYTHON_UNAVAILABLE("no " << PythonTests::kSystemPython);
    std::string const venv = path("venv");
    // The system's numpy is seen from the environment; spekpy is not installed there.
    auto made = Platform::runProcess(PythonTests::kSystemPython,
                                     {"-m", "venv", "--system-site-packages", "--without-pip", venv});
    if (!made.started || made.exitCode != 0) TESSARIN_PYTHON_UNAVAILABLE("cannot make a virtual environment");
    m_env.set("VIRTUAL_ENV", venv);
    m_env.unset("PYTHONPATH");
    writeFile("standin/spekpy/__init__.py", kStandInSpekpy);

    // 16^3 int16 voxels of 1 mm: water (HU 0) within 6 mm of the z axis, no matter (-1001) elsewhere.
    std::string volume =
        "NRRD0004\ntype: int16\ndimension: 3\nsizes: 16 16 16\nspacings: 1 1 1\nendian: little\nencoding: raw\n\n";
    for (int z = 0; z < 16; ++z)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          std::int16_t const v = (x - 7.5) * (x - 7.5) + (y - 7.5) * (y - 7.5) <= 36 ? 0 : -1001;
          volume.append(reinterpret_cast<char const*>(&v), 2);
        }
    writeFile("ct.nrrd", volume);
    std::string const common =
        "<?xml version=\"1.0\"?>\n<properties name=\"Spectral X-ray Simulation\">\n"
        "  <param name=\"frames\" value=\"1\" />\n  <param name=\"width\" value=\"9\" />\n"
        "  <param name=\"height\" value=\"9\" />\n  <param name=\"detectorSizeX\" value=\"45\" />\n"
        "  <param name=\"detectorSizeY\" value=\"45\" />\n";
    writeFile("poly.xml", common +
                              "  <param name=\"simulationMode\" value=\"0\" />\n"
                              "  <param name=\"tubeVoltage\" value=\"97.5\" />\n</properties>\n");
    writeFile("mono.xml", common +
                              "  <param name=\"simulationMode\" value=\"1\" />\n"
                              "  <param name=\"xrayEnergy\" value=\"60\" />\n</properties>\n");
  }

  /// `tessarin run` of the simulation into folder `out`, standard error joined to the output.
  Platform::ProcessResult simulate(std::string const& config, std::string const& out) {
    return Platform::runProcess("/bin/sh", {"-c", "exec \"$0\" run CT.SpectralXRaySimulation --input \"$1\" --config "
                                                  "\"$2\" --output \"$3\" 2>&1",
                                            m_tessarin, path("ct.nrrd"), path(config), path(out)});
  }
  /// The middle row of the one projection a run saved.
  std::vector<double> middleRow(std::string const& out) {
    auto set = IO::loadImageSet(Filesystem::joinPath(path(out), "Spectral_X-ray_Simulation.nrrd"));
    std::vector<double> row;
    if (!set || set->size() != 1) return row;
    for (int x = 0; x < 9; ++x) row.push_back(set->mem(0)->valueAt(x, 4, 0));
    return row;
  }

  std::string m_tessarin;
};

TEST_F(PythonSpectrumRunTest, AVoltageTheTablesLackUsesTheScriptsSpectrum) {
  m_env.set("PYTHONPATH", path("standin"));
  auto poly = simulate("poly.xml", "poly");
  ASSERT_EQ(poly.exitCode, 0) << poly.output;
  EXPECT_NE(poly.output.find("Trying to use python script to generate missing spectrum"), std::string::npos)
      << poly.output;
  auto mono = simulate("mono.xml", "mono");
  ASSERT_EQ(mono.exitCode, 0) << mono.output;
  std::vector<double> const p = middleRow("poly"), m = middleRow("mono");
  ASSERT_EQ(p.size(), 9u);
  ASSERT_EQ(m.size(), 9u);
  // The central ray crosses 12 mm of water: about 0.25 at 60 keV, 0.6 % less for each keV more.
  EXPECT_NEAR(m[4], 0.2515, 0.002);
  for (int x = 0; x < 9; ++x) EXPECT_NEAR(p[x], m[x], 1e-3 * m[4]) << x;
}

TEST_F(PythonSpectrumRunTest, WithoutSpekpyTheRunFailsNamingIt) {
  auto run = simulate("poly.xml", "poly");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("[error] CT.Spectral: The spectrum for 97.5 kV needs the Python package spekpy, which the "
                            "Python environment lacks; the built-in spectra are for 30, 40, 50, "),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(" 240, 250 kV at anode angle 7 degrees and energy step 1 keV\n"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
  EXPECT_FALSE(Filesystem::exists(Filesystem::joinPath(path("poly"), "Spectral_X-ray_Simulation.nrrd")));
}

// The text of an exception the script raises reaches the terminal escaped: a hostile module cannot retitle or
// clear it through the error line, and a text UTF-8 cannot hold (a lone surrogate, what surrogateescape makes of
// a file name that is not UTF-8) is spelled out instead of ending the run.
TEST_F(PythonSpectrumRunTest, AnExceptionTextOfTheScriptIsEscaped) {
  struct Case {
    char const* what;
    char const* before;  ///< statements before the raise
    char const* raised;  ///< the Python expression of the exception's text
    char const* shown;
  };
  int k = 0;
  for (Case const& c :
       {Case{"terminal control", "pass", "'tube \\x1b]0;x\\x07\\x1b[2J gone'", "tube \\x1b]0;x\\x07\\x1b[2J gone"},
        Case{"lone surrogate", "pass", "'file ' + b'scan\\xff.dcm'.decode('utf-8', 'surrogateescape')",
             "file scan\\udcff.dcm"},
        // What the script prints goes through the same escaping as the host's own messages.
        // (spelled with chr, so that a traceback quoting the line does not show the escaped text).
        Case{"printed",
             "import sys; print('out ' + chr(27) + ']0;x' + chr(7)); sys.stderr.write('err ' + chr(27) + '[2J' + chr(10))",
             "'printed'", "out \\x1b]0;x\\x07"}}) {
    SCOPED_TRACE(c.what);
    std::string const folder = "hostile-" + std::to_string(k++);
    writeFile(folder + "/spekpy/__init__.py", std::string("class Spek:\n"
                                                          "    def __init__(self, **kwargs):\n"
                                                          "        ") +
                                                  c.before + "\n        raise ValueError(" + c.raised + ")\n");
    m_env.set("PYTHONPATH", path(folder));
    auto run = simulate("poly.xml", folder + "-out");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
    if (c.what[0] == 'p') {
      EXPECT_NE(run.output.find("err \\x1b[2J"), std::string::npos) << run.output;
    }
    for (char const ch : run.output)
      ASSERT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n' || ch == '\t') << int(ch) << "\n" << run.output;
    EXPECT_FALSE(Filesystem::exists(Filesystem::joinPath(path(folder + "-out"), "Spectral_X-ray_Simulation.nrrd")));
  }
}

// A spectrum script blocked in Python (the stand-in spekpy sleeps for a minute when imported) ends at the first
// SIGTERM or SIGINT, as `timeout`, a scheduler or Ctrl-C send it: the run is cancelled (130), nothing is saved and
// the output folder it made is gone; a second Ctrl-C, which ends the program at once, leaves no folder either.
// So does a script busy computing while a worker thread of a library waits outside the interpreter lock (a
// threaded BLAS): the signal that lands on that worker still stops it.
TEST_F(PythonSpectrumRunTest, AScriptBlockedInPythonEndsAtTheFirstSignal) {
  writeFile("sleeper/spekpy/__init__.py",
            "import os, time\nopen(os.environ['TESSARIN_TEST_MARK'], 'w').close()\ntime.sleep(60)\n");
  // The worker waits on a mutex the script holds: glibc retries that wait after a signal, as a BLAS worker
  // waits for its next job, and it never takes the interpreter lock again.
  writeFile("busy/spekpy/__init__.py",
            "import ctypes, os, threading\n"
            "libc = ctypes.CDLL(None)\n"
            "held = ctypes.create_string_buffer(64)\n"
            "libc.pthread_mutex_lock(held)\n"
            "ids = []\n"
            "started = threading.Event()\n"
            "def wait():\n"
            "    ids.append(threading.get_native_id())\n"
            "    started.set()\n"
            "    libc.pthread_mutex_lock(held)\n"
            "threading.Thread(target=wait, daemon=True).start()\n"
            "started.wait()\n"
            "mark = os.environ['TESSARIN_TEST_MARK']\n"
            "with open(mark + '.part', 'w') as f:\n"
            "    f.write(str(ids[0]))\n"
            "os.rename(mark + '.part', mark)\n"
            "n = 0\n"
            "while True:\n"
            "    n += 1\n");
  // A pool of the script's own whose threads never end, as a threaded BLAS's workers: the interpreter's
  // finalisation joins them, as the BLAS's finaliser joins its workers, so a cancelled run must end without
  // running it.
  writeFile("pool/spekpy/__init__.py",
            "import os, threading, time\n"
            "stop = threading.Event()\n"
            "def work():\n"
            "    while not stop.wait(0.01):\n"
            "        sum(i * i for i in range(1000))\n"
            "pool = [threading.Thread(target=work) for _ in range(4)]\n"
            "for t in pool:\n"
            "    t.start()\n"
            "open(os.environ['TESSARIN_TEST_MARK'], 'w').close()\n"
            "for t in pool:\n"
            "    t.join()\n");
  struct Case {
    char const* what;
    int signal;
    int count;
    char const* script;
    bool toWorker;  ///< sent to the worker thread the script's mark names, not to the process
  };
  for (Case const& c : {Case{"SIGTERM", SIGTERM, 1, "sleeper", false}, Case{"SIGINT", SIGINT, 1, "sleeper", false},
                        Case{"two-Ctrl-C", SIGINT, 2, "sleeper", false},
                        Case{"SIGTERM-on-a-worker", SIGTERM, 1, "busy", true},
                        Case{"SIGTERM-with-a-pool-of-its-own", SIGTERM, 1, "pool", false}}) {
    SCOPED_TRACE(c.what);
    m_env.set("PYTHONPATH", path(c.script));
    std::string const mark = path(std::string("mark-") + c.what);
    std::string const out = path(std::string("out-") + c.what);
    std::string const log = path(std::string("log-") + c.what);
    m_env.set("TESSARIN_TEST_MARK", mark);
    std::string const ct = path("ct.nrrd"), config = path("poly.xml");
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int const fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(m_tessarin.c_str(), "tessarin", "run", "CT.SpectralXRaySimulation", "--input", ct.c_str(), "--config",
              config.c_str(), "--output", out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    auto const ended = [&](std::chrono::seconds limit) {
      for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return false;
    };
    // The script is asleep in Python once the mark is there.
    bool asleep = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !asleep && std::chrono::steady_clock::now() < until;) {
      asleep = Filesystem::exists(mark);
      if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!asleep) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the script never ran: " << Filesystem::readText(log).value_or("");
    }
    pid_t target = pid;
    if (c.toWorker) {
      target = static_cast<pid_t>(std::stol(Filesystem::readText(mark).value_or("0")));
      ASSERT_GT(target, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker is in its wait
    }
    auto const signalled = std::chrono::steady_clock::now();
    for (int n = 0; n < c.count; ++n) {
      if (n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (c.toWorker) ::syscall(SYS_tgkill, pid, target, c.signal);
      else ::kill(pid, c.signal);
    }
    // Long before the script's sleep would end.
    if (!ended(std::chrono::seconds(20))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "still running 20 s after the signal";
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::string const text = Filesystem::readText(log).value_or("");
    EXPECT_LT(seconds, 1.0 * Tessarin::Test::kSanitizerSlowdown) << "from the signal to the end\n" << text;
    // The first signal cancels (130); a second one ends the program at once, by that signal's own action.
    bool const interrupted = (WIFEXITED(status) && WEXITSTATUS(status) == 130) ||
                             (c.count > 1 && WIFSIGNALED(status) && WTERMSIG(status) == c.signal);
    EXPECT_TRUE(interrupted)
        << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status)))
        << "\n" << text;
    EXPECT_FALSE(Filesystem::exists(out)) << text;
    if (c.count == 1) {
      EXPECT_NE(text.find("nothing was saved"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace Tessarin
