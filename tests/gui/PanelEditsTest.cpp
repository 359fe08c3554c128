// The generic panels as a user types into them: numbers arrive whole (decimals, signs, exponents), what is
// no number is refused with the reason, every key gets the editor of the kind its reader takes, and a
// failing compute that writes its input in place gives the input back.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QProcess>
#include <QStatusBar>
#include <QtTest/QTest>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/MemImage.h"
#include "Widgets/NumberSpinBox.h"
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"
#include "gui/WorkstationFixture.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"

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

/// The type each key of `tessarin describe ID` has (what the algorithm's reader takes), by panel path.
struct Described {
  std::string path;
  int type;
  bool valued;   ///< has a value (an unset optional number is edited as text)
  bool choices;  ///< names its "values"
};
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
  for (Properties const* child : p.subProperties())
    if (child->attribute("hidden").value_or("") != "true") describedTypes(*child, prefix + child->name() + "/", out);
}

TEST_F(PanelEditsTest, EveryKeyOfEveryAlgorithmGetsTheEditorOfItsKind) {
  std::string const tessarin = std::string(TESSARIN_BIN_DIR) + "/tessarin";
  ASSERT_TRUE(std::filesystem::exists(tessarin)) << tessarin;
  int described = 0;
  for (AlgorithmFactory::Descriptor const* d : FactoryRegistry::get().algorithmDescriptors(true)) {
    std::string const id = d->id;
    SCOPED_TRACE(id);
    QProcess describe;
    describe.start(QString::fromStdString(tessarin), {"describe", QString::fromStdString(id)});
    ASSERT_TRUE(describe.waitForFinished(60000));
    if (describe.exitCode() != 0) {
      // Those that take none of the kinds of sample input have nothing to compare.
      std::printf("  %s: not described (%s)\n", id.c_str(), describe.readAllStandardError().trimmed().constData());
      continue;
    }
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
      if (!editor) continue;  // a block given twice shows once
      char const* const cls = editor->metaObject()->className();
      switch (type) {
        case PropertiesDetail::Bool:
          EXPECT_NE(qobject_cast<QCheckBox*>(editor), nullptr) << path << " is a switch, shown as " << cls;
          break;
        case PropertiesDetail::Double:
          if (valued) {
            EXPECT_NE(qobject_cast<QDoubleSpinBox*>(editor), nullptr) << path << " is real, shown as " << cls;
          }
          break;
        case PropertiesDetail::Enum:
        case PropertiesDetail::StringChoice:
          if (choices) {
            EXPECT_NE(qobject_cast<QComboBox*>(editor), nullptr) << path << " is a choice, shown as " << cls;
          }
          break;
        case PropertiesDetail::Int:
          EXPECT_EQ(qobject_cast<QCheckBox*>(editor), nullptr) << path << " is a count, shown as a switch";
          break;
        default: break;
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
