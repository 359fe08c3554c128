// Spectrum generation through the Python plug-in: a test interpreter behind a PythonPlugin entry of
// the host's plug-in manager records what it is asked and answers as a script would (or would not);
// then the real plug-in and its embedded interpreter, with a stand-in spekpy module, in a child process
// (an embedded interpreter starts once per process).
#include "simulation/spectral/Spectral.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Platform.h"
#include "Core/PluginManager.h"
#include "Core/String.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "python/PythonPlugin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// Drives Spectral::generateXRaySpectrum and checks the two vectors it fills and the errors it
// logs. In both fixtures the plug-in manager supplies an interpreter: the generator executes the
// script, then evaluates a call that adds one image to each of two named sets, and the vectors
// come from those images. The plug-in manager and the environment are process-wide, so the
// fixtures unload plug-ins when done, and the embedded interpreter runs only in a child that
// SpectrumGenerationProcess starts with kChildVariable set. SpectrumWithPython starts that
// interpreter once for its whole suite, so Python state carries over from test to test.
enum class Answer { Fill, ThrowInExecute, ThrowInEvaluate, AssignNothing, AssignDoubles, MismatchedLengths };

// Kept outside the interpreter, which the plug-in owns, so a test can still read the record
// whatever becomes of the plug-in.
struct Calls {
  std::vector<std::string> executed, evaluated;
};

class TestInterpreter : public PythonInterpreter {
public:
  TestInterpreter(Answer answer, Calls& calls) : m_answer(answer), m_calls(calls) {}
  std::string version() const override { return "3.11"; }
  // Records the expression before it acts on the answer, so an evaluation that throws still counts
  // as one. On success the values travel through the sets bound in variables, not through the
  // return value.
  std::vector<std::shared_ptr<Data>> evaluate(std::string const& expression, Variables& variables) override {
    m_calls.evaluated.push_back(expression);
    if (m_answer == Answer::ThrowInEvaluate) throw std::runtime_error("NameError: name 'sp' is not defined");
    if (m_answer == Answer::AssignNothing) return {};
    // Returns void because ASSERT_TRUE needs that; a failed assertion leaves only the lambda. A
    // name the generator did not bind makes at() throw std::out_of_range.
    auto assign = [&](char const* name, std::vector<float> values, bool asDouble) {
      auto set = std::dynamic_pointer_cast<SharedImageSet>(variables.at(name));
      ASSERT_TRUE(set);
      std::unique_ptr<MemImage> mem;
      if (asDouble) {
        // One column of n rows, 1 x n x 1: the values run along y.
        auto d = TypedImage<double>::create(Eigen::Vector3i(1, int(values.size()), 1), 1);
        for (std::size_t i = 0; i < values.size(); ++i) d->pointer()[i] = values[i];
        mem = std::move(d);
      } else {
        auto f = TypedImage<float>::create(Eigen::Vector3i(1, int(values.size()), 1), 1);
        std::copy(values.begin(), values.end(), f->pointer());
        mem = std::move(f);
      }
      // Adds to the caller's own set, so a set reused for a second call would hold two images.
      set->add(std::make_shared<SharedImage>(std::move(mem)));
    };
    bool const asDouble = m_answer == Answer::AssignDoubles;
    assign("spectrum", {10, 20, 30}, asDouble);
    // Against the three weights above, two bins give the case "3 weights for 2 energies".
    assign("energyBins", m_answer == Answer::MismatchedLengths ? std::vector<float>{1, 2} : std::vector<float>{1, 2, 3},
           asDouble);
    return {std::make_shared<SharedImageSet>()};
  }
  void runScriptFile(std::string const&) override {}
  // Records first and throws second, like evaluate(); after a throw here the tests expect no
  // evaluation at all.
  void execute(std::string const& code) override {
    m_calls.executed.push_back(code);
    if (m_answer == Answer::ThrowInExecute) throw std::runtime_error("ModuleNotFoundError: No module named 'spekpy'");
  }
  void prepare() override {}
  void setApplicationController(ApplicationController&) override {}
  std::unique_ptr<Session> initialize() override { return nullptr; }

private:
  Answer m_answer;
  // Must outlive the interpreter. The fixture's calls does, since TearDown() unloads the plug-in
  // before the fixture's members are destroyed.
  Calls& m_calls;
};

// The Python plug-in without its start-up: the test hands it an interpreter or none.
class TestPythonPlugin : public PythonPlugin {
public:
  int init() override { return 0; }
};

class SpectrumGeneration : public ::testing::Test {
protected:
  // The manager is a singleton: a plug-in left in it would reach the next test with an interpreter
  // that refers to this fixture's destroyed calls.
  void TearDown() override { PluginManager::get().unloadAll(); }

  // A loaded Python plug-in entry behind an unrelated one; null answer: no interpreter.
  void addPython(std::optional<Answer> answer) {
    // The interpreter goes in before the plug-in is moved to the manager, as the local pointer is
    // empty afterwards.
    auto plugin = std::make_unique<TestPythonPlugin>();
    if (answer) plugin->adoptInterpreter(std::make_unique<TestInterpreter>(*answer, calls));
    ASSERT_TRUE(PluginManager::get().addPlugin("Tessarin.Python", std::move(plugin)));
    ASSERT_EQ(PluginManager::get().initialize(), 1);
  }

  // Messages in the order logged, without other categories and levels, so comparing the whole list
  // also proves that no further error came.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto const& r : capture->records())
      if (r.category == Spectral::kLogCategory && r.level == Log::Error) out.push_back(r.message);
    return out;
  }

  Calls calls;
  Log::ScopedCapture capture;
  // Negative values and unequal lengths, which no answer produces: a vector that was touched, even
  // if only resized, shows.
  std::vector<float> energies{-1, -2}, spectrum{-3};
};

// The one line a missing spekpy gives, with the repository's 23 tube voltages (30 to 250 kV in steps of 10).
std::string spekpyMissing(std::string const& kV) {
  // The voltage comes as text because the tests also pin how it is printed: "125" without
  // decimals, "97.5" with one.
  std::string voltages;
  for (int v = 30; v <= 250; v += 10) voltages += (voltages.empty() ? "" : ", ") + std::to_string(v);
  return "The spectrum for " + kV +
         " kV needs the Python package spekpy, which the Python environment lacks; the built-in spectra are for " +
         voltages + " kV at anode angle 7 degrees and energy step 1 keV";
}

// The expression calls the function the script defines, with one argument for each of its parameters, the two
// sets by the names the generator binds.
TEST(SpectrumScript, TextAndExpression) {
  std::string const& s = Spectral::spectrumScript();
  // Takes the text between the call's opening parenthesis and the next closing one, splits it at
  // commas and drops a type annotation from its colon on. Nested parentheses would end the list
  // early. A call that is not found gives an empty list.
  auto const arguments = [](std::string const& text, std::string const& call) {
    std::size_t const open = text.find(call + "(");
    // Passes npos on, so the one check below covers a missing opening and a missing closing
    // parenthesis.
    std::size_t const close = open == std::string::npos ? open : text.find(')', open);
    if (close == std::string::npos) return std::vector<std::string>{};
    std::vector<std::string> out;
    for (auto const& piece : String::split(text.substr(open + call.size() + 1, close - open - call.size() - 1), ","))
      out.push_back(String::trim(piece.substr(0, piece.find(':'))));
    return out;
  };
  std::vector<std::string> const parameters = arguments(s, "def calculate_spectrum");
  std::vector<std::string> const passed = arguments(Spectral::spectrumExpression(1, 120, 7), "calculate_spectrum");
  ASSERT_EQ(parameters.size(), 5u) << s;
  EXPECT_EQ(passed.size(), parameters.size());
  EXPECT_EQ(std::vector<std::string>(passed.begin(), passed.begin() + 2), (std::vector<std::string>{"spectrum", "energyBins"}));
  EXPECT_EQ(s.front(), '\n');
  // The last four characters are a newline and three tabs: the script's text is pinned down to its
  // whitespace, like the blank after cm^2 below.
  EXPECT_EQ(s.substr(s.size() - 4), "\n\t\t\t");
  EXPECT_NE(s.find("\ts = sp.Spek(kvp=kvp, targ='W', th=anode_angle, dk=dE, physics='kqp')\n"), std::string::npos);
  EXPECT_NE(s.find("# photons / cm^2 \n"), std::string::npos);
  // Numbers carry six decimals, and no blank follows the commas between them.
  EXPECT_EQ(Spectral::spectrumExpression(1, 120, 7), "calculate_spectrum(spectrum, energyBins, 1.000000,120.000000,7.000000)");
  EXPECT_EQ(Spectral::spectrumExpression(0.5f, 80, 12),
            "calculate_spectrum(spectrum, energyBins, 0.500000,80.000000,12.000000)");
}

TEST_F(SpectrumGeneration, FillsBothVectorsFromTheScriptsSets) {
  addPython(Answer::Fill);
  ASSERT_TRUE(Spectral::generateXRaySpectrum(1, 120, 7, energies, spectrum));
  EXPECT_EQ(spectrum, (std::vector<float>{10, 20, 30}));
  EXPECT_EQ(energies, (std::vector<float>{1, 2, 3}));
  // One script run per call, with the text unchanged; the second call below brings the count to
  // two.
  EXPECT_EQ(calls.executed, std::vector<std::string>{Spectral::spectrumScript()});
  EXPECT_EQ(calls.evaluated, std::vector<std::string>{Spectral::spectrumExpression(1, 120, 7)});

  // A second call makes fresh sets: nothing of the first reaches it.
  ASSERT_TRUE(Spectral::generateXRaySpectrum(0.5f, 80, 12, energies, spectrum));
  EXPECT_EQ(spectrum.size(), 3u);
  EXPECT_EQ(calls.executed.size(), 2u);
}

TEST_F(SpectrumGeneration, FailuresLogAndLeaveTheVectorsAlone) {
  // With plugin false, answer is not used; with plugin true, an empty answer means a plug-in
  // without interpreter. The evaluations tell where a run stopped: 0 before the expression was
  // evaluated, 1 in it or after it.
  struct Case {
    char const* what;
    std::optional<Answer> answer;
    bool plugin;
    std::vector<std::string> messages;
    std::size_t evaluations;
  };
  Case const cases[] = {
      {"no plug-in", std::nullopt, false, {"Python interpreter not available"}, 0},
      {"no interpreter", std::nullopt, true, {"Python interpreter not running"}, 0},
      {"spekpy missing", Answer::ThrowInExecute, true, {spekpyMissing("125")}, 0},
      {"error in evaluate", Answer::ThrowInEvaluate, true, {"NameError: name 'sp' is not defined"}, 1},
      {"nothing assigned", Answer::AssignNothing, true, {"The spectrum script left no float values in 'spectrum'"}, 1},
      {"not float", Answer::AssignDoubles, true, {"The spectrum script left no float values in 'spectrum'"}, 1},
      {"lengths differ", Answer::MismatchedLengths, true, {"The spectrum script gave 3 weights for 2 energies"}, 1},
  };
  for (auto const& c : cases) {
    // Each row starts with an empty record, log and manager; otherwise the exact comparisons below
    // would also see the row before.
    calls = {};
    capture->clear();
    PluginManager::get().unloadAll();
    if (c.plugin) addPython(c.answer);
    EXPECT_FALSE(Spectral::generateXRaySpectrum(1, 125, 7, energies, spectrum)) << c.what;
    // The vectors are not reset between rows, so a row that changed them would fail the later rows
    // too.
    EXPECT_EQ(energies, (std::vector<float>{-1, -2})) << c.what;
    EXPECT_EQ(spectrum, (std::vector<float>{-3})) << c.what;
    EXPECT_EQ(errors(), c.messages) << c.what;
    EXPECT_EQ(calls.evaluated.size(), c.evaluations) << c.what;
  }
}

// The stand-in for spekpy: the bins of width dk centred at (i + 0.5) dk below the tube voltage, a fluence of
// (kvp - E) E (1 + th / 100), and every call recorded.
constexpr char const* kStandInSpekpy = R"PY(
import numpy as np
calls = []

class Spek:
    def __init__(self, kvp=100, th=12, dk=0.5, physics='casim', targ='W', **kwargs):
        self.kvp, self.th, self.dk = kvp, th, dk
        calls.append((kvp, th, dk, targ, physics))

    def get_spectrum(self):
        k = (np.arange(int(self.kvp / self.dk), dtype=np.float64) + 0.5) * self.dk
        return k, (self.kvp - k) * k * (1.0 + self.th / 100.0)
)PY";

struct StandInSpectrum {
  std::vector<float> energies, fluence;
};
// Works in double in the same order of operations as the Python formula and narrows to float last,
// which the exact vector comparisons rely on. For dE 1, 97.5 kV and 7 degrees the first bin is k =
// 0.5 with fluence 97 * 0.5 * 1.07 = 51.895.
StandInSpectrum standIn(double dE, double kV, double angle) {
  StandInSpectrum s;
  // The cast drops a partial last bin: 97.5 / 1 gives 97 bins, centred at 0.5 to 96.5, and 80 /
  // 0.5 gives 160.
  for (int i = 0; i < int(kV / dE); ++i) {
    double const k = (i + 0.5) * dE;
    s.energies.push_back(float(k));
    s.fluence.push_back(float((kV - k) * k * (1.0 + angle / 100.0)));
  }
  return s;
}

// Marks the child process. Without it the suite below sets up nothing and its tests skip.
constexpr char const* kChildVariable = "TESSARIN_SPECTRUM_WITH_PYTHON";

class SpectrumWithPython : public ::testing::Test {
protected:
  // The environment must be complete before initialize() starts the interpreter, because Python
  // reads PYTHONPATH only at start-up. Failures are only noted here; SetUp() reports them for each
  // test.
  static void SetUpTestSuite() {
    if (!Filesystem::getEnvironment(kChildVariable)) return;
    s_dir = Filesystem::createTemporaryDirectory("tessarin-spectrum-python");
    Filesystem::setEnvironment("TESSARIN_SETTINGS_FILE", Filesystem::joinPath(s_dir, "settings.xml"));
    Filesystem::unsetEnvironment("CONDA_PREFIX");
    std::string const venv = Filesystem::joinPath(s_dir, "venv");
    // The system's numpy, but not its site's other packages' place for spekpy: the stand-in comes first.
    auto made = Platform::runProcess("/usr/bin/python3", {"-m", "venv", "--system-site-packages", "--without-pip", venv});
    if (!made.started || made.exitCode != 0) {
      s_skip = true;
      return;
    }
    s_standIn = Filesystem::joinPath(s_dir, "standin");
    Filesystem::createDirectories(Filesystem::joinPath(s_standIn, "spekpy"));
    Filesystem::writeFileAtomic(Filesystem::joinPath(s_standIn, "spekpy/__init__.py"), kStandInSpekpy);
    Filesystem::setEnvironment("VIRTUAL_ENV", venv);
    Filesystem::setEnvironment("PYTHONPATH", s_standIn);
    std::string const plugins = Filesystem::getEnvironment("TESSARIN_PLUGIN_PATH").value_or("");
    PluginManager::get().addLibrary(Filesystem::joinPath(plugins, "libTessarinPython.so"));
    PluginManager::get().initialize();
  }
  static void TearDownTestSuite() {
    if (!Filesystem::getEnvironment(kChildVariable)) return;
    PluginManager::get().unloadAll();
    if (!s_dir.empty()) Filesystem::removeAll(s_dir);
  }
  void SetUp() override {
    if (!Filesystem::getEnvironment(kChildVariable)) GTEST_SKIP() << "runs in the child of SpectrumGenerationProcess";
    std::string const ci = Filesystem::getEnvironment("CI").value_or("");
    // A machine without a usable Python may skip, but with CI set to "true" or "1" the same
    // condition fails in the next line.
    if (s_skip && ci != "true" && ci != "1") GTEST_SKIP() << "cannot make a virtual environment of /usr/bin/python3";
    ASSERT_FALSE(s_skip) << "cannot make a virtual environment of /usr/bin/python3, and CI needs Python";
    // The cast gives null for a missing entry as well as for one of another type, and the
    // assertion below catches both.
    auto* plugin = dynamic_cast<PythonPlugin*>(PluginManager::get().plugin("Tessarin.Python"));
    ASSERT_TRUE(plugin && plugin->isInterpreterRunning()) << "no embedded interpreter from $TESSARIN_PLUGIN_PATH";
    m_python = plugin->interpreter();
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto const& r : capture->records())
      if (r.category == Spectral::kLogCategory && r.level == Log::Error) out.push_back(r.message);
    return out;
  }
  // Gives the first element of the single result, with a Python True arriving as 1. Anything but
  // one image set gives -1, a value no test expects.
  double evaluate(std::string const& expression) {
    PythonInterpreter::Variables none;
    auto result = m_python->evaluate(expression, none);
    auto set = result.size() == 1 ? std::dynamic_pointer_cast<SharedImageSet>(result[0]) : nullptr;
    return set ? set->mem(0)->valueAt(0, 0, 0) : -1;
  }

  static inline std::string s_dir, s_standIn;
  static inline bool s_skip = false;
  // Borrowed from the plug-in, valid until the suite's teardown unloads it.
  PythonInterpreter* m_python = nullptr;
  Log::ScopedCapture capture;
};

TEST(SpectrumGenerationProcess, RealInterpreterPassesInAChildProcess) {
  if (Filesystem::getEnvironment(kChildVariable)) GTEST_SKIP() << "this is the child";
  std::string const ci = Filesystem::getEnvironment("CI").value_or("");
  if (!Filesystem::exists("/usr/bin/python3")) {
    if (ci == "true" || ci == "1") FAIL() << "no /usr/bin/python3, and CI needs Python";
    GTEST_SKIP() << "no /usr/bin/python3";
  }
  char self[4096];
  // readlink() writes no terminating zero, so the path is built from the returned length.
  ssize_t const n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  Filesystem::setEnvironment(kChildVariable, "1");
  auto run = Platform::runProcess(std::string(self, std::size_t(n)), {"--gtest_filter=SpectrumWithPython.*"});
  // Unset before the assertions, which may leave the test early; later tests in this process would
  // otherwise take themselves for the child.
  Filesystem::unsetEnvironment(kChildVariable);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // GoogleTest exits with 0 even when tests were skipped, so only the output shows that they
  // really ran.
  EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

// The script as written, through the tessarin module, at a voltage the tables lack: the vectors are the
// stand-in's arrays, and spekpy was asked for a tungsten target with the 'kqp' model.
TEST_F(SpectrumWithPython, TheScriptFillsTheStandInsSpectrum) {
  std::vector<float> energies{-1}, spectrum{-2, -3};
  ASSERT_TRUE(Spectral::generateXRaySpectrum(1, 97.5f, 7, energies, spectrum)) << ::testing::PrintToString(errors());
  StandInSpectrum const expected = standIn(1, 97.5, 7);
  ASSERT_EQ(energies.size(), 97u);
  ASSERT_EQ(spectrum.size(), 97u);
  for (std::size_t i = 0; i < 97; ++i) {
    EXPECT_FLOAT_EQ(energies[i], expected.energies[i]) << i;
    EXPECT_FLOAT_EQ(spectrum[i], expected.fluence[i]) << i;
  }
  // The import returns the module the script already loaded, so calls holds the script's own
  // request. Its entries are ordered kvp, th, dk, targ, physics.
  m_python->execute("import spekpy\nlast = spekpy.calls[-1]\n");
  EXPECT_EQ(evaluate("last[0]"), 97.5);
  EXPECT_EQ(evaluate("last[1]"), 7.0);
  EXPECT_EQ(evaluate("last[2]"), 1.0);
  EXPECT_EQ(evaluate("last[3] == 'W' and last[4] == 'kqp'"), 1.0);

  // Another step and angle: other bins, fresh sets.
  ASSERT_TRUE(Spectral::generateXRaySpectrum(0.5f, 80, 12, energies, spectrum));
  StandInSpectrum const other = standIn(0.5, 80, 12);
  EXPECT_EQ(energies, other.energies);
  EXPECT_EQ(spectrum, other.fluence);
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

// Two threads generate at once: every call gets its own voltage's spectrum (the plug-in's lock keeps each
// script and its evaluation together, the GIL each call into Python).
TEST_F(SpectrumWithPython, ConcurrentCallersEachGetTheirSpectrum) {
  // Counts matches rather than asserting in the thread. Each thread has its own counter, read only
  // after join(). Swapped results would show in the length alone: 95 bins against 135.
  auto generate = [](float kV, int& good) {
    StandInSpectrum const expected = standIn(1, kV, 7);
    for (int i = 0; i < 20; ++i) {
      std::vector<float> e, w;
      if (Spectral::generateXRaySpectrum(1, kV, 7, e, w) && e == expected.energies && w == expected.fluence) ++good;
    }
  };
  int a = 0, b = 0;
  std::thread first(generate, 95.f, std::ref(a)), second(generate, 135.f, std::ref(b));
  first.join();
  second.join();
  EXPECT_EQ(a, 20);
  EXPECT_EQ(b, 20);
}

// Without spekpy on the path the run fails in one line that names the package and the stored voltages, and
// the vectors stay as they were.
TEST_F(SpectrumWithPython, WithoutSpekpyOneLineNamesItAndTheStoredVoltages) {
  // Dropping the path entry is not enough: an earlier test may have left the module cached in
  // sys.modules, and the import would still succeed. The None keeps pop() from raising when it was
  // never loaded.
  m_python->execute("import sys\nsys.path.remove(r'" + s_standIn + "')\nsys.modules.pop('spekpy', None)\n");
  std::vector<float> energies{-1}, spectrum{-2, -3};
  EXPECT_FALSE(Spectral::generateXRaySpectrum(1, 97.5f, 7, energies, spectrum));
  EXPECT_EQ(errors(), std::vector<std::string>{spekpyMissing("97.5")});
  EXPECT_EQ(energies, std::vector<float>{-1});
  EXPECT_EQ(spectrum, (std::vector<float>{-2, -3}));
  m_python->execute("sys.path.insert(0, r'" + s_standIn + "')\n");
}

}  // namespace
