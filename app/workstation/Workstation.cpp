// tessarin-workstation: the Qt desktop host. Algorithms come from the plug-ins' factories, grouped into menus
// by their menu paths; the data panel lists the data model (files opened as NRRD, MetaImage or the native
// data file); the controller dock shows each open algorithm's controller; the views are the 2-D projection
// view, the MPR views and the 3-D view. All drawing happens on the one headless GL context that computations
// use, so the program runs the same under X11 (Xvfb too) and with QT_QPA_PLATFORM=offscreen.
//
//   tessarin-workstation [--plugins DIR] [--list-menu] [--open ID] [--input FILE]... [--compute]
//                        [--screenshot VIEW FILE.png]... [--quit]
// VIEW is "2d", "3d", "mpr0".."mpr2" or "window". --screenshot and --list-menu imply --quit.
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QFileDialog>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../PluginFolder.h"
#include "../RunSupport.h"
#include "Core/Log.h"
#include "Core/PluginManager.h"
#include "GL/Context.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/Data.h"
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
    resize(1400, 860);
    buildMenus();
    m_dataList = new QListWidget;
    m_dataList->setObjectName("dataPanel");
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
    return addAlgorithm(id, data);
  }

  /// The data panel's lines; texts are updated in place so the selection stays.
  void refreshDataList() {
    auto all = dataModel().data();
    auto text = [](Data* d) {
      return QString::fromStdString((d->name().empty() ? std::string("(unnamed)") : d->name()) + " - " + describeData(*d));
    };
    if (m_dataList->count() != static_cast<int>(all.size())) {
      m_dataList->clear();
      for (Data* d : all) m_dataList->addItem(text(d));
      return;
    }
    for (int i = 0; i < m_dataList->count(); ++i)
      if (QString t = text(all[i]); m_dataList->item(i)->text() != t) m_dataList->item(i)->setText(t);
  }

private:
  void buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&Open..."), this, [this] {
      QString path = QFileDialog::getOpenFileName(this, tr("Open data"), QString(),
                                                  tr("Images (*.nrrd *.nhdr *.mhd *.mha *.tsr);;All files (*)"));
      if (!path.isEmpty()) openFile(path.toStdString());
    });
    file->addAction(tr("&Quit"), this, [] { QApplication::quit(); });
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
};

}  // namespace Tessarin::App

int main(int argc, char** argv) {
  using namespace Tessarin;
  std::string pluginOption, openId;
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, std::string>> screenshots;
  bool listMenu = false, compute = false, quit = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tessarin-workstation: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--plugins") pluginOption = next();
    else if (a == "--open") openId = next();
    else if (a == "--input") {
      inputs.push_back(next());
      while (i + 1 < argc && argv[i + 1][0] != '-') inputs.push_back(argv[++i]);
    } else if (a == "--screenshot") {
      std::string view = next();
      screenshots.emplace_back(view, next());
    } else if (a == "--list-menu") listMenu = true;
    else if (a == "--compute") compute = true;
    else if (a == "--quit") quit = true;
    else if (a == "--help" || a == "-h") {
      std::printf("usage: tessarin-workstation [--plugins DIR] [--list-menu] [--open ID] [--input FILE]...\n"
                  "                            [--compute] [--screenshot VIEW FILE.png]... [--quit]\n"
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
  if (!context) std::fprintf(stderr, "tessarin-workstation: no OpenGL context; views stay empty\n");
  auto& plugins = PluginManager::get();
  plugins.loadFolder(App::pluginFolder(pluginOption));
  ApplicationController controller;
  for (auto* p : plugins.plugins()) p->setApplicationController(controller);

  int rc = 0;
  {
    App::Workstation window;
    if (listMenu) {
      for (auto const& path : window.menuPaths()) std::printf("%s\n", path.c_str());
      quit = true;
    }
    for (auto const& path : inputs)
      if (!window.openFile(path)) rc = 1;
    window.show();
    AlgorithmController* opened = nullptr;
    if (!openId.empty()) {
      opened = window.open(openId);
      if (!opened) {
        std::fprintf(stderr, "tessarin-workstation: cannot open %s on the inputs\n", openId.c_str());
        rc = 1;
      }
    }
    if (opened && compute)
      if (auto* c = dynamic_cast<DefaultAlgorithmController*>(opened)) c->onCompute();
    window.refreshDataList();
    if (!screenshots.empty()) {
      QApplication::processEvents();
      for (auto const& [view, file] : screenshots) {
        QImage image;
        if (view == "window") {
          image = window.grab().toImage();
        } else if (InteractiveView* v = window.display()->viewByName(view)) {
          image = v->grabView();
        } else {
          std::fprintf(stderr, "tessarin-workstation: no view %s\n", view.c_str());
          rc = 1;
          continue;
        }
        if (!image.save(QString::fromStdString(file), "PNG")) {
          std::fprintf(stderr, "tessarin-workstation: cannot write %s\n", file.c_str());
          rc = 1;
        } else {
          std::printf("%s\n", file.c_str());
        }
      }
      quit = true;
    }
    if (!quit) rc = app.exec();
  }
  plugins.unloadAll();
  return rc;
}
