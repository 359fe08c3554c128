// The controller dock at the window's default size shows every label and value of its controllers whole: no
// label narrower than its text, no horizontal scroll bar; nested controllers (the reconstruction's solver
// panel, the simulation's detector) are measured once they are built.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <string>

#include "Lib/AlgorithmFactory.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "Widgets/MainWindowBase.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/GuiFixtures.h"
#include "gui/GuiRegistration.h"
#include "plugin/Registration.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "simulation/ConeBeamSimulation.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT {
namespace DockFitTestFile {

// Builds a main window with a reconstruction and a cone-beam simulation on tiny inputs, lets Qt
// lay it out, and compares the widths in the dock with the widths the widgets ask for. The fixture
// registers components once per suite and gets the Qt application before each test, since no
// widget may exist without one. The helper returns one line of text per finding, so an empty list
// is a pass. It reads live geometry, so the window must be shown and its events processed first.
class DockFitTest : public Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
    Gui::registerDisplayHandlers();
  }
  void SetUp() override {
    ShaderRepositoryTest::SetUp();
    GuiTest::qtApp();
  }
};

/// What of the dock the user cannot read: labels and buttons narrower than their text, and a horizontal bar.
std::vector<std::string> clipped(MainWindowBase& window) {
  std::vector<std::string> out;
  QWidget* dock = window.controllerDock();
  // The break ends this after one pass; the loop form only keeps the scroll area local. With no
  // scroll area around the dock, the bar check is skipped.
  for (QScrollArea* area = nullptr; !area && dock;) {
    for (QWidget* p = dock->parentWidget(); p && !area; p = p->parentWidget()) area = qobject_cast<QScrollArea*>(p);
    if (area && area->horizontalScrollBar()->isVisible()) {
      std::string widest;
      int most = 0;
      // The deepest widget that wants nearly all of it names the culprit.
      for (QWidget* w : dock->findChildren<QWidget*>())
        if (w->isVisibleTo(dock) && w->minimumSizeHint().width() >= most - 20 &&
            w->minimumSizeHint().width() > area->viewport()->width()) {
          // This can lower the mark. If a panel wants 500 pixels and its child 485 in a 400 pixel
          // viewport, 485 >= 500 - 20 holds, so the child visited after it becomes the one named.
          most = w->minimumSizeHint().width();
          widest.clear();
          for (QWidget* p = w; p && p != dock; p = p->parentWidget())
            widest += p->metaObject()->className() + std::string("(") + p->objectName().toStdString() + ") < ";
        }
      out.push_back("a horizontal scroll bar: the controllers want " + std::to_string(dock->minimumSizeHint().width()) +
                    " pixels, the dock shows " + std::to_string(area->viewport()->width()) + "; widest " + widest +
                    " at " + std::to_string(most));
    }
    break;
  }
  // Word-wrapped labels are left out, as they can break a line instead of losing text.
  for (QLabel* l : dock->findChildren<QLabel*>())
    if (l->isVisibleTo(dock) && !l->wordWrap() && l->width() < l->sizeHint().width())
      out.push_back("label \"" + l->text().toStdString() + "\" " + std::to_string(l->width()) + " of " +
                    std::to_string(l->sizeHint().width()));
  // Buttons are held to their minimum size hint, labels to the full size hint; buttons without
  // text are skipped.
  for (QAbstractButton* b : dock->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(dock) && !b->text().isEmpty() && b->width() < b->minimumSizeHint().width())
      out.push_back("button \"" + b->text().toStdString() + "\" " + std::to_string(b->width()) + " of " +
                    std::to_string(b->minimumSizeHint().width()));
  return out;
}

TEST_F(DockFitTest, ControllersAreReadableAtTheDefaultWindowSize) {
  CTAlgorithmControllerFactory factory;
  // The registry gets the address of a local, so the inner block destroys the window and its
  // controllers before the factory is removed.
  FactoryRegistry::get().addAlgorithmControllerFactory(&factory);
  {
    MainWindowBase window;
    window.resize(1400, 860);  // the workstation's own size
    window.show();
    auto owned = GuiTest::projections(4, 16, 12, 160, 120);
    // Taken before the move, which leaves the owning pointer empty.
    SharedImageSet* set = owned.get();
    window.dataModel().add(std::move(owned), "projections");
    auto mem = TypedImage<float>::create(Eigen::Vector3i(8, 8, 8), 1);
    mem->setSpacing(Eigen::Vector3d::Constant(2.0), true);
    auto volume = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(mem)));
    volume->setModalityOverride(Data::CT);
    SharedImageSet* vol = volume.get();
    window.dataModel().add(std::move(volume), "volume");

    window.addAlgorithm(std::make_unique<ReconstructionAlgorithm>(*set, nullptr));
    auto sim = std::make_unique<ConeBeamSimulation>(*vol->get(0), nullptr);
    sim->setFactoryInfo({"ConeBeamSimulation", "Cone-beam Simulation", DataList{vol}});
    window.addAlgorithm(std::move(sim));
    // Showing and adding only queue part of the layout work; several rounds let events posted by
    // earlier events run too.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    std::vector<std::string> const cut = clipped(window);
    std::string all;
    for (auto const& c : cut) all += c + "\n";
    // A non-fatal check, so the factory removal below is still reached on failure.
    EXPECT_TRUE(cut.empty()) << all;
  }
  FactoryRegistry::get().removeAlgorithmControllerFactory(&factory);
}

}  // namespace DockFitTestFile
}  // namespace Tessarin::CT
