#pragma once
// The workstation's window in-process, for tests that drive it as a user does: the CT algorithms and their
// controllers registered, Qt's own file dialogs (a platform's native ones are out of a test's reach), the data
// panel's selection, menu entries, the file dialog answered by typing, File > Save read back.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QStatusBar>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Lib/AlgorithmFactory.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "app/workstation/Workstation.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/GuiFixtures.h"
#include "gui/GuiRegistration.h"
#include "plugin/CTAlgorithmFactory.h"
#include "plugin/Registration.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT::GuiTest {

/// A CT-marked 8^3 grid of 6 mm voxels, all `value`: a reconstruction's grid as the data panel holds one.
inline std::unique_ptr<SharedImageSet> grid(float value) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(8, 8, 8), 1);
  mem->setSpacing(Eigen::Vector3d::Constant(6.0), true);
  for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->pointer()[i] = value;
  auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(mem)));
  set->setModalityOverride(Data::CT);
  return set;
}

class WorkstationFixture : public Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
    Gui::registerDisplayHandlers();
    qtApp();
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    auto algorithms = std::make_unique<CTAlgorithmFactory>();
    s_algorithms = algorithms.get();
    FactoryRegistry::get().addAlgorithmFactory(std::move(algorithms));
    s_controllers = new CTAlgorithmControllerFactory;
    FactoryRegistry::get().addAlgorithmControllerFactory(s_controllers);
  }
  static void TearDownTestSuite() {
    FactoryRegistry::get().removeAlgorithmControllerFactory(s_controllers);
    delete s_controllers;
    s_controllers = nullptr;
    FactoryRegistry::get().removeAlgorithmFactory(s_algorithms);
    s_algorithms = nullptr;
    ShaderRepositoryTest::TearDownTestSuite();
  }
  void SetUp() override {
    ShaderRepositoryTest::SetUp();
    m_window = std::make_unique<App::Workstation>();
    m_window->show();
  }
  void TearDown() override {
    m_window.reset();
    ShaderRepositoryTest::TearDown();
  }

  QAction* action(char const* name) const {
    auto* a = m_window->findChild<QAction*>(name);
    EXPECT_NE(a, nullptr) << name;
    return a;
  }
  QListWidget* panel() const { return m_window->findChild<QListWidget*>("dataPanel"); }
  /// Selects data-panel rows (from 0) as a click and Ctrl+clicks do.
  void selectRows(std::vector<int> const& rows) {
    m_window->refreshDataList();
    panel()->clearSelection();
    for (int r : rows) panel()->item(r)->setSelected(true);
  }
  int rowOf(Data const* d) const {
    auto all = m_window->dataModel().data();
    auto it = std::find(all.begin(), all.end(), d);
    return it == all.end() ? -1 : int(it - all.begin());
  }
  std::string status() const { return m_window->statusBar()->currentMessage().toStdString(); }

  /// Answers a file dialog as a user does: clears its name field, types the path and presses Enter. Qt's
  /// selectFile leaves that field alone once it has the focus, which it gains as the dialog shows.
  static void typeIntoDialog(QFileDialog& dialog, std::string const& path) {
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr) << "the file dialog has no name field";
    name->setFocus();
    name->clear();
    QTest::keyClicks(name, QString::fromStdString(path));
    ASSERT_EQ(name->text().toStdString(), path);
    QTest::keyClick(name, Qt::Key_Return);
  }
  static void processEvents() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  /// The window as the user sees it, into the folder TESSARIN_TEST_SHOTS names (nothing without it), for
  /// looking at the steps by eye.
  void shot(std::string const& name) {
    char const* folder = std::getenv("TESSARIN_TEST_SHOTS");
    if (!folder || !*folder) return;
    processEvents();
    m_window->grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png"), "PNG");
  }

  /// What File > Save wrote for FILE.tsr: the native file when the set has components, else the viewer copy.
  static std::unique_ptr<SharedImageSet> readSaved(std::string const& target) {
    std::string path = target;
    if (!std::filesystem::exists(path)) path = std::filesystem::path(target).replace_extension(".nrrd").string();
    OwningDataList read;
    std::string error;
    if (!App::loadInput(path, read, error)) return nullptr;
    return read.extractFirstImage();
  }

  std::unique_ptr<App::Workstation> m_window;
  static inline CTAlgorithmFactory* s_algorithms = nullptr;
  static inline CTAlgorithmControllerFactory* s_controllers = nullptr;
};

}  // namespace Tessarin::CT::GuiTest
