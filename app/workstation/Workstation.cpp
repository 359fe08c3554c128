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
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../PluginFolder.h"
#include "../RunSupport.h"
#include "../TerminalGuard.h"
#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/PathChecks.h"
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
    dataModel().signalAdded.connect(nullptr, [this](Data*) { refreshDataList(); });
    dataModel().signalAboutToBeRemoved.connect(nullptr, [this](Data* d) {
      QTimer::singleShot(0, this, [this] { refreshDataList(); });
      (void)d;
    });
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
      if (!d->name.empty()) out.push_back(d->name);
    return out;
  }

  bool openFile(std::string const& path) {
    OwningDataList loaded;
    std::string error;
    if (!loadInput(path, loaded, error)) {
      Log::error("Workstation", "{}", error);
      showStatusMessage(error);
      return false;
    }
    for (auto& d : loaded.extractAll()) {
      Data* added = dataModel().add(std::move(d));
      display()->showData(added);
    }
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
      showStatusMessage(m_lastError);
      return nullptr;
    }
    // A refusal says what the algorithm takes, so the user knows what to select.
    m_dataBeforeOpen = dataModel().data();
    std::unique_ptr<Algorithm> algorithm = createAlgorithm(id, data, m_lastError);
    if (!algorithm) {
      Log::error("Workstation", "{}", m_lastError);
      showStatusMessage(m_lastError);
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
        for (Data* d : all)
          if (d->name() == item) found = d;
      }
      if (!found) {
        error = "no data " + item + " (the data panel holds " + std::to_string(all.size()) + " items)";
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
    // What the algorithm added since it was opened (a reconstruction shows its volume before the compute).
    std::vector<Data*> const& before = m_dataBeforeOpen;
    if (auto* c = dynamic_cast<DefaultAlgorithmController*>(controller)) {
      c->onCompute();
    } else {
      a->compute();
      if (a->status() == Algorithm::Success)
        for (auto& d : a->takeOutput().extractAll()) display()->showData(dataModel().add(std::move(d)));
    }
    if (a->status() != Algorithm::Success) {
      error = name + " failed (status " + std::to_string(a->status()) + ")";
      return false;
    }
    std::vector<Data*> added;
    for (Data* d : dataModel().data())
      if (std::find(before.begin(), before.end(), d) == before.end()) added.push_back(d);
    if (!added.empty()) {
      selectData(added);
      syncPanelSelection();
    }
    return true;
  }

  /// The data panel's lines; texts are updated in place so the selection stays.
  void refreshDataList() {
    auto all = dataModel().data();
    auto text = [](Data* d) {
      return QString::fromStdString((d->name().empty() ? std::string("(unnamed)") : d->name()) + "\n  " + describeData(*d));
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
  /// nothing or more than one item is selected, the set holds no images yet, or a file cannot be written.
  bool saveSelected(std::string const& path, std::string& error) {
    std::vector<Data*> const selected = selectedData();
    if (selected.size() != 1) {
      error = selected.empty() ? "Select the data set to save" : "Select one data set to save (" +
                                                                     std::to_string(selected.size()) + " are selected)";
    } else if (auto* set = dynamic_cast<SharedImageSet*>(selected.front()); set && set->size() == 0) {
      error = "Cannot save " + set->name() + ": it holds no images yet (compute it first)";
    } else if (path.empty()) {
      error = "No file name to save to";
    } else if (std::string const kind = Filesystem::specialFileKind(path); !kind.empty() && kind != "a folder") {
      // /dev/null and the like: the files would go beside it, into its folder.
      error = "Cannot save to " + path + ": it is " + kind + ", not a data file";
    }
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
    Data* data = selected.front();
    // The files take the chosen name; the data keeps its own (scripts select it by name).
    std::string const name = data->name();
    data->setName(stem);
    DataList list;
    list.add(data);
    bool ok = false;
    {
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
      ok = writer.save(list, stem) && writer.commit();
      data->setName(name);
      if (ok) folder.keep();
      if (ok) {
        std::string written;
        for (auto const& w : writer.written()) written += (written.empty() ? "" : ", ") + w;
        showStatusMessage("Saved " + written, 0);
      }
    }
    if (!ok) {
      error = "Cannot save " + (name.empty() ? std::string("the data set") : name) + " to " + dir +
              " (nothing was written; the reason is on the console)";
      showStatusMessage(error, 0);
    }
    return ok;
  }

  /// Without a GL context nothing can draw or compute on the GPU: the algorithms are not offered.
  void disableAlgorithms(QString const& why) {
    for (QAction* a : menuBar()->actions())
      if (a->menu() && a->menu() != m_fileMenu && a->menu() != m_dataMenu) {
        a->setEnabled(false);
        a->setToolTip(why);
      }
  }

private:
  void buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&Open..."), this, [this] {
      QString path = QFileDialog::getOpenFileName(this, tr("Open data"), QString(),
                                                  tr("Images (*.nrrd *.nhdr *.mhd *.mha *.tsr);;All files (*)"));
      if (!path.isEmpty()) openFile(path.toStdString());
    });
    QAction* save = file->addAction(tr("&Save..."), this, [this] {
      std::vector<Data*> const selected = selectedData();
      std::string error;
      if (selected.size() != 1) {
        saveSelected({}, error);  // says what to select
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
    std::map<std::string, QMenu*> menus;
    for (auto const* d : FactoryRegistry::get().algorithmDescriptors(true)) {
      if (d->name.empty()) continue;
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
    }
  }

  QListWidget* m_dataList;
  QMenu* m_fileMenu = nullptr;
  QMenu* m_dataMenu = nullptr;
  std::string m_lastError;
  std::vector<Data*> m_dataBeforeOpen;
};

}  // namespace Tessarin::App

namespace {
struct Step {
  enum Kind { Input, Select, Open, Compute, Slice, Screenshot, Save, Zoom, Pan, Action } kind;
  std::vector<std::string> values;
};
}  // namespace

int main(int argc, char** argv) {
  using namespace Tessarin;
  App::guardStandardStreams();
  std::string pluginOption;
  std::vector<Step> steps;
  bool listMenu = false, quit = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tessarin-workstation: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto list = [&](Step::Kind kind) {
      Step step{kind, {next()}};
      while (i + 1 < argc && argv[i + 1][0] != '-') step.values.push_back(argv[++i]);
      steps.push_back(std::move(step));
    };
    if (a == "--plugins") pluginOption = next();
    else if (a == "--open") steps.push_back({Step::Open, {next()}});
    else if (a == "--input") list(Step::Input);
    else if (a == "--select") list(Step::Select);
    else if (a == "--screenshot") {
      std::string view = next();
      steps.push_back({Step::Screenshot, {view, next()}});
      quit = true;
    } else if (a == "--slice") {
      std::string view = next();
      steps.push_back({Step::Slice, {view, next()}});
    } else if (a == "--list-menu") listMenu = true;
    else if (a == "--compute") steps.push_back({Step::Compute, {}});
    else if (a == "--save") steps.push_back({Step::Save, {next()}});
    else if (a == "--action") steps.push_back({Step::Action, {next()}});
    else if (a == "--zoom") {
      std::string view = next();
      steps.push_back({Step::Zoom, {view, next()}});
    } else if (a == "--pan") {
      std::string view = next();
      std::string dx = next();
      steps.push_back({Step::Pan, {view, dx, next()}});
    }
    else if (a == "--quit") quit = true;
    else if (a == "--help" || a == "-h") {
      std::printf("usage: tessarin-workstation [--plugins DIR] [--list-menu] [--input FILE]... [--select ITEM...]\n"
                  "                            [--open ID] [--compute] [--save FILE.tsr] [--action NAME]\n"
                  "                            [--slice VIEW N] [--zoom VIEW N] [--pan VIEW DX DY]\n"
                  "                            [--screenshot VIEW FILE.png]\n"
                  "                            ... [--quit]\n"
                  "--input, --select (data-panel rows from 1, or data names), --open and --compute run in the\n"
                  "order given, as do --save (File > Save of the selected data set: FILE.tsr beside a viewer\n"
                  "copy FILE.nrrd), --action (the menu entry of that object name on the selected data, e.g.\n"
                  "markAsCT for Data > Mark as CT volume), --slice (slice N of an MPR view, frame N of the\n"
                  "2-D view, from 1), --zoom (N notches of Ctrl+wheel at the view's centre, out when negative),\n"
                  "--pan (a right-button drag from the centre by DX, DY pixels) and\n"
                  "--screenshot; --open takes the selected data (after a compute: its outputs), else all data.\n"
                  "VIEW: 2d, 3d, mpr0, mpr1, mpr2 or window\n");
      return 0;
    } else {
      std::fprintf(stderr, "tessarin-workstation: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Tessarin");
  QApplication::setApplicationName("Workstation");
  // The one GL context: made before any data or algorithm exists, current on the GUI thread throughout,
  // destroyed after the last of them.
  std::unique_ptr<GL::Context> context = GL::Context::create();
  if (!context)
    std::fprintf(stderr, "tessarin-workstation: no OpenGL context: views stay empty and algorithms cannot run\n");
  auto& plugins = PluginManager::get();
  plugins.loadFolder(App::pluginFolder(pluginOption));
  ApplicationController controller;
  for (auto* p : plugins.plugins()) p->setApplicationController(controller);

  int rc = 0;
  {
    App::Workstation window;
    if (!context) window.disableAlgorithms(QObject::tr("No OpenGL context"));
    if (listMenu) {
      for (auto const& path : window.menuPaths()) std::printf("%s\n", path.c_str());
      quit = true;
    }
    window.show();
    // Guarded: a controller may close itself after its compute (Copy Cone-Beam Geometry does), and the
    // events processed after each step delete it.
    QPointer<QWidget> openedWidget;
    std::string openedTitle;
    auto opened = [&]() -> AlgorithmController* { return dynamic_cast<AlgorithmController*>(openedWidget.data()); };
    // The steps in order; the first failure ends the script, and no picture is written after it.
    for (Step const& step : steps) {
      std::string error;
      switch (step.kind) {
        case Step::Input:
          for (auto const& path : step.values)
            if (!window.openFile(path)) {
              error = "cannot open " + path;
              break;
            }
          break;
        case Step::Select: window.selectItems(step.values, error); break;
        case Step::Open: {
          AlgorithmController* c = window.open(step.values[0]);
          openedWidget = dynamic_cast<QWidget*>(c);
          openedTitle = c ? c->title() : std::string();
          if (!c) error = "cannot open " + step.values[0] + ": " + window.lastError();
          break;
        }
        case Step::Compute:
          if (!context) {
            error = "no OpenGL context: cannot compute" + (opened() ? " " + opened()->title() : std::string());
          } else if (!opened() && !openedTitle.empty()) {
            // Its result is in the data panel already: nothing is lost, so the script goes on.
            std::fprintf(stderr, "tessarin-workstation: %s closed itself after its compute: nothing more to compute\n",
                         openedTitle.c_str());
          } else {
            window.compute(opened(), error);
          }
          break;
        case Step::Slice: {
          InteractiveView* v = window.display()->viewByName(step.values[0]);
          char* end = nullptr;
          long const n = std::strtol(step.values[1].c_str(), &end, 10);
          if (!end || *end || n < 1) error = "--slice needs a number from 1, not " + step.values[1];
          else if (auto* mpr = dynamic_cast<MprView*>(v)) mpr->setSlice(int(n - 1));
          else if (auto* frames = dynamic_cast<ImageView2D*>(v)) frames->showFrame(int(n - 1));
          else error = "no view " + step.values[0] + " with slices or frames";
          break;
        }
        case Step::Save: window.saveSelected(step.values[0], error); break;
        case Step::Action: {
          // Menu entries by object name, as a user picks them; a disabled one is refused as the menu would.
          QAction* action = window.findChild<QAction*>(QString::fromStdString(step.values[0]));
          if (!action) error = "no menu entry " + step.values[0];
          else if (!action->isEnabled()) error = "menu entry " + step.values[0] + " is disabled";
          else action->trigger();
          break;
        }
        case Step::Zoom:
        case Step::Pan: {
          // The events the user's gesture sends, into the view: Ctrl+wheel notches at its centre, or a
          // right-button drag from its centre by DX, DY pixels.
          InteractiveView* v = window.display()->viewByName(step.values[0]);
          std::vector<long> n;
          for (std::size_t k = 1; k < step.values.size(); ++k) {
            char* end = nullptr;
            n.push_back(std::strtol(step.values[k].c_str(), &end, 10));
            if (!end || *end || step.values[k].empty()) error = "--zoom and --pan need whole numbers, not " + step.values[k];
          }
          if (!v) error = "no view " + step.values[0];
          if (!error.empty()) break;
          QPoint const centre(v->width() / 2, v->height() / 2);
          if (step.kind == Step::Zoom) {
            QWheelEvent wheel(QPointF(centre), v->mapToGlobal(centre), QPoint(), QPoint(0, int(120 * n[0])), Qt::NoButton,
                              Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(v, &wheel);
          } else {
            QPoint const to = centre + QPoint(int(n[0]), int(n[1]));
            QMouseEvent press(QEvent::MouseButtonPress, centre, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
            QMouseEvent move(QEvent::MouseMove, to, Qt::NoButton, Qt::RightButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, to, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(v, &press);
            QApplication::sendEvent(v, &move);
            QApplication::sendEvent(v, &release);
          }
          break;
        }
        case Step::Screenshot: {
          std::string const& view = step.values[0];
          std::string const& file = step.values[1];
          window.refreshDataList();
          // Layouts answer posted requests that may post more (the dock's refit): settle them before the picture.
          for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents();
            QApplication::processEvents();
          }
          QImage image;
          if (view == "window") {
            image = window.grab().toImage();
          } else if (InteractiveView* v = window.display()->viewByName(view)) {
            if (!context) error = "no OpenGL context: cannot draw view " + view;
            else image = v->picture();
          } else {
            error = "no view " + view;
          }
          if (error.empty() && !image.save(QString::fromStdString(file), "PNG")) error = "cannot write " + file;
          if (error.empty()) std::printf("%s\n", file.c_str());
          break;
        }
      }
      if (!error.empty()) {
        std::fprintf(stderr, "tessarin-workstation: %s\n", error.c_str());
        rc = 1;
        break;
      }
      QApplication::processEvents();
    }
    window.refreshDataList();
    // A script that failed ends here with its exit code, not in the event loop.
    if (!quit && rc == 0) rc = app.exec();
  }
  plugins.unloadAll();
  return rc;
}
