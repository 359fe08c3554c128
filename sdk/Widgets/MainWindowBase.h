#pragma once
// The host's main window: the data model (the data the user works on, owned here), the selected data, the
// annotation model, the display of views, and the open algorithms with their controllers (each shown in a
// DefaultControllerDecorator frame in the controller dock). Controllers reach the window through
// MainWindowBase::current(). "dataAboutToBeRemoved" is emitted before the model deletes a data item.
#include <QMainWindow>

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
  /// `timeoutMs` 0 keeps the message until the next one.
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
  std::vector<Algorithm*> algorithms() const;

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
};

}  // namespace Tessarin
