#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest/QTest>
#include <QSpinBox>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/Progress.h"
#include "Lib/PointCloud.h"
#include "Lib/Plugin/AlgorithmControllerFactory.h"
#include "Widgets/AlgorithmControllers.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/TransformationMatrixWidget.h"
#include "sdk/Widgets/QtTestApp.h"

namespace Tessarin {
namespace {

class CountingAlgorithm : public Algorithm {
public:
  CountingAlgorithm() {
    p_count.setRange(0, 10);
    p_mode.setAttribute("values", "fast, slow");
    p_secret.setAttribute("hidden", "true");
    p_fixed.setAttribute("read-only", "true");
    p_level.setAttribute("values", "low, mid, high");
    p_scale.setAttribute("tooltip", "how much, 1 is unchanged");
  }
  void configure(Properties const* p) override {
    ++configureCalls;
    Algorithm::configure(p);
  }
  void compute() override {
    ++computeCalls;
    setStatus(Success);
  }
  OwningDataList takeOutput() override {
    OwningDataList out;
    out.add(std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>{{1, 2, 3}}, "result"));
    return out;
  }

  Parameter<int> p_count{"count", 3, this};
  Parameter<double> p_scale{"scale", 1.5, this};
  Parameter<bool> p_flag{"flag", false, this};
  Parameter<std::string> p_mode{"mode", "fast", this};
  Parameter<int> p_level{"level", 1, this};
  Parameter<int> p_secret{"secret", 7, this};
  Parameter<double> p_fixed{"fixed", 2.0, this};
  int configureCalls = 0;
  int computeCalls = 0;
};

class DefaultAlgorithmControllerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::Tessarin::Test::qtApp();
    controller = std::make_unique<DefaultAlgorithmController>(&algorithm, QString(), false, false);
    controller->init();
  }
  template <typename W>
  W* editor(char const* key) {
    return qobject_cast<W*>(controller->propertiesWidget()->editor(key));
  }
  CountingAlgorithm algorithm;
  std::unique_ptr<DefaultAlgorithmController> controller;
};

TEST_F(DefaultAlgorithmControllerTest, PanelFollowsTheParameterAttributes) {
  auto keys = controller->propertiesWidget()->keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "secret"), 0) << "hidden parameters get no row";
  ASSERT_NE(editor<QSpinBox>("count"), nullptr);
  EXPECT_EQ(editor<QSpinBox>("count")->minimum(), 0);
  EXPECT_EQ(editor<QSpinBox>("count")->maximum(), 10);
  EXPECT_EQ(editor<QSpinBox>("count")->value(), 3);
  ASSERT_NE(editor<QDoubleSpinBox>("scale"), nullptr);
  EXPECT_DOUBLE_EQ(editor<QDoubleSpinBox>("scale")->value(), 1.5);
  EXPECT_EQ(editor<QDoubleSpinBox>("scale")->toolTip(), "how much, 1 is unchanged");
  EXPECT_TRUE(editor<QSpinBox>("count")->toolTip().isEmpty());
  ASSERT_NE(editor<QCheckBox>("flag"), nullptr);
  ASSERT_NE(editor<QComboBox>("mode"), nullptr);
  EXPECT_EQ(editor<QComboBox>("mode")->count(), 2);
  EXPECT_EQ(editor<QComboBox>("mode")->currentText(), "fast");
  ASSERT_NE(editor<QComboBox>("level"), nullptr);
  EXPECT_EQ(editor<QComboBox>("level")->currentText(), "mid") << "a number with values picks by index";
  ASSERT_NE(controller->propertiesWidget()->editor("fixed"), nullptr);
  EXPECT_FALSE(controller->propertiesWidget()->editor("fixed")->isEnabled());
  EXPECT_EQ(algorithm.configureCalls, 0) << "building the panel writes nothing";
}

TEST_F(DefaultAlgorithmControllerTest, WidgetEditsSetTheParameter) {
  struct Case {
    char const* what;
    std::function<void()> edit;
    std::function<bool()> check;
  };
  std::vector<Case> cases = {
      {"spin box", [&] { editor<QSpinBox>("count")->setValue(8); }, [&] { return algorithm.p_count.value() == 8; }},
      {"spin box above max", [&] { editor<QSpinBox>("count")->setValue(50); }, [&] { return algorithm.p_count.value() == 10; }},
      {"double box", [&] { editor<QDoubleSpinBox>("scale")->setValue(0.25); }, [&] { return algorithm.p_scale.value() == 0.25; }},
      {"check box", [&] { editor<QCheckBox>("flag")->setChecked(true); }, [&] { return algorithm.p_flag.value(); }},
      {"choice by name", [&] { editor<QComboBox>("mode")->setCurrentIndex(1); }, [&] { return algorithm.p_mode.value() == "slow"; }},
      {"choice by index", [&] { editor<QComboBox>("level")->setCurrentIndex(2); }, [&] { return algorithm.p_level.value() == 2; }},
  };
  for (auto const& c : cases) {
    c.edit();
    EXPECT_TRUE(c.check()) << c.what;
  }
}

TEST_F(DefaultAlgorithmControllerTest, ParameterChangesUpdateTheWidgetsWithoutWritingBack) {
  int const before = algorithm.configureCalls;
  int changes = 0;
  algorithm.p_count.signalValueChanged.connect(nullptr, [&] { ++changes; });
  algorithm.p_count.setValue(5);
  algorithm.p_mode.setValue("slow");
  algorithm.p_flag.setValue(true);
  EXPECT_EQ(editor<QSpinBox>("count")->value(), 5);
  EXPECT_EQ(editor<QComboBox>("mode")->currentText(), "slow");
  EXPECT_TRUE(editor<QCheckBox>("flag")->isChecked());
  EXPECT_EQ(algorithm.configureCalls, before) << "a refresh must not write back";
  EXPECT_EQ(changes, 1);
}

TEST_F(DefaultAlgorithmControllerTest, ComputeRunsTheAlgorithmAndHandsOutputsToTheDataModel) {
  MainWindowBase window;
  DefaultAlgorithmController c(&algorithm, QString(), true, false);
  c.init();
  c.computeButton()->click();
  EXPECT_EQ(algorithm.computeCalls, 1);
  ASSERT_EQ(window.dataModel().size(), 1u);
  c.computeButton()->click();
  EXPECT_EQ(algorithm.computeCalls, 2);
  EXPECT_EQ(window.dataModel().size(), 1u) << "replacing outputs removes the previous ones";
}

// Keys that come and go with a choice, as a reconstruction's solver keys do.
class SolverChoiceAlgorithm : public Algorithm {
public:
  SolverChoiceAlgorithm() { p_solver.setAttribute("values", "direct, iterative"); }
  void configuration(Properties* p) const override {
    Algorithm::configuration(p);
    if (p_solver.value() == "iterative") {
      p->setParam("iterations", iterations);
      p->setParamType("iterations", PropertiesDetail::Int);  // a count: the panel takes the kind from the type
    }
  }
  void configure(Properties const* p) override {
    Algorithm::configure(p);
    if (p) p->param("iterations", iterations);
  }
  void compute() override { setStatus(Success); }
  Parameter<std::string> p_solver{"solver", "direct", this};
  int iterations = 10;
};

// The user picks another solver in its combo box: the panel gets the new keys, and the box that sent the
// edit is not deleted under its own signal.
/// Opens its stages one right after another, as a solver's set-up hands over to its first subset, and reads
/// the compute dialog's label while each stage runs; Cancel is clicked in the dialog during the second.
class StagedAlgorithm : public Algorithm {
public:
  void compute() override {
    Progress::Task whole(progress(), 3, "Set-up...");
    whole.incrementStep();
    whole.setText("Column sums...");
    labels.push_back(label());
    Progress::Task subset(progress(), 4, "Subset 1...");
    labels.push_back(label());
    if (QProgressDialog* d = dialog ? dialog() : nullptr)
      if (auto* cancel = d->findChild<QPushButton*>()) QTest::mouseClick(cancel, Qt::LeftButton);
    subset.setText("Subset 2...");
    labels.push_back(label());
    setStatus(progress() && progress()->isCancelled() ? Cancelled : Success);
  }
  std::string label() const {
    QProgressDialog* d = dialog ? dialog() : nullptr;
    return d ? d->labelText().toStdString() : std::string("(no dialog)");
  }
  std::function<QProgressDialog*()> dialog;
  std::vector<std::string> labels;
};

// The compute dialog names the stage that runs, each from its start: stages that begin within the dialog's
// 40-ms step limit used to run under the name of the one before (a SART's first subset showed "Forward
// projection..." for its whole first pass). After Cancel it says "Cancelling..." until the work ends.
TEST(ComputeDialog, NamesEachStageFromItsStartAndCancellingAfterCancel) {
  ::Tessarin::Test::qtApp();
  StagedAlgorithm algorithm;
  DefaultAlgorithmController controller(&algorithm, QString(), false, false);
  controller.init();
  algorithm.dialog = [&controller] { return controller.computeDialog(); };
  controller.computeButton()->click();
  EXPECT_EQ(algorithm.labels, (std::vector<std::string>{"Column sums...", "Subset 1...", "Cancelling..."}));
  EXPECT_EQ(algorithm.status(), Algorithm::Cancelled);
}

TEST(ParameterPanelRebuild, AChoiceThatBringsKeysRebuildsThePanelFromItsOwnEditor) {
  ::Tessarin::Test::qtApp();
  SolverChoiceAlgorithm algorithm;
  DefaultAlgorithmController controller(&algorithm, QString(), false, false);
  controller.init();
  ParameterPanel* panel = controller.propertiesWidget();
  auto keys = [&] { return panel->keys(); };
  ASSERT_EQ(keys(), std::vector<std::string>{"solver"});

  auto* box = qobject_cast<QComboBox*>(panel->editor("solver"));
  ASSERT_TRUE(box);
  box->setCurrentIndex(1);  // as a user's choice does: the box goes on emitting after the edit
  EXPECT_EQ(algorithm.p_solver.value(), "iterative");
  EXPECT_EQ(keys(), (std::vector<std::string>{"solver", "iterations"}));
  auto* fresh = qobject_cast<QComboBox*>(panel->editor("solver"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->currentText(), "iterative");
  ASSERT_TRUE(qobject_cast<QSpinBox*>(panel->editor("iterations")));
  EXPECT_EQ(qobject_cast<QSpinBox*>(panel->editor("iterations"))->value(), 10);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // The new row edits the new key; then back to a solver without it.
  qobject_cast<QSpinBox*>(panel->editor("iterations"))->setValue(25);
  EXPECT_EQ(algorithm.iterations, 25);
  fresh->setCurrentIndex(0);
  EXPECT_EQ(algorithm.p_solver.value(), "direct");
  EXPECT_EQ(keys(), std::vector<std::string>{"solver"});
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(qobject_cast<QComboBox*>(panel->editor("solver"))->currentText(), "direct");
}

// Booleans get a check box whatever way the algorithm writes them.
TEST(ParameterPanelRebuild, BooleansAreCheckBoxes) {
  ::Tessarin::Test::qtApp();
  CountingAlgorithm algorithm;
  DefaultAlgorithmController controller(&algorithm, QString(), false, false);
  controller.init();
  auto* box = qobject_cast<QCheckBox*>(controller.propertiesWidget()->editor("flag"));
  ASSERT_TRUE(box);
  box->click();
  EXPECT_TRUE(algorithm.p_flag.value());
}

class TestControllerFactory : public AlgorithmControllerFactory {
public:
  TestControllerFactory() : AlgorithmControllerFactory("Test", false) {}
  AlgorithmController* create(Algorithm* a) const override {
    return dynamic_cast<CountingAlgorithm*>(a) ? new DefaultAlgorithmController(a, "mine", false, false) : nullptr;
  }
};

TEST(FactoryRegistryControllers, FirstFactoryThatMakesOneWins) {
  ::Tessarin::Test::qtApp();
  TestControllerFactory factory;
  FactoryRegistry::get().addAlgorithmControllerFactory(&factory);
  CountingAlgorithm algorithm;
  std::unique_ptr<AlgorithmController> c(FactoryRegistry::get().createAlgorithmController(&algorithm));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->title(), "mine");
  EXPECT_EQ(FactoryRegistry::get().createAlgorithmController(nullptr), nullptr);
  FactoryRegistry::get().removeAlgorithmControllerFactory(&factory);
  EXPECT_EQ(FactoryRegistry::get().createAlgorithmController(&algorithm), nullptr);
}

TEST(ControllerDecorator, FoldsAndUnfoldsTheController) {
  ::Tessarin::Test::qtApp();
  auto* inner = new QWidget;
  DefaultControllerDecorator frame(inner, "frame");
  frame.show();
  frame.setExpanded(false);
  EXPECT_FALSE(inner->isVisible());
  frame.setExpanded(true);
  EXPECT_TRUE(inner->isVisible());
}

// A turn by 90 degrees about z holds cos(pi/2) = 6.1e-17 where 0 is meant: the box shows "0", every box's text
// fits the box and reads back as the value it shows (or as the value itself, when it fits whole), and the matrix
// keeps the round-off exactly until that box is typed into. A small entry of its own (1e-6) is not round-off.
TEST(TransformationMatrixWidgetEdit, RoundOffShowsAsZeroAndEveryEntryFitsItsBox) {
  ::Tessarin::Test::qtApp();
  double const quarter = std::acos(-1.0) / 2, c = std::cos(quarter), s = std::sin(quarter);
  ASSERT_NE(c, 0.0);
  Eigen::Matrix4d m;
  m << c, -s, 1e-6, 12.25,  //
      s, c, 0, -1234.56789012,  //
      0, -0.123456789012345, 1, 3.14159265358979,  //
      0, 0, 0, 1;
  TransformationMatrixWidget w(m, nullptr, 0, "a", "b", 3, 7);
  w.QWidget::show();
  EXPECT_EQ(w.box(0, 0)->text().toStdString(), "0");
  EXPECT_EQ(w.box(1, 1)->text().toStdString(), "0");
  EXPECT_EQ(w.box(0, 2)->text().toStdString(), "1e-06");
  EXPECT_EQ(w.box(0, 3)->text().toStdString(), "12.25");
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) {
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(col));
      NumberSpinBox* box = w.box(r, col);
      QString const text = box->text();
      EXPECT_LE(box->fontMetrics().horizontalAdvance(text), box->minimumWidth() - 16) << text.toStdString();
      double shown = 0;
      ASSERT_TRUE(NumberSpinBox::parse(text, shown)) << text.toStdString();
      // Shown to the digits that fit: within the last one shown of the true value.
      double const truth = m(r, col);
      EXPECT_NEAR(shown, std::abs(truth) < 1e-12 ? 0.0 : truth, std::max(1e-9, std::abs(truth) * 1e-4)) << text.toStdString();
    }
  EXPECT_EQ(w.matrix()(0, 0), c) << "the shown 0 left the matrix's value";

  // Typing into another box changes that entry only; the round-off stays exact.
  Eigen::Matrix4d got = m;
  w.matrixChanged.connect(nullptr, [&](Eigen::Matrix4d const& changed) { got = changed; });
  NumberSpinBox* box = w.box(1, 3);
  box->setFocus();
  box->selectAll();
  QTest::keyClicks(box, "-7.5");
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_EQ(got(1, 3), -7.5);
  EXPECT_EQ(got(0, 0), c);
  EXPECT_EQ(got(1, 1), c);
  EXPECT_EQ(got(2, 1), m(2, 1));
}

}  // namespace
}  // namespace Tessarin

namespace Tessarin {
namespace {

// Editing one entry changes that entry alone: the other fifteen keep their digits beyond the boxes' three.
TEST(TransformationMatrixWidgetEdit, OneEntryEditedKeepsTheOthersExact) {
  ::Tessarin::Test::qtApp();
  Eigen::Matrix4d m;
  m << 0.123456789, -0.987654321, 0.000123456, 12.3456789,  //
      0.987654321, 0.123456789, 0.5, -7.0001234,          //
      0.0004321, 0.1111111, 0.9999999, 3.14159265,        //
      0, 0, 0, 1;
  for (int convention : {0, 1}) {
    SCOPED_TRACE(convention);
    TransformationMatrixWidget w(m, nullptr, 0, "a", "b", 3, 7);
    w.setShownConvention(convention);
    Eigen::Matrix4d got;
    w.matrixChanged.connect(nullptr, [&](Eigen::Matrix4d const& changed) { got = changed; });
    Eigen::Matrix4d shown = convention == 1 ? Eigen::Matrix4d(m.inverse()) : m;
    shown(1, 3) = 5.25;
    w.box(1, 3)->setValue(5.25);  // as the user types it
    Eigen::Matrix4d const expected = convention == 1 ? Eigen::Matrix4d(shown.inverse()) : shown;
    EXPECT_TRUE(got.isApprox(expected, 1e-12)) << got << "\n\n" << expected;
    EXPECT_TRUE(w.matrix().isApprox(expected, 1e-12));
  }
}

}  // namespace
}  // namespace Tessarin
