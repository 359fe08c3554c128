// The generic panels as a user types into them: numbers arrive whole (decimals, signs, exponents), what is
// no number is refused with the reason, every key gets the editor of the kind its reader takes, and a
// failing compute that writes its input in place gives the input back.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QtTest/QTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/MemImage.h"
#include "Widgets/NumberSpinBox.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"
#include "gui/WorkstationFixture.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"
#include "simulation/ConeBeamSimulation.h"

namespace Tessarin::CT::GuiTest {
namespace {

class PanelEditsTest : public WorkstationFixture {
protected:
  static void SetUpTestSuite() {
    WorkstationFixture::SetUpTestSuite();
    Registration::registerDataComponents();  // the sample inputs carry the scan geometry
  }
  /// Types into the editor as a user does (its text selected first) and tabs away.
  static void typeAndTab(QWidget* editor, QString const& text) {
    editor->setFocus(Qt::MouseFocusReason);
    if (auto* box = qobject_cast<QAbstractSpinBox*>(editor)) box->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Tab);
    processEvents();
  }
  DefaultAlgorithmController* open(std::string const& id, DataList const& data) {
    m_window->activateWindow();
    QApplication::setActiveWindow(m_window.get());
    return dynamic_cast<DefaultAlgorithmController*>(m_window->addAlgorithm(id, data));
  }
  static double configured(Algorithm& a, std::string const& block, std::string const& key) {
    Properties p;
    a.configuration(&p);
    Properties const* at = block.empty() ? &p : p.subProperties(block);
    double v = std::nan("");
    if (at) at->param(key, v);
    return v;
  }
};

struct Typed {
  char const* text;
  double value;
};
// Decimals under one, negative, with digits after an integral part, in exponent notation: each reached the
// algorithm cut down before (1.4 as 1, "0.25" as 25, "3e-2" as 32).
constexpr Typed kTyped[] = {{"1.4", 1.4}, {"-0.75", -0.75}, {"12.25", 12.25}, {"3e-2", 0.03}, {"0.25", 0.25}};

TEST_F(PanelEditsTest, NumbersTypedIntoTheCalibrationSimulationArriveWhole) {
  auto* c = open("CT.ConeBeamCalibrationSimulationAlgorithm", {});
  ASSERT_NE(c, nullptr);
  for (char const* key : {"p1", "k1"}) {
    for (Typed const& t : kTyped) {
      SCOPED_TRACE(std::string(key) + " typed " + t.text);
      QWidget* editor = c->propertiesWidget()->editor(std::string("Distortion/") + key);
      ASSERT_NE(editor, nullptr);
      ASSERT_NE(dynamic_cast<NumberSpinBox*>(editor), nullptr) << "a real number's key gets a number box";
      typeAndTab(editor, t.text);
      EXPECT_EQ(configured(*c->algorithm(), "Distortion", key), t.value);
    }
  }
}

TEST_F(PanelEditsTest, PreprocessingThresholdsTakeTypedNumbersAndRefuseWhatIsNone) {
  auto projections = GuiTest::projections(3);
  auto* c = open("CT.ProjectionPreProcessing", DataList{projections.get()});
  ASSERT_NE(c, nullptr);
  Algorithm& a = *c->algorithm();
  auto* air = dynamic_cast<NumberSpinBox*>(c->propertiesWidget()->editor("airVal"));
  ASSERT_NE(air, nullptr) << "airVal is written as 65535 but is real";
  for (Typed const& t : {Typed{"1.4", 1.4}, Typed{"12.25", 12.25}, Typed{"3e2", 300}, Typed{"2.5E+4", 25000}}) {
    SCOPED_TRACE(t.text);
    typeAndTab(air, t.text);
    EXPECT_EQ(configured(a, "", "airVal"), t.value);
  }
  // airVal is at least 1: below it, and text that is no number, keep the value and say why.
  struct Refused {
    char const* text;
    char const* reason;
  };
  for (Refused const& r : {Refused{"-0.75", "is outside"}, Refused{"3e-2", "is outside"}, Refused{"1,5", "is not a number"},
                           Refused{"2e", "is not a whole number"}}) {
    SCOPED_TRACE(r.text);
    typeAndTab(air, r.text);
    EXPECT_EQ(configured(a, "", "airVal"), 25000);
    EXPECT_NE(air->refusal().find(r.reason), std::string::npos) << air->refusal();
    EXPECT_NE(m_window->statusBar()->currentMessage().toStdString().find(r.reason), std::string::npos);
    EXPECT_EQ(air->text(), "25000");
  }
  auto* minVal = c->propertiesWidget()->editor("minVal");
  ASSERT_NE(dynamic_cast<NumberSpinBox*>(minVal), nullptr);
  typeAndTab(minVal, "0.05");
  EXPECT_EQ(configured(a, "", "minVal"), 0.05);
  typeAndTab(minVal, "2.5e-7");
  EXPECT_EQ(configured(a, "", "minVal"), 2.5e-7);
  EXPECT_EQ(minVal->property("text").toString(), "2.5e-07") << "a small value shows its digits, not 0.000000";
}

/// Shows the tab pages that hold `w`, as a user picks its tab before typing into it.
void showTabsOf(QWidget* w) {
  for (QWidget* page = w; page && page->parentWidget(); page = page->parentWidget())
    if (auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget())) stack->setCurrentWidget(page);
}

// A count typed in any notation arrives whole or is refused with the reason; it is never cut down to its digits
// ("1.4" became 14, "-0.75" -75, "1e5" 15). In a generic panel's integer key (an iterative solver's subset size),
// the simulation's frames and the calibration form's sphere count.
TEST_F(PanelEditsTest, CountsTypedInAnyNotationArriveWholeOrAreRefusedWithTheReason) {
  // More frames than the solver's default subset of 10: the box starts at the algorithm's value.
  auto projections = GuiTest::projections(12);
  ConeBeamMetadata::get(*projections)->p_i0 = 1000;  // the calibration takes projections of a known i0
  std::unique_ptr<SharedImageSet> volume = grid(1.0f);
  struct Box {
    char const* name;
    std::function<QSpinBox*()> open;  ///< opens its panel and gives the box
    std::function<int()> taken;       ///< the count the algorithm has
  };
  Algorithm* algorithm = nullptr;
  AlgorithmController* controller = nullptr;
  auto openId = [&](std::string const& id, DataList const& data) {
    m_window->activateWindow();
    QApplication::setActiveWindow(m_window.get());
    controller = m_window->addAlgorithm(id, data);
    algorithm = controller ? controller->algorithm() : nullptr;
    return controller != nullptr;
  };
  Box const boxes[] = {
      {"CT Reconstruction's subsetSize",
       [&]() -> QSpinBox* {
         if (!openId("CT.Reconstruction", DataList{projections.get()})) return nullptr;
         auto* panel = dynamic_cast<DefaultAlgorithmController*>(controller);
         auto* solver = panel ? qobject_cast<QComboBox*>(panel->propertiesWidget()->editor("solver")) : nullptr;
         if (!solver) return nullptr;
         solver->setCurrentIndex(solver->findText("SART"));
         return qobject_cast<QSpinBox*>(panel->propertiesWidget()->editor("subsetSize"));
       },
       [&] { return int(configured(*algorithm, "", "subsetSize")); }},
      {"the simulation's frames",
       [&]() -> QSpinBox* {
         if (!openId("CT.ConeBeamSimulation", DataList{volume.get()})) return nullptr;
         return dynamic_cast<QWidget*>(controller)->findChild<QSpinBox*>("spinBoxFrames");
       },
       [&] { return dynamic_cast<ConeBeamSimulation*>(algorithm)->p_frames.value(); }},
      {"the calibration form's sphere count",
       [&]() -> QSpinBox* {
         if (!openId("CT.ConeBeamCalibration", DataList{projections.get()})) return nullptr;
         return dynamic_cast<QWidget*>(controller)->findChild<QSpinBox*>("spinBoxPhantomSpheres");
       },
       [&] {
         auto const& phantom = dynamic_cast<ConeBeamCalibration*>(algorithm)->phantom();
         return phantom.doubleHelix ? phantom.spheres / 2 : phantom.spheres;
       }},
  };
  for (Box const& b : boxes) {
    SCOPED_TRACE(b.name);
    QSpinBox* box = b.open();
    ASSERT_NE(box, nullptr);
    showTabsOf(box);
    processEvents();
    ASSERT_TRUE(box->isVisible());
    for (char const* text : {"1.4", "-0.75", "12.25", "3e-2", "0.95", "1e5", "1e3"}) {
      SCOPED_TRACE(std::string("typed \"") + text + "\"");
      int const old = box->value();
      ASSERT_EQ(b.taken(), old);
      m_window->statusBar()->clearMessage();
      typeAndTab(box, text);
      double const typed = std::stod(text);
      std::string const said = status();
      if (typed != std::trunc(typed)) {
        EXPECT_EQ(box->value(), old) << "kept";
        EXPECT_EQ(b.taken(), old);
        EXPECT_NE(said.find(std::string("\"") + text + "\" is not a whole number"), std::string::npos) << said;
      } else if (typed >= box->minimum() && typed <= box->maximum()) {
        EXPECT_EQ(box->value(), int(typed));
        EXPECT_EQ(b.taken(), int(typed)) << "arrives whole";
        EXPECT_EQ(said.find("kept"), std::string::npos) << said;
      } else {
        EXPECT_EQ(box->value(), old) << "kept";
        EXPECT_EQ(b.taken(), old);
        std::string const range = std::to_string(box->minimum()) + " .. " + std::to_string(box->maximum());
        EXPECT_NE(said.find(std::string("\"") + text + "\" is outside " + range), std::string::npos) << said;
      }
    }
  }
}

/// The type each key of `tessarin describe ID` has (what the algorithm records, else what its reader takes), by
/// panel path.
struct Described {
  std::string path;
  int type;
  bool valued;   ///< has a value (an unset optional number is edited as text)
  bool choices;  ///< names its "values"
};
/// A block name given twice shows once (an edit names its block by name): only its first block is listed.
void describedTypes(Properties const& p, std::string const& prefix, std::vector<Described>& out) {
  for (auto const& param : p.params()) {
    bool hidden = false, choices = false;
    for (auto const& a : param.attributes) {
      hidden |= a.name == "hidden" && a.value == "true";
      choices |= a.name == "values" && !a.value.empty();
    }
    if (!hidden)
      out.push_back({prefix + param.name, param.type & ~PropertiesDetail::OptionalFlag,
                     param.value.has_value() && !param.value->empty(), choices});
  }
  std::vector<std::string> seen;
  for (Properties const* child : p.subProperties()) {
    if (child->attribute("hidden").value_or("") == "true") continue;
    if (std::find(seen.begin(), seen.end(), child->name()) != seen.end()) continue;
    seen.push_back(child->name());
    describedTypes(*child, prefix + child->name() + "/", out);
  }
}

/// Whether a count's box keeps "1.4" whole as typed and refuses it, the value kept: a plain spin box drops the
/// "." and takes 14.
std::string refusesAFraction(QSpinBox& box) {
  bool const enabled = box.isEnabled();
  box.setEnabled(true);  // a read-only count is still shown in a count's box
  int const old = box.value();
  box.selectAll();
  QTest::keyClicks(&box, "1.4");
  QString const typed = box.findChild<QLineEdit*>()->text();
  QTest::keyClick(&box, Qt::Key_Return);
  QApplication::processEvents();
  std::string why;
  if (typed != box.prefix() + "1.4" + box.suffix()) why = "\"1.4\" became \"" + typed.toStdString() + "\" as typed";
  else if (box.value() != old) why = "\"1.4\" was taken as " + std::to_string(box.value());
  box.setEnabled(enabled);
  return why;
}

// Each key's editor follows its type, as `tessarin describe` gives it (recorded by the algorithm, else found from
// what its reader takes): a switch is a check box, a count a box that refuses "1.4", a real number a number box, a
// choice a choice box, text and vectors a text field; every key shown has one. Every algorithm with a kind of
// sample input is described and checked: only those listed here have none.
TEST_F(PanelEditsTest, EveryKeyOfEveryAlgorithmGetsTheEditorOfItsKind) {
  std::string const tessarin = std::string(TESSARIN_BIN_DIR) + "/tessarin";
  ASSERT_TRUE(std::filesystem::exists(tessarin)) << tessarin;
  std::vector<std::string> const withoutSampleInput = {};
  int described = 0;
  for (AlgorithmFactory::Descriptor const* d : FactoryRegistry::get().algorithmDescriptors(true)) {
    std::string const id = d->id;
    SCOPED_TRACE(id);
    QProcess describe;
    describe.start(QString::fromStdString(tessarin), {"describe", QString::fromStdString(id)});
    ASSERT_TRUE(describe.waitForFinished(60000));
    bool const listed = std::find(withoutSampleInput.begin(), withoutSampleInput.end(), id) != withoutSampleInput.end();
    if (describe.exitCode() != 0) {
      EXPECT_TRUE(listed) << "not described: " << describe.readAllStandardError().trimmed().toStdString();
      continue;
    }
    EXPECT_FALSE(listed) << "is described now: check its keys (take it off the list)";
    auto tree = PropertiesIO::loadFromString(describe.readAllStandardOutput().toStdString());
    ASSERT_TRUE(tree);
    OwningDataList inputs;
    std::string kind, error;
    ASSERT_TRUE(App::sampleInputs(id, inputs, kind));
    auto algorithm = App::createAlgorithm(id, inputs.dataList(), error);
    ASSERT_TRUE(algorithm) << error;
    DefaultAlgorithmController panel(algorithm.get(), QString(), false, false);
    panel.init();
    std::vector<Described> keys;
    describedTypes(*tree, std::string(), keys);
    for (auto const& [path, type, valued, choices] : keys) {
      QWidget* editor = panel.propertiesWidget()->editor(path);
      if (!editor) {
        ADD_FAILURE() << path << " has no editor";
        continue;
      }
      std::string const cls = editor->metaObject()->className();
      auto* spin = qobject_cast<QSpinBox*>(editor);
      if (choices) {
        EXPECT_NE(qobject_cast<QComboBox*>(editor), nullptr) << path << " is a choice, shown as " << cls;
        continue;
      }
      switch (type) {
        case PropertiesDetail::Bool:
          EXPECT_NE(qobject_cast<QCheckBox*>(editor), nullptr) << path << " is a switch, shown as " << cls;
          break;
        case PropertiesDetail::Int:
        case PropertiesDetail::Enum:
          if (!valued)
            EXPECT_NE(qobject_cast<QLineEdit*>(editor), nullptr) << path << " is an unset count, shown as " << cls;
          else if (!spin) ADD_FAILURE() << path << " is a count, shown as " << cls;
          else if (std::string why = refusesAFraction(*spin); !why.empty()) ADD_FAILURE() << path << ": " << why;
          break;
        case PropertiesDetail::Double:
          if (valued) EXPECT_NE(qobject_cast<QDoubleSpinBox*>(editor), nullptr) << path << " is real, shown as " << cls;
          else EXPECT_NE(qobject_cast<QLineEdit*>(editor), nullptr) << path << " is an unset number, shown as " << cls;
          break;
        case PropertiesDetail::String:
        case PropertiesDetail::Vector:
        case PropertiesDetail::Matrix:
        case PropertiesDetail::Path:
        case PropertiesDetail::StringChoice:
          EXPECT_NE(qobject_cast<QLineEdit*>(editor), nullptr)
              << path << " is text (type " << type << "), shown as " << cls;
          break;
        default:
          // Nothing records or reads it: its editor cannot follow a type.
          ADD_FAILURE() << path << " has no type (" << type << "), shown as " << cls;
      }
    }
    ++described;
  }
  EXPECT_GT(described, 0);
}

TEST_F(PanelEditsTest, AFailingInPlacePreprocessingGivesTheInputBack) {
  TESSARIN_REQUIRE_GL();
  auto projections = GuiTest::projections(3, 8, 6, 160, 120, [](int f, int x, int y) { return float(100 + f * 7 + x * 3 + y); });
  SharedImageSet& input = *projections;
  ConeBeamMetadata::get(input)->geometry().sourceDetDistance = 1234.5;
  ConeBeamMetadata::get(input)->p_i0 = 77;
  std::vector<std::vector<float>> before;
  for (int f = 0; f < input.size(); ++f) {
    MemImage const* mem = input.mem(f);
    ASSERT_NE(mem, nullptr);
    auto const* p = static_cast<float const*>(mem->data());
    before.emplace_back(p, p + mem->elementCount());
  }
  auto* c = open("CT.ProjectionPreProcessing", DataList{&input});
  ASSERT_NE(c, nullptr);
  std::string reason;
  c->onFailure = [&reason](std::string const& r) { reason = r; };
  Properties config;
  config.setParam("inPlace", true);
  // A flat field that does not exist fails the run, after the frames were rewritten in place.
  config.setParam("flatFieldPath", std::string("/nonexistent/flat.raw"));
  config.setParam("darkFieldPath", std::string("/nonexistent/dark.raw"));
  config.setParam("normalize", false);
  config.setParam("airVal", 400.0);
  c->algorithm()->configure(&config);
  c->computeButton()->click();
  EXPECT_EQ(c->algorithm()->status(), Algorithm::Error);
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(m_window->statusBar()->currentMessage().toStdString().find("failed"), std::string::npos);
  for (int f = 0; f < input.size(); ++f) {
    auto const* p = static_cast<float const*>(input.mem(f)->data());
    EXPECT_EQ(std::vector<float>(p, p + before[std::size_t(f)].size()), before[std::size_t(f)]) << "frame " << f;
  }
  EXPECT_EQ(ConeBeamMetadata::get(input)->geometry().sourceDetDistance, 1234.5);
  EXPECT_EQ(ConeBeamMetadata::get(input)->p_i0.value(), 77);
}

}  // namespace
}  // namespace Tessarin::CT::GuiTest
