// tessarin-workstation: the command line of the Qt desktop host (options run as steps, in order). The window
// itself is Workstation.h, where the tests drive it in-process.
#include "Workstation.h"

#include "../TerminalGuard.h"
#include "../ThreadWait.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QWheelEvent>

#include <cstdio>
#include <cstdlib>


namespace {
// Turns the command line into a list of steps and plays them one after the other on the real
// window. Parsing finishes before Qt, the GL context or a plug-in exists. Each step then calls the
// window's own methods or sends it the events a user's gesture would; it reports trouble through
// an error string, and the first one that is not empty ends the script with exit code 1. If
// nothing failed and nothing asked to quit, the window stays open in the event loop. The window
// lives in an inner block, so it is gone before the plug-ins are unloaded, and the context goes
// last.
struct Step {
  enum Kind { Input, Select, Open, Compute, Slice, Screenshot, Save, Zoom, Pan, Action } kind;
  // The step's arguments as typed: `--pan mpr0 10 -5` gives "mpr0", "10", "-5", and Compute has
  // none. Numbers are read only when the step runs, so a bad one fails after the earlier steps
  // have done their work.
  std::vector<std::string> values;
};
}  // namespace

[[gnu::used, gnu::section(".preinit_array")]] void (*const g_passiveWait)(int, char**, char**) =
    [](int, char**, char**) { Tessarin::App::preferPassiveThreadWait(); };

int main(int argc, char** argv) {
  using namespace Tessarin;
  App::guardStandardStreams();
  App::preferPassiveThreadWait();
  std::string pluginOption;
  std::vector<Step> steps;
  bool listMenu = false, quit = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument whatever it looks like, so negative numbers pass for --zoom and
    // --pan. Leaving by exit is possible here because nothing has been created yet.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tessarin-workstation: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // One step with one or more values: the first is taken as it is, more follow until an argument
    // starts with "-". `--input a.nrrd b.nrrd --compute` is one Input step with two files.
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
      // Each next() moves i, so the values must be fetched in the order they stand on the line.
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
  // Made after parsing, so --help and a wrong option answer without a display.
  QApplication app(argc, argv);
  QApplication::setOrganizationName("Tessarin");
  QApplication::setApplicationName("Workstation");
  // The one GL context: made before any data or algorithm exists, current on the GUI thread throughout,
  // destroyed after the last of them.
  std::unique_ptr<GL::Context> context = GL::Context::create();
  if (!context)
    std::fprintf(stderr, "tessarin-workstation: no OpenGL context: views stay empty and algorithms cannot run\n");
  auto& plugins = PluginManager::get();
  // Must come before the window: its constructor builds the menus from the algorithms that are
  // registered at that moment.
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
    // Outlives the widget on purpose: a title without a widget means the controller closed itself,
    // neither of the two means none was opened. The Compute step tells the cases apart by this.
    std::string openedTitle;
    // Null when nothing was opened or the widget has been deleted since, as the QPointer clears
    // itself.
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
            // With no controller open this passes null, and the window answers with an error that
            // ends the script.
            window.compute(opened(), error);
          }
          break;
        case Step::Slice: {
          InteractiveView* v = window.display()->viewByName(step.values[0]);
          char* end = nullptr;
          long const n = std::strtol(step.values[1].c_str(), &end, 10);
          // An empty value needs no test of its own: strtol gives 0 for it, which is below 1. The
          // views count from 0, so `--slice mpr1 40` sets slice 39. An unknown view name is null,
          // fails both casts and ends in the last message.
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
          // Object names are set where the menus are built: fixed ones such as save or closeData,
          // and for an algorithm its whole menu path, such as "CT;CT Reconstruction".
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
            // Zero and negative numbers are valid here, so an empty value has to be caught by
            // itself; strtol would pass it as 0. The parser stored one number for Zoom and two for
            // Pan, which the n[0] and n[1] below rely on.
            if (!end || *end || step.values[k].empty()) error = "--zoom and --pan need whole numbers, not " + step.values[k];
          }
          if (!v) error = "no view " + step.values[0];
          if (!error.empty()) break;
          QPoint const centre(v->width() / 2, v->height() / 2);
          if (step.kind == Step::Zoom) {
            // Qt counts 120 units for one wheel notch: `--zoom 2d 3` sends 360, `--zoom 2d -2`
            // sends -240.
            QWheelEvent wheel(QPointF(centre), v->mapToGlobal(centre), QPoint(), QPoint(0, int(120 * n[0])), Qt::NoButton,
                              Qt::ControlModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(v, &wheel);
          } else {
            // In a view of 400 by 300 pixels, `--pan 2d 30 -10` drags from (200, 150) to (230,
            // 140); y grows downwards.
            QPoint const to = centre + QPoint(int(n[0]), int(n[1]));
            QMouseEvent press(QEvent::MouseButtonPress, centre, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
            // A move has no button that caused it, only the right one still held; the release
            // names the right button and leaves none held. A view that looks at the held buttons
            // sees a drag only this way.
            QMouseEvent move(QEvent::MouseMove, to, Qt::NoButton, Qt::RightButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, to, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
            // sendEvent delivers at once and does not take ownership, so the events can live on
            // the stack; postEvent would delete them.
            QApplication::sendEvent(v, &press);
            QApplication::sendEvent(v, &move);
            QApplication::sendEvent(v, &release);
          }
          break;
        }
        case Step::Screenshot: {
          std::string const& view = step.values[0];
          std::string const& file = step.values[1];
          // The panel follows changed data only once a second, so without this a picture of the
          // window could show old lines.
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
          // Saving an empty image fails as well, so a view that gave no picture is reported here
          // and not passed over.
          if (error.empty() && !image.save(QString::fromStdString(file), "PNG")) error = "cannot write " + file;
          // The path goes to stdout only after the file was written; messages go to stderr, so a
          // caller can read the list of pictures.
          if (error.empty()) std::printf("%s\n", file.c_str());
          break;
        }
      }
      if (!error.empty()) {
        std::fprintf(stderr, "tessarin-workstation: %s\n", error.c_str());
        rc = 1;
        break;
      }
      // Lets the window finish what the step left queued, such as the panel refresh put off until
      // removed data is gone, before the next step looks at it.
      QApplication::processEvents();
    }
    window.refreshDataList();
    // A script that failed ends here with its exit code, not in the event loop.
    if (!quit && rc == 0) rc = app.exec();
  }
  // The window and its algorithms are gone by now, so no object made by a plug-in's code outlives
  // that code; the context still exists for what the plug-ins release.
  plugins.unloadAll();
  return rc;
}
