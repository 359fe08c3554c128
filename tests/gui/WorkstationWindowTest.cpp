// The workstation's window driven in-process as a user drives it: menu actions, their shortcuts, the file
// dialogs (Qt's own, found as the active modal widget), the data panel's selection, the panels' buttons.
// Data lifetimes: a set a panel works on is not freed under it, closing data closes the panels that need it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "Core/Log.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "app/workstation/Workstation.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/GuiFixtures.h"
#include "gui/WorkstationFixture.h"
#include "gui/GuiRegistration.h"
#include "plugin/CTAlgorithmFactory.h"
#include "plugin/Registration.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "support/DicomFixture.h"
#include "support/ShaderRepositoryTest.h"

namespace Tessarin::CT {
namespace WorkstationWindowTestFile {

namespace fs = std::filesystem;

// Holds the folder's commit lock as a run holds it, by a write lock on its lock file: the descriptor (closing it
// lets go), -1 where it could not be taken.
int holdCommitLock(std::string const& folder) {
  int const fd = ::open((folder + "/.tessarin-commit-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct flock request {};
  request.l_type = F_WRLCK;
  if (::fcntl(fd, F_OFD_SETLK, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class WorkstationWindowTest : public GuiTest::WorkstationFixture {
protected:
  static void SetUpTestSuite() {
    WorkstationFixture::SetUpTestSuite();
    Registration::registerDicomComponents();
  }
  /// Opens an algorithm through its menu entry on the selected data; its controller.
  DefaultAlgorithmController* openByMenu(char const* menuPath) {
    std::size_t const before = m_window->algorithms().size();
    if (QAction* a = action(menuPath)) a->trigger();
    if (m_window->algorithms().size() != before + 1) return nullptr;
    return dynamic_cast<DefaultAlgorithmController*>(m_window->controllerFor(m_window->algorithms().back()));
  }
  /// Clicks Compute and waits for the run to end (at once for a compute on the GUI thread).
  static void clickCompute(DefaultAlgorithmController* c) {
    int const before = c->computeCount();
    c->computeButton()->click();
    for (int i = 0; i < 6000 && c->computeCount() == before; ++i) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  /// Runs `answer` on the file dialog the next step opens (within 5 s); `opened` tells whether one came.
  void onNextDialog(std::function<void(QFileDialog&)> answer, bool& opened) {
    opened = false;
    delete m_poll.data();  // an earlier wait that saw no dialog must not answer this one
    auto* poll = new QTimer(m_window.get());
    m_poll = poll;
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer, &opened, tries] {
      if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        opened = true;
        poll->stop();
        poll->deleteLater();
        answer(*dialog);
      } else if (++*tries > 250) {
        poll->stop();
        poll->deleteLater();
      }
    });
    poll->start(20);
  }
  QPointer<QTimer> m_poll;
};

/// Raw intensities of a smooth object, so that the log conversion has something to show.
float intensity(int f, int x, int y) {
  double const dx = x - 7.5 + 0.3 * std::cos(f * 0.7), dy = y - 5.5;
  return float(std::exp(-0.8 * std::exp(-(dx * dx + dy * dy) / 12.0)));
}

using GuiTest::grid;

// The sequence by hand: preprocess, reconstruct the preprocessed frames, preprocess again. The second
// preprocessing keeps the set the reconstruction works on (it used to delete it, and the reconstruction read
// freed memory); closing that set through Data > Close closes the reconstruction first. Under AddressSanitizer
// an invalid read fails the run.
TEST_F(WorkstationWindowTest, AReplacedOutputAPanelWorksOnIsKeptAndClosingItClosesThePanel) {
  TESSARIN_REQUIRE_GL();
  Data* frames = m_window->dataModel().add(GuiTest::projections(24, 16, 12, 160, 120, intensity), "projections");
  Data* volume = m_window->dataModel().add(grid(7.0f), "grid");
  selectRows({rowOf(frames)});
  DefaultAlgorithmController* pre = openByMenu("CT;Projection Preprocessing");
  ASSERT_NE(pre, nullptr) << m_window->lastError();
  ASSERT_TRUE(pre->replaceOutput());
  clickCompute(pre);
  ASSERT_EQ(pre->outputs().size(), 1u);
  Data* first = pre->outputs().front();
  shot("lifetime-1-preprocessed");

  selectRows({rowOf(first), rowOf(volume)});
  DefaultAlgorithmController* recon = openByMenu("CT;CT Reconstruction");
  ASSERT_NE(recon, nullptr) << m_window->lastError();
  Algorithm* reconAlgorithm = recon->algorithm();
  auto* reconstruction = dynamic_cast<ReconstructionAlgorithm*>(reconAlgorithm);
  ASSERT_NE(reconstruction, nullptr);
  ASSERT_EQ(&reconstruction->measurements(), first);
  shot("lifetime-2-reconstruction-opened");

  clickCompute(pre);  // replaces its output
  ASSERT_EQ(pre->outputs().size(), 1u);
  EXPECT_NE(pre->outputs().front(), first);
  EXPECT_TRUE(m_window->dataModel().contains(first)) << "the set the reconstruction reads was deleted";
  EXPECT_NE(status().find("another panel works on it"), std::string::npos) << status();
  shot("lifetime-3-preprocessed-again");

  clickCompute(recon);
  EXPECT_EQ(reconAlgorithm->status(), Algorithm::Success);
  SharedImageSet* out = reconstruction->reconstruction();
  ASSERT_TRUE(out && out->mem(0));
  bool finite = true;
  for (std::size_t i = 0; i < out->mem(0)->elementCount(); ++i) finite = finite && std::isfinite(out->mem(0)->valueAt(int(i % 8), int(i / 8 % 8), int(i / 64)));
  EXPECT_TRUE(finite);
  shot("lifetime-4-reconstructed");

  // Data > Close on the kept set: the reconstruction goes first, then the set.
  selectRows({rowOf(first)});
  action("closeData")->trigger();
  EXPECT_FALSE(m_window->dataModel().contains(first));
  auto open = m_window->algorithms();
  EXPECT_EQ(std::find(open.begin(), open.end(), reconAlgorithm), open.end());
  EXPECT_NE(status().find("CT Reconstruction"), std::string::npos) << status();
  shot("lifetime-5-data-closed");
  // The preprocessing did not use that set: it stays, and its next compute replaces its current output.
  ASSERT_EQ(m_window->algorithms().size(), 1u);
  clickCompute(pre);
  EXPECT_EQ(pre->outputs().size(), 1u);
  processEvents();
}

// A removal straight through the data model (from inside a controller's handler, say) cannot delete the panels
// at once: those that need the data take no click from then on and close from the event loop, and a compute the
// window is asked for is refused.
TEST_F(WorkstationWindowTest, PanelsWhoseDataGoThroughTheModelAreDisabledThenClosed) {
  TESSARIN_REQUIRE_GL();
  Data* frames = m_window->dataModel().add(GuiTest::projections(12, 16, 12, 160, 120, intensity), "projections");
  Data* volume = m_window->dataModel().add(grid(1.0f), "grid");
  selectRows({rowOf(frames), rowOf(volume)});
  DefaultAlgorithmController* recon = openByMenu("CT;CT Reconstruction");
  ASSERT_NE(recon, nullptr) << m_window->lastError();
  Algorithm* a = recon->algorithm();
  m_window->dataModel().remove(frames);
  EXPECT_TRUE(m_window->isClosing(a));
  EXPECT_FALSE(recon->computeButton()->isEnabled() && recon->isEnabled() &&
               m_window->controllerFrame(recon)->isEnabled());
  std::string error;
  EXPECT_FALSE(m_window->compute(recon, error));
  EXPECT_NE(error.find("closed"), std::string::npos) << error;
  processEvents();
  EXPECT_TRUE(m_window->algorithms().empty());
}

// The close button on a panel's frame closes it (from the event loop); its outputs stay in the data panel.
TEST_F(WorkstationWindowTest, TheFramesCloseButtonClosesThePanel) {
  TESSARIN_REQUIRE_GL();
  Data* frames = m_window->dataModel().add(GuiTest::projections(6, 16, 12, 160, 120, intensity), "projections");
  selectRows({rowOf(frames)});
  DefaultAlgorithmController* pre = openByMenu("CT;Projection Preprocessing");
  ASSERT_NE(pre, nullptr);
  clickCompute(pre);
  ASSERT_EQ(pre->outputs().size(), 1u);
  QToolButton* close = m_window->controllerFrame(pre)->closeButton();
  ASSERT_TRUE(close && close->isVisibleTo(m_window.get()));
  close->click();
  processEvents();
  EXPECT_TRUE(m_window->algorithms().empty());
  EXPECT_EQ(m_window->dataModel().size(), 2u);
  shot("panel-closed-by-its-button");
}

// Before Compute the reconstruction's volume holds the grid's pixels: the panel says "not computed" and File >
// Save refuses it without asking for a file. After Compute, Save through the menu's dialog writes the volume,
// and what the file holds is what the window holds.
TEST_F(WorkstationWindowTest, AReconstructionIsSavedOnlyOnceComputed) {
  TESSARIN_REQUIRE_GL();
  Data* frames = m_window->dataModel().add(GuiTest::projections(12, 16, 12, 160, 120, intensity), "projections");
  Data* volume = m_window->dataModel().add(grid(3.0f), "grid");
  selectRows({rowOf(frames), rowOf(volume)});
  DefaultAlgorithmController* recon = openByMenu("CT;CT Reconstruction");
  ASSERT_NE(recon, nullptr) << m_window->lastError();
  SharedImageSet* out = dynamic_cast<ReconstructionAlgorithm*>(recon->algorithm())->reconstruction();
  ASSERT_TRUE(m_window->dataModel().contains(out));
  selectRows({rowOf(out)});
  EXPECT_NE(panel()->item(rowOf(out))->text().toStdString().find("(not computed)"), std::string::npos);

  QTemporaryDir dir;
  std::string const target = dir.path().toStdString() + "/volume.tsr";
  bool opened = false;
  onNextDialog([](QFileDialog& d) { d.reject(); }, opened);
  action("save")->trigger();
  processEvents();
  EXPECT_FALSE(opened) << "a dialog for a set that cannot be saved";
  EXPECT_NE(status().find("not computed"), std::string::npos) << status();
  shot("save-1-refused-before-compute");
  EXPECT_FALSE(fs::exists(target));
  std::string error;
  EXPECT_FALSE(m_window->saveSelected(target, error));

  clickCompute(recon);
  ASSERT_EQ(recon->algorithm()->status(), Algorithm::Success);
  selectRows({rowOf(out)});
  EXPECT_EQ(panel()->item(rowOf(out))->text().toStdString().find("(not computed)"), std::string::npos);
  onNextDialog([&](QFileDialog& d) { typeIntoDialog(d, target); }, opened);
  action("save")->trigger();
  processEvents();
  EXPECT_TRUE(opened);
  shot("save-2-saved-after-compute");
  EXPECT_NE(status().find("Saved"), std::string::npos) << status();
  std::unique_ptr<SharedImageSet> saved = readSaved(target);
  ASSERT_TRUE(saved && saved->mem(0)) << status();
  MemImage const* a = out->mem(0);
  MemImage const* b = saved->mem(0);
  ASSERT_EQ(a->elementCount(), b->elementCount());
  double worst = 0, largest = 0;
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        worst = std::max(worst, std::abs(a->valueAt(x, y, z) - b->valueAt(x, y, z)));
        largest = std::max(largest, std::abs(a->valueAt(x, y, z) - 3.0));
      }
  EXPECT_EQ(worst, 0.0);
  EXPECT_GT(largest, 0.0) << "the file holds the grid's pixels, not a reconstruction";
}

// File > Save by its menu entry and by Ctrl+S, each through Qt's file dialog; the file holds the set's values.
TEST_F(WorkstationWindowTest, SaveByMenuAndByShortcutWritesTheValues) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(5, 4, 3), 1);
  for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->pointer()[i] = float(i) * 0.25f - 3.0f;
  Data* d = m_window->dataModel().add(std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(mem))), "values");
  QTemporaryDir dir;
  struct Route {
    char const* what;
    std::function<void()> go;
  } const routes[] = {
      {"the menu entry", [&] { action("save")->trigger(); }},
      {"Ctrl+S", [&] {
         // A window shortcut answers in the active window, as the user's keyboard reaches it.
         QApplication::setActiveWindow(m_window.get());
         QTest::keyClick(m_window.get(), Qt::Key_S, Qt::ControlModifier);
       }},
  };
  int n = 0;
  for (Route const& r : routes) {
    SCOPED_TRACE(r.what);
    selectRows({rowOf(d)});
    std::string const target = dir.path().toStdString() + "/saved" + std::to_string(n++) + ".tsr";
    bool opened = false;
    onNextDialog([&](QFileDialog& dialog) { typeIntoDialog(dialog, target); }, opened);
    r.go();
    processEvents();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(fs::exists(fs::path(target).replace_extension(".nrrd"))) << status();
    std::unique_ptr<SharedImageSet> saved = readSaved(target);
    ASSERT_TRUE(saved && saved->mem(0)) << status();
    ASSERT_EQ(saved->mem(0)->descriptor().size(), Eigen::Vector3i(5, 4, 3));
    for (int i = 0; i < 60; ++i)
      ASSERT_EQ(saved->mem(0)->valueAt(i % 5, i / 5 % 4, i / 20), i * 0.25 - 3.0) << i;
  }
}

// A file opened in the window carries its own path, so outputs that go beside the input go beside it: also a
// native file whose set was first read elsewhere (it stores that older name).
TEST_F(WorkstationWindowTest, AnOpenedFileCarriesItsPath) {
  QTemporaryDir dir;
  auto set = GuiTest::projections(2);
  set->setName("sweep");
  set->properties()->setParam("filename", std::string("/elsewhere/first.nrrd"));
  std::string const path = dir.path().toStdString() + "/sweep.tsr";
  {
    OwningDataList list;
    list.add(std::move(set));
    TessarinFile file(path);
    ASSERT_TRUE(file.save(list.dataList()));
  }
  ASSERT_TRUE(m_window->openFile(path));
  auto* opened = dynamic_cast<SharedImageSet*>(m_window->dataModel().data().back());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->properties()->get<std::string>("filename"), fs::canonical(path).string());
}

// A digital X-ray series without the source's distances opens by File > Open DICOM folder as its frames without
// a scan geometry, and the status bar says why; one that has them is still a projection set.
TEST_F(WorkstationWindowTest, ADxSeriesWithoutDistancesOpensAsFramesWithAWarning) {
  for (bool distances : {false, true}) {
    SCOPED_TRACE(distances ? "with distances" : "without");
    ::Tessarin::test::DicomTempDir dir;
    for (int k = 0; k < 3; ++k) {
      ::Tessarin::test::DicomFixture f(::Tessarin::test::kDxUid, 8, 6, 1, 100 * k);
      f.set(DCM_InstanceNumber, std::to_string(k + 1)).set(DCM_ImagerPixelSpacing, "0.5\\0.5");
      if (distances) f.set(DCM_DistanceSourceToDetector, "1000").set(DCM_DistanceSourceToPatient, "500");
      ASSERT_TRUE(f.save(dir.file("dx" + std::to_string(k) + ".dcm")));
    }
    std::size_t const before = m_window->dataModel().size();
    bool opened = false;
    onNextDialog([&](QFileDialog& d) { typeIntoDialog(d, dir.path()); }, opened);
    action("openFolder")->trigger();
    processEvents();
    ASSERT_TRUE(opened);
    ASSERT_EQ(m_window->dataModel().size(), before + 1) << status();
    auto* series = dynamic_cast<SharedImageSet*>(m_window->dataModel().data().back());
    ASSERT_TRUE(series);
    EXPECT_EQ(series->size(), 3);
    EXPECT_EQ(series->kind(), Data::IMAGESET);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(series->mem(k)->elementAsDouble(0), ::Tessarin::test::pixelValue(100 * k, 0, 0, 0));
    EXPECT_EQ(ConeBeamMetadata::get(*series) != nullptr, distances);
    if (!distances) {
      EXPECT_NE(status().find("DistanceSourceToDetector (0018,1110) and DistanceSourceToPatient"), std::string::npos)
          << status();
      EXPECT_NE(status().find("opened as 3 frames without a scan geometry"), std::string::npos) << status();
    }
  }
}

// A volume the registration takes only marked as CT: the refusal names the panel as the menu does and the menu
// entry that marks it; after Data > Mark as CT volume the same selection opens it.
TEST_F(WorkstationWindowTest, AVolumeNotMarkedAsCtIsRefusedNamingTheMenuEntryThatMarksIt) {
  TESSARIN_REQUIRE_GL();
  Data* shots = m_window->dataModel().add(GuiTest::projections(4), "shots");
  auto unmarked = GuiTest::grid(1.0f);
  unmarked->clearModalityOverride();  // a volume read from a file without the mark
  Data* volume = m_window->dataModel().add(std::move(unmarked), "head");
  selectRows({rowOf(volume), rowOf(shots)});
  std::size_t const before = m_window->algorithms().size();
  action("CT;Advanced;2D-3D Registration")->trigger();
  processEvents();
  EXPECT_EQ(m_window->algorithms().size(), before);
  std::string const said = m_window->lastError();
  EXPECT_EQ(said.rfind("2D-3D Registration takes only volumes marked as CT, and \"head\" is not", 0), 0u) << said;
  EXPECT_NE(said.find("Data > Mark as CT volume"), std::string::npos) << said;
  EXPECT_EQ(said.find("CT.Gl2D3DRegistration"), std::string::npos) << "named by its id: " << said;
  EXPECT_EQ(status(), said);

  selectRows({rowOf(volume)});
  action("markAsCT")->trigger();
  selectRows({rowOf(volume), rowOf(shots)});
  action("CT;Advanced;2D-3D Registration")->trigger();
  processEvents();
  EXPECT_EQ(m_window->algorithms().size(), before + 1) << m_window->lastError();
}

// File > Open DICOM folder takes a series as --input does (one set of all its frames), and the 2-D view reads
// window and level in the values the stored numbers stand for (stored x slope + intercept).
TEST_F(WorkstationWindowTest, ADicomFolderOpensAsOneSeriesReadInRealValues) {
  TESSARIN_REQUIRE_GL();
  ::Tessarin::test::DicomTempDir dir;
  double const slope = 0.0001, intercept = -2;
  for (int k = 0; k < 3; ++k) {
    ::Tessarin::test::DicomFixture f(::Tessarin::test::kDxUid, 8, 8, 1, 20000 + 100 * k);
    f.set(DCM_InstanceNumber, std::to_string(k + 1))
        .set(DCM_PositionerPrimaryAngle, std::to_string(120.0 * k))
        .set(DCM_DistanceSourceToDetector, "1000")
        .set(DCM_DistanceSourceToPatient, "500")
        .set(DCM_ImagerPixelSpacing, "4\\4")
        .set(DCM_RescaleSlope, "0.0001")
        .set(DCM_RescaleIntercept, "-2");
    ASSERT_TRUE(f.save(dir.file("p" + std::to_string(k) + ".dcm")));
  }
  bool opened = false;
  onNextDialog([&](QFileDialog& d) { typeIntoDialog(d, dir.path()); }, opened);
  action("openFolder")->trigger();
  processEvents();
  ASSERT_TRUE(opened);
  ASSERT_EQ(m_window->dataModel().size(), 1u) << status();
  auto* series = dynamic_cast<SharedImageSet*>(m_window->dataModel().data().front());
  ASSERT_TRUE(series);
  EXPECT_EQ(series->size(), 3);

  ImageView2D* view = m_window->display()->view2D(0);
  ASSERT_NE(view, nullptr);
  view->setVisibleData({series});
  view->showFrame(0);
  auto& options = series->components().getOrCreate<DisplayOptions2d>();
  // Stored numbers: a window of 2000 around 21000.
  options.p_window.setValue(2000);
  options.p_level.setValue(21000);
  QString const text = view->overlayText();
  QString const expected = QString("W %1 L %2").arg(2000 * slope, 0, 'g', 4).arg(21000 * slope + intercept, 0, 'g', 4);
  EXPECT_TRUE(text.contains(expected)) << text.toStdString() << " / " << expected.toStdString();
  shot("dicom-folder-real-values");
}

// --select by a name that several data items carry names them all instead of taking the last.
TEST_F(WorkstationWindowTest, SelectingAnAmbiguousNameIsRefused) {
  m_window->dataModel().add(grid(1.0f), "volume");
  m_window->dataModel().add(grid(2.0f), "other");
  m_window->dataModel().add(grid(3.0f), "volume");
  std::string error;
  EXPECT_FALSE(m_window->selectItems({"volume"}, error));
  EXPECT_NE(error.find("2 data items are named \"volume\" (rows 1 and 3)"), std::string::npos) << error;
  error.clear();
  EXPECT_TRUE(m_window->selectItems({"other"}, error)) << error;
  EXPECT_TRUE(m_window->selectItems({"3"}, error)) << error;
  ASSERT_EQ(m_window->selectedData().size(), 1u);
  EXPECT_EQ(m_window->selectedData().front(), m_window->dataModel().data()[2]);
}

// File > Save into a folder whose commit lock another process holds: the status bar says the save waits, naming
// the folder, and the window goes on painting and running its timers meanwhile; once the lock is let go the save
// goes through.
TEST_F(WorkstationWindowTest, ASaveThatWaitsForTheFolderSaysSoAndKeepsTheWindowAlive) {
  QTemporaryDir dir;
  std::string const folder = dir.path().toStdString();
  Data* volume = m_window->dataModel().add(grid(5.0f), "volume");
  selectRows({rowOf(volume)});
  int const lock = holdCommitLock(folder);
  ASSERT_GE(lock, 0);
  std::string seen;
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Only an event loop that runs during the wait gets here.
    if (++ticks == 5) {
      seen = status();
      shot("save-waits-for-the-folder");
      ::close(lock);
    }
  });
  timer.start(20);
  std::string error;
  EXPECT_TRUE(m_window->saveSelected(folder + "/volume.tsr", error)) << error;
  timer.stop();
  EXPECT_GE(ticks, 5);
  EXPECT_EQ(seen, "Waiting for another save into " + folder + " to finish (at most 60 s)");
  EXPECT_NE(status().find("Saved"), std::string::npos) << status();
  EXPECT_TRUE(fs::exists(folder + "/volume.nrrd"));
}

// The same wait cancelled: its dialog's Cancel ends it, nothing is written, and the data list keeps the set's own
// name meanwhile (not the file's).
TEST_F(WorkstationWindowTest, CancelEndsTheWaitForAHeldFolderAndWritesNothing) {
  QTemporaryDir dir;
  std::string const folder = dir.path().toStdString();
  Data* volume = m_window->dataModel().add(grid(5.0f), "volume");
  selectRows({rowOf(volume)});
  int const lock = holdCommitLock(folder);
  ASSERT_GE(lock, 0);
  std::string shownName;
  bool clicked = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* wait = m_window->findChild<QProgressDialog*>("saveLockWait");
    if (clicked || !wait || !wait->isVisible()) return;
    shownName = volume->name();
    m_window->refreshDataList();
    shownName += " | " + panel()->item(rowOf(volume))->text().toStdString();
    clicked = true;
    wait->findChild<QPushButton*>()->click();
  });
  timer.start(20);
  std::string error;
  EXPECT_FALSE(m_window->saveSelected(folder + "/saved-as.tsr", error));
  timer.stop();
  ::close(lock);
  ASSERT_TRUE(clicked) << "the wait showed no dialog";
  EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
  EXPECT_EQ(status(), error);
  EXPECT_EQ(shownName.find("saved-as"), std::string::npos) << shownName;
  EXPECT_EQ(volume->name(), "volume");
  EXPECT_FALSE(fs::exists(folder + "/saved-as.nrrd"));
  EXPECT_FALSE(fs::exists(folder + "/saved-as.tsr"));
}

}  // namespace WorkstationWindowTestFile
}  // namespace Tessarin::CT
