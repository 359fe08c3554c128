#pragma once
// The host's main window: the data model (the data the user works on, owned here), the selected data, the
// annotation model, the display of views, and the open algorithms with their controllers (each shown in a
// DefaultControllerDecorator frame in the controller dock). Controllers reach the window through
// MainWindowBase::current(). "dataAboutToBeRemoved" is emitted before the model deletes a data item.
//
// Data lifetimes: before data goes, every open algorithm is asked `survivesDataDeletion`; one that answers
// false is closed with its controller (a note in the status bar says which and why). closeData closes them
// first and then deletes the data; a removal straight through the data model (a controller replacing its
// output) disables them at once and closes them from the event loop, since the caller may be one of them.
// Outputs a controller shows before its algorithm ran (a reconstruction's volume) are marked pending until
// the algorithm computed: a host offers them as results only then.
#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Signal.h"
#include "Lib/DataList.h"

class QVBoxLayout;
class QScrollArea;

namespace Tessarin {

class Algorithm;
class AlgorithmController;
class Data;
class DataDisplayHandler;
class DefaultControllerDecorator;
class DisplayWidgetMulti;
class GlObject;
class Manipulator;

class DataModel {
public:
  DataModel();
  ~DataModel();
  /// Takes ownership; a null item is ignored. The name, when not empty, becomes the data's name.
  Data* add(std::unique_ptr<Data> data, std::string const& name = {}, void* group = nullptr);
  bool contains(Data const* data) const;
  /// Emits signalAboutToBeRemoved, then deletes the item; false when it is not held.
  bool remove(Data const* data);
  std::vector<Data*> data() const;
  std::size_t size() const { return m_items.size(); }
  void clear();

  Signal<Data*> signalAdded;
  Signal<Data*> signalAboutToBeRemoved;

private:
  std::vector<std::unique_ptr<Data>> m_items;
};

/// The annotations the user drew on data (points, lines, meshes), owned here and shown with their data.
class AnnotationModel {
public:
  AnnotationModel();
  ~AnnotationModel();
  AnnotationModel(AnnotationModel const&) = delete;
  AnnotationModel& operator=(AnnotationModel const&) = delete;
  /// A new manipulator for the object, owned by the caller: a PointBasedAnnotationManipulator for point
  /// annotations (points, lines, arrows), null for other objects.
  Manipulator* createDefaultManipulator(GlObject* object);
  /// Attaches an annotation to data (null data: a free annotation); returns the object.
  GlObject* addAnnotation(Data const* data, std::unique_ptr<GlObject> object);
  /// Deletes the annotation; false when it is not held.
  bool removeAnnotation(GlObject const* object);
  /// Drops every annotation of the data (called before the data is deleted).
  void removeAnnotations(Data const* data);
  /// The annotations of the data in the order they were added. Annotations have no children here, so
  /// `recursive` changes nothing.
  std::vector<GlObject*> getAnnotations(Data const* data, bool recursive) const;
  Data const* dataOf(GlObject const* object) const;

private:
  std::vector<std::pair<Data const*, std::unique_ptr<GlObject>>> m_items;
};

class MainWindowBase : public QMainWindow {
public:
  explicit MainWindowBase(QWidget* parent = nullptr);
  ~MainWindowBase() override;

  /// The most recently created main window still alive, or null.
  static MainWindowBase* current();

  DataModel& dataModel() { return m_dataModel; }
  AnnotationModel& annotationModel() { return m_annotations; }
  DisplayWidgetMulti* display() const { return m_display; }
  QWidget* controllerDock() const { return m_dockContent; }

  std::vector<Data*> selectedData() const { return m_selected; }
  void selectData(std::vector<Data*> data);
  /// `timeoutMs` 0 keeps the message until the next one (failures and cancels use it: a line that goes by
  /// itself is missed by whoever looked away).
  void showStatusMessage(std::string const& text, int timeoutMs = 5000);

  /// Creates the algorithm of that id on the data, its controller (the plug-ins' controller factories,
  /// else the default controller) and shows it; null when the algorithm cannot be created.
  AlgorithmController* addAlgorithm(std::string const& id, DataList const& data);
  /// Shows an algorithm made elsewhere; takes ownership of both.
  AlgorithmController* addAlgorithm(std::unique_ptr<Algorithm> algorithm);
  /// The controller built for an algorithm, or null.
  AlgorithmController* controllerFor(Algorithm const* algorithm) const;
  /// The controller whose title is `name`, or null.
  AlgorithmController* controller(std::string const& name) const;
  /// Nested controllers belong to the controller that embeds them; the window shows them in the dock
  /// beneath it and forgets them when removed.
  void addNestedController(AlgorithmController* controller);
  void removeNestedController(AlgorithmController* controller);
  DefaultControllerDecorator* controllerFrame(AlgorithmController const* controller) const;
  void showAlgorithm(Algorithm const* algorithm);
  /// Deletes the controller and the algorithm (not their outputs in the data model).
  void closeAlgorithm(Algorithm const* algorithm);
  /// The same from the event loop (safe from the controller's own handlers); the controller is disabled
  /// at once and computes nothing more. `note`, when not empty, goes to the status bar.
  void requestCloseAlgorithm(Algorithm const* algorithm, std::string const& note = {});
  /// Whether the algorithm waits for a requested close.
  bool isClosing(Algorithm const* algorithm) const;
  std::vector<Algorithm*> algorithms() const;

  /// The open algorithms (not those waiting for their close) that do not survive the deletion of `data`.
  std::vector<Algorithm*> algorithmsNeeding(Data const* data) const;
  /// Whether an open algorithm other than `except`, nested ones included, needs the data.
  bool dataInUse(Data const* data, Algorithm const* except = nullptr) const;
  /// Closes the controllers whose algorithms need the data (with a note in the status bar), then deletes
  /// the data; false when the model does not hold it.
  bool closeData(Data const* data);

  /// Marks data a controller shows before its algorithm computed it.
  void setPendingOutput(Data const* data, Algorithm const* algorithm);
  /// Whether the data still waits for its algorithm's first successful compute.
  bool isPendingOutput(Data const* data) const;
  /// After a successful compute of the algorithm: its pending outputs are results now.
  void outputComputed(Algorithm const* algorithm);

  Signal<Data*> dataAboutToBeRemoved;
  /// After selectData.
  Signal<> signalSelectionChanged;

protected:
  /// Refits the dock whenever its controllers lay themselves out anew (tabs, panels built later).
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  struct Entry;
  DataModel m_dataModel;
  AnnotationModel m_annotations;
  DisplayWidgetMulti* m_display;
  QWidget* m_dockContent;
  QVBoxLayout* m_dockLayout;
  QScrollArea* m_dockScroll = nullptr;
  /// Widens the dock to its controllers' labels and editors.
  void fitDock();
  std::vector<Data*> m_selected;
  std::vector<std::unique_ptr<Entry>> m_entries;
  std::vector<std::pair<AlgorithmController*, DefaultControllerDecorator*>> m_nested;
  std::shared_ptr<SignalConnection> m_removeConnection;
  std::uint64_t m_nextSerial = 1;
  Entry* entryOf(Algorithm const* algorithm) const;
  /// Disables the entry and closes it from the event loop (by its serial: the address may come back).
  void scheduleClose(Entry& entry, std::string const& note);
  /// Data shown before their algorithm computed, with that algorithm (null once it closed uncomputed).
  mutable std::vector<std::pair<Data const*, Algorithm const*>> m_pending;
  /// Whether the algorithm is open (as a top-level or a nested controller's algorithm).
  bool isOpen(Algorithm const* algorithm) const;
};

}  // namespace Tessarin
