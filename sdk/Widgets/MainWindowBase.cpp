/*
 * Keeps data, annotations and open algorithms in step while any of them goes away. An added
 * algorithm gets an Entry with its controller and frame, is listed and then initialised; nested
 * controllers are listed apart and stay their owner's. Removing data fires a signal whose handler,
 * set up in the window's constructor, schedules the close of algorithms that need it and drops
 * marks, annotations, views and selection before the data is deleted. Closes end in
 * closeAlgorithm, which puts them off while a compute runs; deferred ones find their entry by
 * serial. The pending list ties data shown early to the algorithm that has yet to compute it.
 */
#include "Widgets/MainWindowBase.h"

#include <QDockWidget>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QVBoxLayout>

#include "Core/Log.h"
#include "Core/String.h"
#include "GL/GlObject.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/Data.h"
#include "Lib/IoAlgorithm.h"
#include "Lib/Plugin/AlgorithmController.h"
#include "Widgets/AlgorithmControllers.h"
#include "Widgets/Manipulators.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"

namespace Tessarin {

DataModel::DataModel() = default;
DataModel::~DataModel() { clear(); }

// An empty name leaves the data's own name alone. The signal comes after the item is stored, so a
// listener that asks contains() already finds it.
Data* DataModel::add(std::unique_ptr<Data> data, std::string const& name, void*) {
  if (!data) return nullptr;
  if (!name.empty()) data->setName(name);
  Data* raw = data.get();
  m_items.push_back(std::move(data));
  signalAdded.emitSignal(raw);
  return raw;
}

bool DataModel::contains(Data const* data) const {
  for (auto const& d : m_items)
    if (d.get() == data) return true;
  return false;
}

bool DataModel::remove(Data const* data) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it)
    if (it->get() == data) {
      signalAboutToBeRemoved.emitSignal(it->get());
      // Taken out of the list before it is destroyed: by the time the destructor runs, at the
      // return, contains() no longer finds the item.
      std::unique_ptr<Data> gone = std::move(*it);
      m_items.erase(it);
      return true;
    }
  return false;
}

std::vector<Data*> DataModel::data() const {
  std::vector<Data*> out;
  for (auto const& d : m_items) out.push_back(d.get());
  return out;
}

// Goes through remove, so each item is announced before it is deleted; the last added goes first.
void DataModel::clear() {
  while (!m_items.empty()) remove(m_items.back().get());
}

// --- main window -----------------------------------------------------------------------------------
namespace {
// In order of creation, so the newest living window is at the back. The static is built on first
// use.
std::vector<MainWindowBase*>& windows() {
  static std::vector<MainWindowBase*> list;
  return list;
}
}  // namespace

// An open top-level algorithm with what shows it. `controller` and `widget` are one object seen
// through two types, so only one of them may be deleted; `widget` and `frame` stay null for a
// controller that is no QWidget.
struct MainWindowBase::Entry {
  std::unique_ptr<Algorithm> algorithm;
  AlgorithmController* controller = nullptr;  // owned through its widget
  QWidget* widget = nullptr;
  DefaultControllerDecorator* frame = nullptr;
  // Handed out once per window and not reused, unlike an address, so a delayed close can find its
  // entry again or notice that it is gone.
  std::uint64_t serial = 0;
  // Set by scheduleClose and not taken back: the entry stays listed but no longer counts as
  // needing data.
  bool closing = false;
};

namespace {
/// A data item's name as a message quotes it.
std::string quotedName(Data const* data) {
  return data && !data->name().empty() ? "\"" + String::excerpt(data->name()) + "\"" : std::string("a data set");
}
// Falls back from the controller's title to the factory's name, then to its id, then to "an
// algorithm". Both arguments may be null.
std::string titleOf(AlgorithmController const* c, Algorithm const* a) {
  std::string t = c ? c->title() : std::string();
  if (t.empty() && a) t = a->factoryInfo().name.empty() ? a->factoryInfo().id : a->factoryInfo().name;
  return t.empty() ? std::string("an algorithm") : String::excerpt(t);
}
}  // namespace

AnnotationModel::AnnotationModel() = default;
AnnotationModel::~AnnotationModel() = default;

Manipulator* AnnotationModel::createDefaultManipulator(GlObject* object) {
  if (auto* a = dynamic_cast<GlPointBasedAnnotation*>(object)) return new PointBasedAnnotationManipulator(*a);
  return nullptr;
}

GlObject* AnnotationModel::addAnnotation(Data const* data, std::unique_ptr<GlObject> object) {
  if (!object) return nullptr;
  // The list holds pointers, so the returned object keeps its address when the list grows.
  m_items.emplace_back(data, std::move(object));
  return m_items.back().second.get();
}

bool AnnotationModel::removeAnnotation(GlObject const* object) {
  auto it = std::find_if(m_items.begin(), m_items.end(), [&](auto const& e) { return e.second.get() == object; });
  if (it == m_items.end()) return false;
  m_items.erase(it);
  return true;
}

void AnnotationModel::removeAnnotations(Data const* data) {
  std::erase_if(m_items, [&](auto const& e) { return e.first == data; });
}

std::vector<GlObject*> AnnotationModel::getAnnotations(Data const* data, bool /*recursive*/) const {
  std::vector<GlObject*> out;
  for (auto const& [d, o] : m_items)
    if (d == data) out.push_back(o.get());
  return out;
}

// Null has two meanings: a free annotation attached to no data, or an object that is not held
// here.
Data const* AnnotationModel::dataOf(GlObject const* object) const {
  for (auto const& [d, o] : m_items)
    if (o.get() == object) return d;
  return nullptr;
}

void MainWindowBase::fitDock() {
  if (!m_dockScroll) return;
  // Labels and values whole ("256", not "25("), up to a third of the screen or 520 pixels.
  int const wanted = m_dockContent->sizeHint().width() + m_dockScroll->verticalScrollBar()->sizeHint().width() +
                     2 * m_dockScroll->frameWidth() + 4;
  int const screen = window()->screen() ? window()->screen()->availableGeometry().width() : 1920;
  // On a screen 1920 wide the upper limit is 640, so a wanted 700 becomes 640; at 1280 a third is
  // 426 and the limit stays 520. The max also keeps the upper bound above 360, which std::clamp
  // requires.
  m_dockScroll->setMinimumWidth(std::clamp(wanted, 360, std::max(520, screen / 3)));
}

bool MainWindowBase::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_dockContent && event->type() == QEvent::LayoutRequest) {
    // Also the editors a panel adds later: a wheel over the dock scrolls it, whatever passes under the pointer.
    QtHelpers::wheelOnlyWithFocus(m_dockContent);
    fitDock();
  }
  // The layout request is passed on, not swallowed: the content still has to lay itself out.
  return QMainWindow::eventFilter(watched, event);
}

MainWindowBase::MainWindowBase(QWidget* parent)
    : QMainWindow(parent), m_display(new DisplayWidgetMulti(this)), m_dockContent(new QWidget) {
  windows().push_back(this);
  setCentralWidget(m_display);
  m_dockLayout = new QVBoxLayout(m_dockContent);
  m_dockLayout->setContentsMargins(2, 2, 2, 2);
  // The stretch stays the last item and pushes the frames to the top. Frames go in at count() - 1,
  // just above it: index 0 into an empty dock, index 1 after one frame.
  m_dockLayout->addStretch(1);
  auto* scroll = new QScrollArea;
  m_dockScroll = scroll;
  scroll->setWidgetResizable(true);
  scroll->setWidget(m_dockContent);
  scroll->setMinimumWidth(360);  // room for a parameter panel: labels and editors side by side
  m_dockContent->installEventFilter(this);
  auto* dock = new QDockWidget(tr("Algorithms"), this);
  dock->setObjectName("controllerDock");
  dock->setWidget(scroll);
  addDockWidget(Qt::RightDockWidgetArea, dock);
  statusBar();
  // The data is still alive throughout this handler, as the model deletes it only after the signal
  // returns. scheduleClose leaves m_entries unchanged, so the loop may call it. Listeners of
  // dataAboutToBeRemoved run before the annotations, the view and the selection let go, and can
  // still look those up.
  m_removeConnection = m_dataModel.signalAboutToBeRemoved.connect(nullptr, [this](Data* d) {
    // Whoever removes the data may be running inside one of the controllers: those that need it compute
    // nothing more from now on and go from the event loop.
    for (auto const& e : m_entries)
      if (!e->closing && e->algorithm && !e->algorithm->survivesDataDeletion(d))
        scheduleClose(*e, "Closed " + titleOf(e->controller, e->algorithm.get()) + ": it used " + quotedName(d) +
                              ", which was closed");
    // Marks are found by address: one left behind would pass to new data that happened to get the
    // same address.
    std::erase_if(m_pending, [d](auto const& p) { return p.first == d; });
    dataAboutToBeRemoved.emitSignal(d);
    m_annotations.removeAnnotations(d);
    if (m_display) m_display->hideData(d);
    std::erase(m_selected, d);
  });
}

MainWindowBase::~MainWindowBase() {
  // Controllers and algorithms go before the data they may show.
  while (!m_entries.empty()) closeAlgorithm(m_entries.back()->algorithm.get());
  // Nested controllers still shown belong to someone else: out of their frames before Qt deletes those.
  while (!m_nested.empty()) removeNestedController(m_nested.back().first);
  // Emptied here while the handler is still connected and the members it uses exist. The model's
  // own destructor then finds nothing left to announce.
  m_dataModel.clear();
  m_removeConnection->disconnect();
  // current() falls back to the window created before this one, if there is one.
  std::erase(windows(), this);
}

MainWindowBase* MainWindowBase::current() { return windows().empty() ? nullptr : windows().back(); }

void MainWindowBase::selectData(std::vector<Data*> data) {
  m_selected = std::move(data);
  signalSelectionChanged.emitSignal();
}

void MainWindowBase::showStatusMessage(std::string const& text, int timeoutMs) {
  statusBar()->showMessage(QString::fromStdString(text), timeoutMs);
}

AlgorithmController* MainWindowBase::addAlgorithm(std::string const& id, DataList const& data) {
  std::unique_ptr<Algorithm> a = FactoryRegistry::get().instantiateAlgorithm(id, data);
  if (!a) {
    Log::error("Widgets.MainWindow", "Cannot open {} on the selected data", id);
    showStatusMessage("Cannot open " + id, 0);
    return nullptr;
  }
  return addAlgorithm(std::move(a));
}

// The controller comes from the registered factories; failing that, an IoAlgorithm gets an
// IoController and other algorithms the default one. The entry is listed before init() runs, so
// code called from there can already find the algorithm through controllerFor or controllerFrame.
AlgorithmController* MainWindowBase::addAlgorithm(std::unique_ptr<Algorithm> algorithm) {
  if (!algorithm) return nullptr;
  auto entry = std::make_unique<Entry>();
  entry->algorithm = std::move(algorithm);
  AlgorithmController* c = FactoryRegistry::get().createAlgorithmController(entry->algorithm.get());
  if (!c) {
    if (auto* io = dynamic_cast<IoAlgorithm*>(entry->algorithm.get())) c = new IoController(io, false, false);
    else c = new DefaultAlgorithmController(entry->algorithm.get(), QString(), false, false);
  }
  entry->controller = c;
  entry->widget = dynamic_cast<QWidget*>(c);
  entry->serial = m_nextSerial++;
  // Stays valid after the move below and when the list grows, since the vector holds pointers to
  // entries, not the entries.
  Entry* e = entry.get();
  m_entries.push_back(std::move(entry));
  if (e->widget) {
    e->frame = new DefaultControllerDecorator(e->widget, QString::fromStdString(c->title()));
    c->setDecorator(e->frame);
    Algorithm const* a = e->algorithm.get();
    // The frame's own button: closed from the event loop, not from inside the click.
    e->frame->setCloseHandler([this, a] { requestCloseAlgorithm(a); });
    m_dockLayout->insertWidget(m_dockLayout->count() - 1, e->frame);
  }
  // Comes after the frame is in place; the dock is measured afterwards, when the controller has
  // built its contents.
  c->init();
  fitDock();
  return c;
}

AlgorithmController* MainWindowBase::controllerFor(Algorithm const* algorithm) const {
  for (auto const& e : m_entries)
    if (e->algorithm.get() == algorithm) return e->controller;
  for (auto const& [c, f] : m_nested)
    if (c->algorithm() == algorithm) return c;
  return nullptr;
}

// Compares the whole title, not the shortened one used in messages. When titles repeat, the first
// opened wins, and top-level controllers come before nested ones.
AlgorithmController* MainWindowBase::controller(std::string const& name) const {
  for (auto const& e : m_entries)
    if (e->controller->title() == name) return e->controller;
  for (auto const& [c, f] : m_nested)
    if (c->title() == name) return c;
  return nullptr;
}

void MainWindowBase::addNestedController(AlgorithmController* controller) {
  if (!controller) return;
  // Adding a controller twice does nothing; a second frame around the same widget would take it
  // out of the first.
  for (auto const& [c, f] : m_nested)
    if (c == controller) return;
  auto* widget = dynamic_cast<QWidget*>(controller);
  DefaultControllerDecorator* frame = nullptr;
  if (widget) {
    // The frame borrows the widget: the embedding controller owns it and deletes it (removeNestedController
    // takes it out of the frame first).
    frame = new DefaultControllerDecorator(widget, QString::fromStdString(controller->title()));
    controller->setDecorator(frame);
    m_dockLayout->insertWidget(m_dockLayout->count() - 1, frame);
  }
  // Listed even without a frame, so that the lookups by algorithm and title also find a controller
  // that is no widget.
  m_nested.emplace_back(controller, frame);
  // Measured once built: before init() it is an empty widget.
  controller->init();
  fitDock();
}

void MainWindowBase::removeNestedController(AlgorithmController* controller) {
  for (auto it = m_nested.begin(); it != m_nested.end(); ++it)
    if (it->first == controller) {
      // Its algorithm may be gone already: what it left pending stays so.
      for (auto& p : m_pending)
        if (p.second && p.second == controller->algorithm()) p.second = nullptr;
      if (auto* widget = dynamic_cast<QWidget*>(controller)) {
        widget->hide();
        // Deleting the frame deletes its child widgets, and this one belongs to the embedding
        // controller, so it has to leave first.
        widget->setParent(nullptr);
      }
      controller->setDecorator(nullptr);
      delete it->second;
      m_nested.erase(it);
      return;
    }
}

DefaultControllerDecorator* MainWindowBase::controllerFrame(AlgorithmController const* controller) const {
  for (auto const& e : m_entries)
    if (e->controller == controller) return e->frame;
  for (auto const& [c, f] : m_nested)
    if (c == controller) return f;
  return nullptr;
}

void MainWindowBase::showAlgorithm(Algorithm const* algorithm) {
  if (AlgorithmController* c = controllerFor(algorithm))
    if (auto* f = controllerFrame(c)) {
      f->show();
      f->setExpanded(true);
    }
}

// Closes top-level algorithms only; a nested or unknown one is not found here and nothing happens.
// The caller must not use the algorithm or its controller afterwards.
void MainWindowBase::closeAlgorithm(Algorithm const* algorithm) {
  // A compute's progress dialog lets events through: a close that arrives meanwhile waits until it ends, so no
  // algorithm is deleted under its own compute.
  if (DefaultAlgorithmController::computeRunning()) {
    // Asked again by serial: the algorithm may be closed meanwhile and its address taken by another.
    Entry const* e = entryOf(algorithm);
    if (!e) return;
    std::uint64_t const serial = e->serial;
    // If a compute still runs after 50 ms, the repeated call sets the next timer, and so on until
    // it has ended. With the window as context, the timer does not fire once the window is gone.
    QTimer::singleShot(50, this, [this, serial] {
      for (auto const& entry : m_entries)
        if (entry->serial == serial) {
          closeAlgorithm(entry->algorithm.get());
          return;
        }
    });
    return;
  }
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
    if ((*it)->algorithm.get() == algorithm) {
      // Moved out of the list first, so whatever the destructors below call no longer finds a
      // half-deleted entry. The algorithm lives on in `e` and its status can still be read.
      std::unique_ptr<Entry> e = std::move(*it);
      m_entries.erase(it);
      // What it showed before computing stays pending for good unless it computed.
      for (auto& p : m_pending)
        if (p.second == algorithm) {
          // A null first marks the pair for the erase below: after a success the data is a result.
          // Otherwise only the algorithm is cleared and the data stays pending.
          if (algorithm->status() == Algorithm::Success) p.first = nullptr;
          p.second = nullptr;
        }
      std::erase_if(m_pending, [](auto const& p) { return p.first == nullptr; });
      // The controller goes first, then the frame, and the algorithm last, because the controller
      // refers to it.
      if (e->widget) {
        e->widget->setParent(nullptr);
        delete e->widget;  // the controller
      } else {
        delete e->controller;
      }
      delete e->frame;
      e->algorithm.reset();
      return;
    }
}

std::vector<Algorithm*> MainWindowBase::algorithms() const {
  std::vector<Algorithm*> out;
  for (auto const& e : m_entries) out.push_back(e->algorithm.get());
  return out;
}

MainWindowBase::Entry* MainWindowBase::entryOf(Algorithm const* algorithm) const {
  for (auto const& e : m_entries)
    if (algorithm && e->algorithm.get() == algorithm) return e.get();
  return nullptr;
}

// Safe to call from the controller's own handlers, as nothing is deleted before control is back in
// the event loop. A repeated call still shows its note but starts no second timer.
void MainWindowBase::scheduleClose(Entry& entry, std::string const& note) {
  if (!note.empty()) showStatusMessage(note, 0);
  if (!note.empty()) Log::info("Widgets.MainWindow", "{}", note);
  if (entry.closing) return;
  entry.closing = true;
  // No click reaches it any more, and a host's compute asks isClosing.
  if (entry.frame) entry.frame->setEnabled(false);
  else if (entry.widget) entry.widget->setEnabled(false);
  std::uint64_t const serial = entry.serial;
  QPointer<MainWindowBase> self(this);
  QTimer::singleShot(0, this, [self, serial] {
    if (!self) return;
    for (auto const& e : self->m_entries)
      if (e->serial == serial) {
        self->closeAlgorithm(e->algorithm.get());
        return;
      }
  });
}

void MainWindowBase::requestCloseAlgorithm(Algorithm const* algorithm, std::string const& note) {
  if (Entry* e = entryOf(algorithm)) scheduleClose(*e, note);
}

bool MainWindowBase::isClosing(Algorithm const* algorithm) const {
  Entry const* e = entryOf(algorithm);
  return e && e->closing;
}

std::vector<Algorithm*> MainWindowBase::algorithmsNeeding(Data const* data) const {
  std::vector<Algorithm*> out;
  for (auto const& e : m_entries)
    if (!e->closing && e->algorithm && !e->algorithm->survivesDataDeletion(data)) out.push_back(e->algorithm.get());
  return out;
}

// An algorithm waiting for its close does not count. Nested ones are asked as well, though
// algorithmsNeeding leaves them out.
bool MainWindowBase::dataInUse(Data const* data, Algorithm const* except) const {
  for (auto const& e : m_entries)
    if (e->algorithm && e->algorithm.get() != except && !e->closing && !e->algorithm->survivesDataDeletion(data))
      return true;
  for (auto const& [c, f] : m_nested)
    if (Algorithm* a = c->algorithm(); a && a != except && !a->survivesDataDeletion(data)) return true;
  return false;
}

bool MainWindowBase::closeData(Data const* data) {
  if (!m_dataModel.contains(data)) return false;
  // closeAlgorithm would only postpone the closes now, and the data would be deleted while those
  // algorithms still read it.
  if (DefaultAlgorithmController::computeRunning()) {
    showStatusMessage("A compute is running: close its data when it has ended");
    return false;
  }
  std::string closed;
  // Called from the window's own menus and buttons, never from inside a controller: they go now, before the
  // data they read.
  for (Algorithm* a : algorithmsNeeding(data)) {
    Entry* e = entryOf(a);
    closed += (closed.empty() ? "" : ", ") + titleOf(e ? e->controller : nullptr, a);
    closeAlgorithm(a);
  }
  // Read now, because remove deletes the data and the message still needs its name.
  std::string const name = quotedName(data);
  m_dataModel.remove(data);
  // For data "scan" used by Filter and Align this reads: Closed "scan" and Filter, Align, which
  // used it.
  std::string const note = closed.empty() ? "Closed " + name : "Closed " + name + " and " + closed + ", which used it";
  Log::info("Widgets.MainWindow", "{}", note);
  showStatusMessage(note, 0);
  return true;
}

bool MainWindowBase::isOpen(Algorithm const* algorithm) const {
  if (entryOf(algorithm)) return true;
  for (auto const& [c, f] : m_nested)
    if (c->algorithm() == algorithm) return true;
  return false;
}

// Data has one mark at most: a second call for the same data hands it to the new algorithm.
void MainWindowBase::setPendingOutput(Data const* data, Algorithm const* algorithm) {
  if (!data || !algorithm) return;
  for (auto& p : m_pending)
    if (p.first == data) {
      p.second = algorithm;
      return;
    }
  m_pending.emplace_back(data, algorithm);
}

bool MainWindowBase::isPendingOutput(Data const* data) const {
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (it->first != data) continue;
    // A compute run some other way than the controller's (a script's) counts once it succeeded.
    if (it->second && isOpen(it->second) && it->second->status() == Algorithm::Success) {
      m_pending.erase(it);
      return false;
    }
    return true;
  }
  // Data that was never marked, or whose mark is gone, counts as a result.
  return false;
}

void MainWindowBase::outputComputed(Algorithm const* algorithm) {
  // Nested algorithms (a decorator's reconstruction) computed with their owner.
  std::erase_if(m_pending, [this, algorithm](auto const& p) {
    // Marks whose algorithm closed without computing have a null second and are kept. As in
    // isPendingOutput, isOpen guards the call to status().
    return p.second && (p.second == algorithm || (isOpen(p.second) && p.second->status() == Algorithm::Success));
  });
}

}  // namespace Tessarin
