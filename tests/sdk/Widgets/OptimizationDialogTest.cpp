// The optimisation dialog and the mask editor controller, offscreen.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include "Lib/MaskEditor.h"
#include "Lib/MemImage.h"
#include "Lib/Optimizer.h"
#include "Lib/OptimizerNL.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MaskEditorController.h"
#include "Widgets/OptimizationDialog.h"
#include "sdk/Widgets/QtTestApp.h"

namespace Tessarin {
namespace {

TEST(OptimizationDialog, ListsStartAnewOnTheirFirstNameAndNeverRepeatOne) {
  Tessarin::Test::qtApp();
  OptimizationDialog d;
  // Three rounds of the same four names must leave four rows, not twelve. The last argument is
  // false only for p2, whose box is then disabled.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 4; ++i) d.addParameter(QString("p%1").arg(i), i == 0, i != 2);
  EXPECT_EQ(d.parameterNames(), (QStringList{"p0", "p1", "p2", "p3"}));
  EXPECT_FALSE(d.parameterBox("p2")->isEnabled());
  d.addParameter("p1", false, true);  // known name: no second row
  EXPECT_EQ(d.parameterNames().size(), 4);
  // The six rigid names replace the earlier list instead of joining it.
  d.addRigidParameters(true);
  EXPECT_EQ(d.parameterNames(), (QStringList{"tx", "ty", "tz", "rx", "ry", "rz"}));
  // A second call must not double the rows.
  d.addRigidParameters(false);
  EXPECT_EQ(d.parameterNames().size(), 6);
}

TEST(OptimizationDialog, SelectionAndBudgetTravelBetweenOptimiserAndBoxes) {
  Tessarin::Test::qtApp();
  OptimizationDialog d;
  EXPECT_EQ(d.createOptimizer(true), nullptr);  // nothing to optimise yet
  d.addRigidParameters(true);
  // Six dimensions, one for each row added above.
  auto opt = std::make_shared<OptimizerNL>(6);
  opt->setSelection({false, false, true, true, false, false});
  opt->maxEval = 77;
  // Handing over the optimiser fills the boxes from it: the ticks from its selection, the budget
  // from maxEval.
  d.setOptimizer(opt);
  EXPECT_EQ(d.parameterSelection(), (std::vector<bool>{false, false, true, true, false, false}));
  EXPECT_EQ(d.maxEvalBox()->value(), 77);

  // Changes in the boxes do not reach the optimiser at once; createOptimizer carries them over.
  d.parameterBox("tx")->setChecked(true);
  d.maxEvalBox()->setValue(12);
  // With false only the budget is passed on. That is why tx is still unselected in the optimiser
  // below although its box is ticked, until the call with true copies the selection too.
  EXPECT_EQ(d.createOptimizer(false), opt);  // the same optimiser, no new one
  EXPECT_EQ(opt->maxEval.value(), 12);
  EXPECT_FALSE(opt->selection()[0]);  // selection left alone
  d.createOptimizer(true);
  EXPECT_EQ(opt->selection(), (std::vector<bool>{true, false, true, true, false, false}));

  // A dialog without an optimiser makes one over its rows.
  OptimizationDialog fresh;
  fresh.addParameter("a", true, true);
  fresh.addParameter("b", false, true);
  auto made = fresh.createOptimizer(true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->dimension(), 2);
  // The optimiser made by the first call is kept and returned again.
  EXPECT_EQ(fresh.createOptimizer(true), made);
}

TEST(OptimizationDialog, RunAndStudyResultsReachTheOwner) {
  Tessarin::Test::qtApp();
  OptimizationDialog d;
  int runs = 0, selected = -1;
  d.signalRun.connect(nullptr, [&] { ++runs; });
  d.signalSelectResult.connect(nullptr, [&](int k) { selected = k; });
  d.runButton()->click();
  EXPECT_EQ(runs, 1);

  std::vector<double> seen;
  // Records the point it is asked to evaluate, so the test can tell which study result was really
  // used.
  FunctionCost cost([&](int n, double const* x, double*) {
    seen.assign(x, x + n);
    return 0.0;
  });
  d.addParameter("a", true, true);
  d.addParameter("b", false, true);
  EXPECT_FALSE(d.evaluateStudyResult(0));  // no result, no optimiser
  d.setOptimizer(std::make_shared<OptimizerNL>(2, OptimizerNL::kDefaultAlgorithm, &cost));
  d.addStudyResult(Eigen::Vector2d(1, 2), 0.5);
  d.addStudyResult(Eigen::Vector2d(3, 4), 0.25);
  // This one is accepted into the list, but as it has three values and the optimiser two,
  // evaluating it fails below.
  d.addStudyResult(Eigen::Vector3d(3, 4, 5), 0.1);  // of another dimension
  // Choosing a row in the list must report the row's index to the owner.
  d.resultList()->setCurrentRow(1);
  EXPECT_EQ(selected, 1);
  ASSERT_TRUE(d.evaluateStudyResult(1));
  EXPECT_EQ(seen, (std::vector<double>{3, 4}));
  EXPECT_FALSE(d.evaluateStudyResult(2));
  // Three results were added, so index 3 is just past the end and -1 just before the start.
  EXPECT_FALSE(d.evaluateStudyResult(3));
  EXPECT_FALSE(d.evaluateStudyResult(-1));
}

TEST(MaskEditorController, FollowsAndEditsTheFocusFramesBox) {
  Tessarin::Test::qtApp();
  SharedImageSet set;
  for (int i = 0; i < 2; ++i) set.add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8, 1))));
  MaskEditor editor(&set);
  MaskEditorController c(&editor);
  c.init();
  EXPECT_EQ(c.typeBox()->currentIndex(), 0);
  // Entry 0 stands for no mask. Frame 0 has the focus, so only that frame may get a box.
  c.typeBox()->setCurrentIndex(1);  // the user asks for a box on the focus frame
  ASSERT_TRUE(editor.mask(0));
  EXPECT_FALSE(editor.mask(1));
  auto* minX = c.findChild<QDoubleSpinBox*>("minX");
  // findChild gives null if no child has that name, so this has to hold before the box is used.
  ASSERT_TRUE(minX);
  minX->setValue(0.25);
  Properties p;
  // Reads the limit back from the editor, which shows that the edit went through the controller
  // and did not stop at the spin box.
  editor.configuration(&p);
  Eigen::Vector3d lo;
  ASSERT_TRUE(p.param("min", lo));
  EXPECT_DOUBLE_EQ(lo.x(), 0.25);

  int const before = c.refreshCount();
  set.setFocus(1);
  c.selectionChanged();
  // Moving the focus and then announcing the change must together cost one refresh, not two.
  EXPECT_EQ(c.refreshCount(), before + 1);
  EXPECT_EQ(c.typeBox()->currentIndex(), 0);  // frame 1 has no mask
  EXPECT_FALSE(minX->isEnabled());
}

}  // namespace
}  // namespace Tessarin
