#pragma once
// tessarin-workstation: the Qt desktop host. Algorithms come from the plug-ins' factories, grouped into menus
// by their menu paths; the data panel lists the data model (files opened as NRRD, MetaImage or the native
// data file); the controller dock shows each open algorithm's controller; the views are the 2-D projection
// view, the MPR views and the 3-D view. All drawing happens on the one headless GL context that computations
// use, so the program runs the same under X11 (Xvfb too) and with QT_QPA_PLATFORM=offscreen.
//
//   tessarin-workstation [--plugins DIR] [--list-menu] [--input FILE]... [--select ITEM...] [--open ID]
//                        [--compute] [--save FILE.tsr] [--zoom VIEW N] [--pan VIEW DX DY] ...
//                        [--screenshot VIEW FILE.png]... [--quit]
// --input, --select, --open, --compute and --save (File > Save of the selected data set) run in the order given, so one start can hand a result to the next
// algorithm. VIEW is "2d", "3d", "mpr0".."mpr2" or "window". --screenshot and --list-menu imply --quit.
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QFileDialog>
#include <QListWidget>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QMenuBar>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../PluginFolder.h"
#include "../RunSupport.h"
#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/PathChecks.h"
#include "Core/ScopeGuard.h"
#include "Core/StagingFolder.h"
#include "Core/String.h"
#include "Core/PluginManager.h"
#include "GL/Context.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/Data.h"
#include "Lib/SharedImageSet.h"
#include "Lib/Plugin/AlgorithmController.h"
#include "Lib/Plugin/ApplicationController.h"
#include "Widgets/AlgorithmControllers.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"

namespace Tessarin::App {

class Workstation : public MainWindowBase {
public:
  Workstation() {
    setWindowTitle("Tessarin Workstation");
    // No wider or taller than the screen: a window past its edge cuts the controller dock off at the right.
    QRect const screenArea = screen() ? screen()->availableGeometry() : QRect(0, 0, 1400, 860);
    resize(std::min(1400, screenArea.width()), std::min(860, screenArea.height()));
    m_dataList = new QListWidget;
    buildMenus();
    m_dataList->setObjectName("dataPanel");
    // Names and descriptions whole: wrapped on two lines and more, never cut behind a scroll bar.
    m_dataList->setWordWrap(true);
    m_dataList->setTextElideMode(Qt::ElideNone);
    m_dataList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_dataList->setResizeMode(QListView::Adjust);
    m_dataList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_dataList->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* dock = new QDockWidget(tr("Data"), this);
    dock->setObjectName("dataDock");
    dock->setWidget(m_dataList);
    addDockWidget(Qt::LeftDockWidgetArea, dock);
    // Data change in place (a reconstruction fills its volume): the panel follows once a second.
    auto* refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, [this] { refreshDataList(); });
    refresh->start(1000);
    m_modelConnections.push_back(dataModel().signalAdded.connect(nullptr, [this](Data* d) {
      m_addedSinceOpen.push_back(d);
      refreshDataList();
      refreshEntriesNeedingInput();
    }));
    m_modelConnections.push_back(dataModel().signalAboutToBeRemoved.connect(nullptr, [this](Data* d) {
      // Forgotten at once: the address may come back as another data set.
      std::erase(m_addedSinceOpen, d);
      QTimer::singleShot(0, this, [this] {
        refreshDataList();
        refreshEntriesNeedingInput();
      });
    }));
    m_modelConnections.push_back(signalSelectionChanged.connect(nullptr, [this] { refreshEntriesNeedingInput(); }));
    refreshEntriesNeedingInput();
    connect(m_dataList, &QListWidget::itemSelectionChanged, this, [this] {
      std::vector<Data*> selected;
      auto all = dataModel().data();
      for (auto* item : m_dataList->selectedItems()) {
        int row = m_dataList->row(item);
        if (row >= 0 && row < static_cast<int>(all.size())) selected.push_back(all[row]);
      }
      selectData(selected);
    });
  }

  /// Menu paths of every algorithm, in registration order.
  std::vector<std::string> menuPaths() const {
    std::vector<std::string> out;
    for (auto const* d : FactoryRegistry::get().algorithmDescriptors(true))
      if (!d->name.empty() && std::find(out.begin(), out.end(), d->name) == out.end()) out.push_back(d->name);
    return out;
  }

  bool openFile(std::string const& path) {
    OwningDataList loaded;
    std::string error;
    Log::ThreadRecords warnings(Log::Warning);
    if (!loadInput(path, loaded, error)) {
      Log::error("Workstation", "{}", error);
      showStatusMessage(error, 0);
      return false;
    }
    for (auto& d : loaded.extractAll()) {
      Data* added = dataModel().add(std::move(d));
      display()->showData(added);
    }
    // What the reader made of the file without refusing it (a radiograph series opened as frames without a
    // scan geometry) is said where the user looks, not only in the log.
    if (!warnings.records().empty()) showStatusMessage(warnings.records().front().message, 0);
    return true;
  }

  /// Opens an algorithm by its full id or its menu path ("CT;CT Reconstruction") on the selected data (all
  /// data when nothing is selected).
  AlgorithmController* open(std::string const& idOrPath) {
    std::string id = idOrPath;
    if (!FactoryRegistry::get().algorithmDescriptor(id))
      for (auto const* d : FactoryRegistry::get().algorithmDescriptors(true))
        if (d->name == idOrPath) id = d->id;
    std::vector<Data*> selected = selectedData();
    if (selected.empty()) selected = dataModel().data();
    DataList data;
    for (Data* d : selected) data.add(d);
    if (!FactoryRegistry::get().algorithmDescriptor(id)) {
      m_lastError = "no algorithm " + idOrPath;
      Log::error("Workstation", "{}", m_lastError);
      showStatusMessage(m_lastError, 0);
      return nullptr;
    }
    // A refusal says what the algorithm takes, so the user knows what to select.
    m_addedSinceOpen.clear();
    std::unique_ptr<Algorithm> algorithm = createAlgorithm(id, data, m_lastError);
    if (!algorithm) {
      // Said with the name the menu shows, and, when the volume only lacks the CT mark, the menu entry that
      // puts it on.
      std::string const shown = menuName(id);
      if (m_lastError.rfind(id, 0) == 0) m_lastError.replace(0, id.size(), shown);
      std::vector<SharedImageSet*> const unmarked = volumesToMarkAsCT(id, data);
      if (!unmarked.empty()) {
        std::string names;
        for (std::size_t i = 0; i < unmarked.size(); ++i)
          names += (i == 0 ? "\"" : i + 1 == unmarked.size() ? " and \"" : ", \"") +
                   String::excerpt(unmarked[i]->name()) + "\"";
        m_lastError = shown + " takes only volumes marked as CT, and " + names +
                      (unmarked.size() == 1 ? " is not: select it" : " are not: select them") +
                      " and pick Data > Mark as CT volume (or the data panel's context menu), then open " + shown +
                      " again";
      }
      Log::error("Workstation", "{}", m_lastError);
      showStatusMessage(m_lastError, 0);
      return nullptr;
    }
    AlgorithmController* controller = addAlgorithm(std::move(algorithm));
    showInDock(dynamic_cast<QWidget*>(controller));
    return controller;
  }

  /// Scrolls the controller dock to the panel just opened, from its title down as far as the dock goes: it goes
  /// below the panels opened before, out of sight in a full dock.
  void showInDock(QWidget* panel) {
    auto* scroll = findChild<QScrollArea*>();
    if (!panel || !scroll || !scroll->widget()) return;
    QWidget* frame = panel;
    while (frame->parentWidget() && frame->parentWidget() != scroll->widget()) frame = frame->parentWidget();
    if (frame->parentWidget() != scroll->widget()) return;
    scroll->widget()->adjustSize();
    QApplication::processEvents();
    scroll->verticalScrollBar()->setValue(frame->y());
  }

  /// The name an algorithm has in the menu (the last part of its path), else its id.
  static std::string menuName(std::string const& id) {
    auto const* d = FactoryRegistry::get().algorithmDescriptor(id);
    if (!d || d->name.empty()) return id;
    std::size_t const semicolon = d->name.rfind(';');
    return semicolon == std::string::npos ? d->name : d->name.substr(semicolon + 1);
  }

  /// Why the last open failed.
  std::string const& lastError() const { return m_lastError; }

  /// Selects data by data-panel row (from 1) or by name; false, naming the item, when one is not there.
  bool selectItems(std::vector<std::string> const& items, std::string& error) {
    auto all = dataModel().data();
    std::vector<Data*> chosen;
    for (auto const& item : items) {
      Data* found = nullptr;
      if (!item.empty() && std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::size_t const row = std::stoul(item);
        if (row >= 1 && row <= all.size()) found = all[row - 1];
      } else {
        std::vector<std::size_t> rows;
        for (std::size_t k = 0; k < all.size(); ++k)
          if (all[k]->name() == item) rows.push_back(k + 1);
        if (rows.size() > 1) {
          // A script that meant one of them must say which.
          std::string list;
          for (std::size_t k = 0; k < rows.size(); ++k)
            list += (k == 0 ? "" : k + 1 == rows.size() ? " and " : ", ") + std::to_string(rows[k]);
          error = std::to_string(rows.size()) + " data items are named \"" + String::excerpt(item) + "\" (rows " + list +
                  "): select one by its row";
          return false;
        }
        if (!rows.empty()) found = all[rows.front() - 1];
      }
      if (!found) {
        error = "no data " + String::excerpt(item) + " (the data panel holds " + std::to_string(all.size()) + " items)";
        return false;
      }
      chosen.push_back(found);
    }
    selectData(chosen);
    syncPanelSelection();
    return true;
  }

  /// Runs the controller's compute as its Compute button does (the algorithm's own compute for controllers
  /// without one) and reports the algorithm's status; outputs go to the data model and are selected.
  bool compute(AlgorithmController* controller, std::string& error) {
    Algorithm* a = controller ? controller->algorithm() : nullptr;
    if (!a) {
      error = "nothing to compute: no algorithm is open";
      return false;
    }
    std::string const name = controller->title().empty() ? a->factoryInfo().id : controller->title();
    if (isClosing(a)) {
      error = "cannot compute " + name + ": it was closed, since data it used was closed";
      return false;
    }
    std::string reason;
    if (auto* c = dynamic_cast<DefaultAlgorithmController*>(controller)) {
      c->onCompute();
      // A script's line says why, as the status bar and the failure dialog do.
      if (a->status() != Algorithm::Success) reason = c->lastFailure().substr(0, c->lastFailure().find('\n'));
      if (reason.starts_with(name + " failed")) reason.clear();  // no reason but the status
    } else {
      // A panel without a Compute button of its own (the calibration's) has no failure line to read: the
      // reason is what the algorithm logged as an error.
      Log::ThreadRecords errors(Log::Error);
      a->compute();
      if (a->status() != Algorithm::Success && !errors.records().empty()) reason = errors.records().front().message;
      if (a->status() == Algorithm::Success)
        for (auto& d : a->takeOutput().extractAll()) display()->showData(dataModel().add(std::move(d)));
    }
    if (a->status() != Algorithm::Success) {
      error = name + " failed (status " + std::to_string(a->status()) + ")" + (reason.empty() ? "" : ": " + reason);
      return false;
    }
    outputComputed(a);
    // What came since the algorithm was opened (a reconstruction shows its volume before the compute).
    std::vector<Data*> const added = m_addedSinceOpen;
    if (!added.empty()) {
      selectData(added);
      syncPanelSelection();
    }
    return true;
  }

  /// The data panel's lines; texts are updated in place so the selection stays.
  void refreshDataList() {
    auto all = dataModel().data();
    auto text = [this](Data* d) {
      std::string const state = isPendingOutput(d) ? " (not computed)" : "";
      // A surface or a point set says what it holds in its own words, not as a kind's number.
      std::string what = dynamic_cast<SharedImageSet*>(d) ? std::string() : d->describe();
      if (what.empty()) what = describeData(*d);
      return QString::fromStdString((d->name().empty() ? std::string("(unnamed)") : d->name()) + state + "\n  " + what);
    };
    if (m_dataList->count() != static_cast<int>(all.size())) {
      m_dataList->clear();
      for (Data* d : all) m_dataList->addItem(text(d));
      return;
    }
    for (int i = 0; i < m_dataList->count(); ++i)
      if (QString t = text(all[i]); m_dataList->item(i)->text() != t) m_dataList->item(i)->setText(t);
  }

  /// The data panel shows the window's selection.
  void syncPanelSelection() {
    refreshDataList();
    QSignalBlocker block(m_dataList);
    auto all = dataModel().data();
    auto selected = selectedData();
    for (int i = 0; i < m_dataList->count() && i < static_cast<int>(all.size()); ++i)
      m_dataList->item(i)->setSelected(std::find(selected.begin(), selected.end(), all[i]) != selected.end());
  }

  /// Marks the selected volumes as CT (volumes from files that do not carry the mark).
  int markSelectedAsCT() {
    int marked = 0;
    for (Data* d : selectedData())
      if (auto* set = dynamic_cast<SharedImageSet*>(d); set && (set->kind() == Data::VOLUME || set->kind() == Data::VOLUMESET)) {
        set->setModalityOverride(Data::CT);
        ++marked;
      }
    refreshDataList();
    showStatusMessage(marked ? std::to_string(marked) + " volume(s) marked as CT" : "Select a volume to mark as CT");
    return marked;
  }

  /// Saves the selected data set as `tessarin run --output` saves its outputs, under the file's name in its
  /// folder: the native NAME.tsr (with the scan geometry and the other components) beside the viewer copy
  /// NAME.nrrd, moved into place together or not at all. False, with `error` (also in the status bar), when
  /// nothing or more than one item is selected, the set holds no images yet or was not computed yet (an
  /// output shown before its algorithm ran), or a file cannot be written.
  bool saveSelected(std::string const& path, std::string& error) {
    error = whyNotSavable();
    if (error.empty() && path.empty()) error = "No file name to save to";
    if (std::string const kind = error.empty() ? Filesystem::specialFileKind(path) : std::string();
        !kind.empty() && kind != "a folder")
      // /dev/null and the like: the files would go beside it, into its folder.
      error = "Cannot save to " + path + ": it is " + kind + ", not a data file";
    if (!error.empty()) {
      showStatusMessage(error);
      return false;
    }
    std::filesystem::path file(path);
    std::string stem = file.filename().string();
    for (char const* ext : {".tsr", ".nrrd"})
      if (stem.size() > std::strlen(ext) && stem.compare(stem.size() - std::strlen(ext), std::string::npos, ext) == 0)
        stem.resize(stem.size() - std::strlen(ext));
    std::string const dir = file.has_parent_path() ? file.parent_path().string() : std::string(".");
    Data* data = selectedData().front();
    // The files take the chosen name; the data keeps its own (scripts select it by name).
    std::string const name = data->name();
    DataList list;
    list.add(data);
    bool ok = false;
    std::atomic<bool> cancelled{false};
    {
      // Another save or run committing into the folder holds it for a while: a progress dialog says so and
      // its Cancel ends the wait (nothing is written then); the window keeps painting, and the wait has its limit.
      std::unique_ptr<QProgressDialog> waiting;
      Filesystem::StagingFolder::setCancelFlag(&cancelled);
      Filesystem::StagingFolder::setLockWaitListener([this, &waiting, &cancelled](std::string const& folder, bool first) {
        if (first) {
          std::string const text = "Waiting for another save into " + folder + " to finish (at most " +
                                   std::to_string(Filesystem::StagingFolder::kLockWaitLimit.count() / 1000) + " s)";
          showStatusMessage(text, 0);
          waiting = std::make_unique<QProgressDialog>(QString::fromStdString(text), tr("Cancel"), 0, 0, this);
          waiting->setObjectName("saveLockWait");
          waiting->setWindowTitle(tr("Save"));
          waiting->setWindowModality(Qt::ApplicationModal);
          waiting->setMinimumDuration(0);
          QObject::connect(waiting.get(), &QProgressDialog::canceled, [&cancelled] { cancelled = true; });
          waiting->show();
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
      });
      auto const listening = Utils::makeScopeGuard([] {
        Filesystem::StagingFolder::setLockWaitListener(nullptr);
        Filesystem::StagingFolder::setCancelFlag(nullptr);
      });
      // A folder the save makes (with its parents) goes again when the save fails.
      App::OutputFolder folder;
      std::string why;
      if (!folder.prepare(dir, why)) {
        data->setName(name);
        error = "Cannot save " + (name.empty() ? std::string("the data set") : name) + ": " + why;
        showStatusMessage(error, 0);
        return false;
      }
      App::OutputWriter writer(dir);
      // Named by the file only while it is written: the data list keeps showing its own name during a wait.
      data->setName(stem);
      ok = writer.save(list, stem);
      data->setName(name);
      ok = ok && writer.commit();
      if (ok) folder.keep();
      if (ok) {
        std::string written;
        for (auto const& w : writer.written()) written += (written.empty() ? "" : ", ") + w;
        showStatusMessage("Saved " + written, 0);
      }
    }
    if (!ok && cancelled) {
      error = "Save of " + (name.empty() ? std::string("the data set") : name) + " to " + dir +
              " cancelled while it waited for another save (nothing was written)";
      showStatusMessage(error, 0);
    } else if (!ok) {
      error = "Cannot save " + (name.empty() ? std::string("the data set") : name) + " to " + dir +
              " (nothing was written; the reason is on the console)";
      showStatusMessage(error, 0);
    }
    return ok;
  }

  /// Why File > Save cannot save the selection; empty when it can.
  std::string whyNotSavable() const {
    std::vector<Data*> const selected = selectedData();
    if (selected.size() != 1)
      return selected.empty() ? "Select the data set to save"
                              : "Select one data set to save (" + std::to_string(selected.size()) + " are selected)";
    Data const* d = selected.front();
    std::string const name = d->name().empty() ? std::string("the data set") : "\"" + String::excerpt(d->name()) + "\"";
    if (auto const* set = dynamic_cast<SharedImageSet const*>(d); set && set->size() == 0)
      return "Cannot save " + name + ": it holds no images yet (compute it first)";
    if (isPendingOutput(d))
      return "Cannot save " + name + ": it was not computed yet (press Compute in its panel first)";
    return {};
  }

  /// Closes the selected data sets through the window's rule: the panels working on them close first.
  int closeSelectedData() {
    std::vector<Data*> const selected = selectedData();
    if (selected.empty()) {
      showStatusMessage("Select the data set to close");
      return 0;
    }
    int closed = 0;
    for (Data* d : selected) closed += closeData(d) ? 1 : 0;
    refreshDataList();
    return closed;
  }

  /// Without a GL context nothing can draw or compute on the GPU: the algorithms are not offered.
  void disableAlgorithms(QString const& why) {
    m_algorithmsOffered = false;
    for (QAction* a : menuBar()->actions())
      if (a->menu() && a->menu() != m_fileMenu && a->menu() != m_dataMenu) {
        a->setEnabled(false);
        a->setToolTip(why);
      }
  }

  // The base class closes the algorithms and clears the data model after this part is gone: its handlers must
  // no longer reach it.
  ~Workstation() override {
    for (auto& c : m_modelConnections)
      if (c) c->disconnect();
  }

private:
  std::vector<std::shared_ptr<SignalConnection>> m_modelConnections;
  void buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* openAction = file->addAction(tr("&Open..."), this, [this] {
      QString path = QFileDialog::getOpenFileName(
          this, tr("Open data"), QString(),
          tr("Images (*.nrrd *.nhdr *.mhd *.mha *.tsr *.dcm);;DICOM files (*.dcm *.dicom);;Surfaces (*.stl *.obj);;"
             "All files (*)"));
      if (!path.isEmpty()) openFile(path.toStdString());
    });
    openAction->setObjectName("open");
    openAction->setShortcut(QKeySequence::Open);
    // A DICOM series is a folder of files, as --input takes it.
    QAction* openFolder = file->addAction(tr("Open DICOM &folder..."), this, [this] {
      QString const path = QFileDialog::getExistingDirectory(this, tr("Open a DICOM series"));
      if (!path.isEmpty()) openFile(path.toStdString());
    });
    openFolder->setObjectName("openFolder");
    QAction* save = file->addAction(tr("&Save..."), this, [this] {
      std::vector<Data*> const selected = selectedData();
      std::string error;
      if (!whyNotSavable().empty()) {
        saveSelected({}, error);  // says what to select, or why not
        return;
      }
      QString const suggested = QString::fromStdString(selected.front()->name().empty() ? "output" : selected.front()->name()) + ".tsr";
      QString const path = QFileDialog::getSaveFileName(this, tr("Save data"), suggested, tr("Tessarin data (*.tsr)"));
      if (!path.isEmpty()) saveSelected(path.toStdString(), error);
    });
    save->setObjectName("save");
    save->setShortcut(QKeySequence::Save);
    file->addAction(tr("&Quit"), this, [] { QApplication::quit(); });
    m_fileMenu = file;
    m_dataMenu = menuBar()->addMenu(tr("&Data"));
    QAction* mark = m_dataMenu->addAction(tr("Mark as &CT volume"), this, [this] { markSelectedAsCT(); });
    mark->setObjectName("markAsCT");
    m_dataList->addAction(mark);
    QAction* close = m_dataMenu->addAction(tr("C&lose"), this, [this] { closeSelectedData(); });
    close->setObjectName("closeData");
    m_dataList->addAction(close);
    std::map<std::string, QMenu*> menus;
    std::vector<std::string> offered;
    for (auto const* d : FactoryRegistry::get().algorithmDescriptors(true)) {
      if (d->name.empty()) continue;
      // An id a second factory registers again opens what the first one makes: one entry for it.
      if (std::find(offered.begin(), offered.end(), d->id) != offered.end()) continue;
      offered.push_back(d->id);
      std::string path = d->name;
      QMenu* parent = nullptr;
      std::string prefix;
      std::size_t start = 0;
      while (true) {
        std::size_t semi = path.find(';', start);
        if (semi == std::string::npos) break;
        std::string level = path.substr(start, semi - start);
        prefix += level + ";";
        QMenu*& m = menus[prefix];
        if (!m) m = parent ? parent->addMenu(QString::fromStdString(level)) : menuBar()->addMenu(QString::fromStdString(level));
        parent = m;
        start = semi + 1;
      }
      QString const label = QString::fromStdString(path.substr(start));
      std::string const id = d->id;
      QAction* action = parent ? parent->addAction(label) : menuBar()->addAction(label);
      action->setObjectName(QString::fromStdString(d->name));
      connect(action, &QAction::triggered, this, [this, id] { open(id); });
      // Offered once its input is open when that input is one few users have open (a surface mesh, an EOS
      // image pair): until then a greyed entry says what it needs, rather than a refusal after the click.
      if (acceptedInputs(id, true).empty()) {
        std::string needs;
        for (std::string const& kind : acceptedInputs(id)) needs += (needs.empty() ? "" : "; or ") + kind;
        m_needsOpenInput.push_back({action, id, QString::fromStdString(needs)});
        if (parent) parent->setToolTipsVisible(true);
      }
    }
  }

  /// Greys the entries whose uncommon input the open data does not hold.
  void refreshEntriesNeedingInput() {
    DataList open, selected;
    for (Data* d : dataModel().data()) open.add(d);
    for (Data* d : selectedData()) selected.add(d);
    for (auto const& [action, id, needs] : m_needsOpenInput) {
      auto const* d = FactoryRegistry::get().algorithmDescriptor(id);
      bool const usable = m_algorithmsOffered && d && d->compatible && (d->compatible(selected) || d->compatible(open));
      QString const why = usable ? QString()
                                 : tr("%1 needs input that is not open: %2. It is offered once that data is open "
                                      "(File > Open reads STL and OBJ surfaces too)")
                                       .arg(action->text(), needs);
      action->setEnabled(usable);
      action->setToolTip(why);
      action->setStatusTip(why);
    }
  }

  QListWidget* m_dataList;
  /// Entries of algorithms that take only uncommon input: the entry, the algorithm's id, the kinds it takes.
  struct EntryNeedingInput {
    QAction* action;
    std::string id;
    QString needs;
  };
  std::vector<EntryNeedingInput> m_needsOpenInput;
  bool m_algorithmsOffered = true;
  QMenu* m_fileMenu = nullptr;
  QMenu* m_dataMenu = nullptr;
  std::string m_lastError;
  /// Data added since the last open, in order; a removed item leaves the list when it goes.
  std::vector<Data*> m_addedSinceOpen;
};

}  // namespace Tessarin::App
