// Spectrum generation through the Python plug-in: a test interpreter behind a PythonPlugin entry of
// the host's plug-in manager records what it is asked and answers as a script would (or would not).
#include "simulation/spectral/Spectral.h"

#include "Core/Log.h"
#include "Core/PluginManager.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "python/PythonPlugin.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

enum class Answer { Fill, ThrowInExecute, ThrowInEvaluate, AssignNothing, AssignDoubles, MismatchedLengths };

struct Calls {
  std::vector<std::string> executed, evaluated;
};

class TestInterpreter : public PythonInterpreter {
public:
  TestInterpreter(Answer answer, Calls& calls) : m_answer(answer), m_calls(calls) {}
  std::string version() const override { return "3.11"; }
  std::vector<std::shared_ptr<Data>> evaluate(std::string const& expression, Variables& variables) override {
    m_calls.evaluated.push_back(expression);
    if (m_answer == Answer::ThrowInEvaluate) throw std::runtime_error("NameError: name 'sp' is not defined");
    if (m_answer == Answer::AssignNothing) return {};
    auto assign = [&](char const* name, std::vector<float> values, bool asDouble) {
      auto set = std::dynamic_pointer_cast<SharedImageSet>(variables.at(name));
      ASSERT_TRUE(set);
      std::unique_ptr<MemImage> mem;
      if (asDouble) {
        auto d = TypedImage<double>::create(Eigen::Vector3i(1, int(values.size()), 1), 1);
        for (std::size_t i = 0; i < values.size(); ++i) d->pointer()[i] = values[i];
        mem = std::move(d);
      } else {
        auto f = TypedImage<float>::create(Eigen::Vector3i(1, int(values.size()), 1), 1);
        std::copy(values.begin(), values.end(), f->pointer());
        mem = std::move(f);
      }
      set->add(std::make_shared<SharedImage>(std::move(mem)));
    };
    bool const asDouble = m_answer == Answer::AssignDoubles;
    assign("spectrum", {10, 20, 30}, asDouble);
    assign("energyBins", m_answer == Answer::MismatchedLengths ? std::vector<float>{1, 2} : std::vector<float>{1, 2, 3},
           asDouble);
    return {std::make_shared<SharedImageSet>()};
  }
  void runScriptFile(std::string const&) override {}
  void execute(std::string const& code) override {
    m_calls.executed.push_back(code);
    if (m_answer == Answer::ThrowInExecute) throw std::runtime_error("ModuleNotFoundError: No module named 'spekpy'");
  }
  void prepare() override {}
  void setApplicationController(ApplicationController&) override {}
  std::unique_ptr<Session> initialize() override { return nullptr; }

private:
  Answer m_answer;
  Calls& m_calls;
};

// The Python plug-in without its start-up: the test hands it an interpreter or none.
class TestPythonPlugin : public PythonPlugin {
public:
  int init() override { return 0; }
};

class SpectrumGeneration : public ::testing::Test {
protected:
  void TearDown() override { PluginManager::get().unloadAll(); }

  // A loaded Python plug-in entry behind an unrelated one; null answer: no interpreter.
  void addPython(std::optional<Answer> answer) {
    auto plugin = std::make_unique<TestPythonPlugin>();
    if (answer) plugin->adoptInterpreter(std::make_unique<TestInterpreter>(*answer, calls));
    ASSERT_TRUE(PluginManager::get().addPlugin("Tessarin.Python", std::move(plugin)));
    ASSERT_EQ(PluginManager::get().initialize(), 1);
  }

  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto const& r : capture->records())
      if (r.category == Spectral::kLogCategory && r.level == Log::Error) out.push_back(r.message);
    return out;
  }

  Calls calls;
  Log::ScopedCapture capture;
  std::vector<float> energies{-1, -2}, spectrum{-3};
};

TEST(SpectrumScript, TextAndExpression) {
  std::string const& s = Spectral::spectrumScript();
  EXPECT_EQ(s.size(), 552u);
  EXPECT_EQ(s.front(), '\n');
  EXPECT_EQ(s.substr(s.size() - 4), "\n\t\t\t");
  EXPECT_NE(s.find("\ts = sp.Spek(kvp=kvp, targ='W', th=anode_angle, dk=dE, physics='kqp')\n"), std::string::npos);
  EXPECT_NE(s.find("# photons / cm^2 \n"), std::string::npos);
  EXPECT_EQ(Spectral::spectrumExpression(1, 120, 7), "calculate_spectrum(spectrum, energyBins, 1.000000,120.000000,7.000000)");
  EXPECT_EQ(Spectral::spectrumExpression(0.5f, 80, 12),
            "calculate_spectrum(spectrum, energyBins, 0.500000,80.000000,12.000000)");
}

TEST_F(SpectrumGeneration, FillsBothVectorsFromTheScriptsSets) {
  addPython(Answer::Fill);
  ASSERT_TRUE(Spectral::generateXRaySpectrum(1, 120, 7, energies, spectrum));
  EXPECT_EQ(spectrum, (std::vector<float>{10, 20, 30}));
  EXPECT_EQ(energies, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(calls.executed, std::vector<std::string>{Spectral::spectrumScript()});
  EXPECT_EQ(calls.evaluated, std::vector<std::string>{Spectral::spectrumExpression(1, 120, 7)});

  // A second call makes fresh sets: nothing of the first reaches it.
  ASSERT_TRUE(Spectral::generateXRaySpectrum(0.5f, 80, 12, energies, spectrum));
  EXPECT_EQ(spectrum.size(), 3u);
  EXPECT_EQ(calls.executed.size(), 2u);
}

TEST_F(SpectrumGeneration, FailuresLogAndLeaveTheVectorsAlone) {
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
      {"error in execute", Answer::ThrowInExecute, true, {"ModuleNotFoundError: No module named 'spekpy'"}, 0},
      {"error in evaluate", Answer::ThrowInEvaluate, true, {"NameError: name 'sp' is not defined"}, 1},
      {"nothing assigned", Answer::AssignNothing, true, {"The spectrum script left no float values in 'spectrum'"}, 1},
      {"not float", Answer::AssignDoubles, true, {"The spectrum script left no float values in 'spectrum'"}, 1},
      {"lengths differ", Answer::MismatchedLengths, true, {"The spectrum script gave 3 weights for 2 energies"}, 1},
  };
  for (auto const& c : cases) {
    calls = {};
    capture->clear();
    PluginManager::get().unloadAll();
    if (c.plugin) addPython(c.answer);
    EXPECT_FALSE(Spectral::generateXRaySpectrum(1, 125, 7, energies, spectrum)) << c.what;
    EXPECT_EQ(energies, (std::vector<float>{-1, -2})) << c.what;
    EXPECT_EQ(spectrum, (std::vector<float>{-3})) << c.what;
    EXPECT_EQ(errors(), c.messages) << c.what;
    EXPECT_EQ(calls.evaluated.size(), c.evaluations) << c.what;
  }
}

}  // namespace
