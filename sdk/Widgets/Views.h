#pragma once
// The host's views as Qt widgets. Each InteractiveView owns one GlView and shows the image the GlView drew
// into its framebuffer on the current GL context (the one computations use): no second context, so the
// views work under any Qt platform, offscreen included. DisplayWidgetMulti arranges the 2-D views (one frame
// of a projection set each), view groups (a 3-D view and three orthogonal MPR views) and extra views such as
// plots. DataDisplayHandler lets a plug-in decide how its data appear in the views.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "Core/Signal.h"

class QGridLayout;
class QHBoxLayout;
class QVBoxLayout;
class QPainter;

namespace Tessarin {

class NumberSpinBox;

class Data;
class DisplayOptions2d;
class GlObject;
class GlSliceView;
class GlView;
class GlVolumeView;
class InteractiveView;
class SharedImageSet;

namespace GUI {
class View {
public:
  virtual ~View() = default;
  virtual GlView* glView() const = 0;
};
class DisplayBase {
public:
  virtual ~DisplayBase() = default;
  /// Redraws every view.
  virtual void update() = 0;
};
}  // namespace GUI

/// What a mouse gesture in a view does; a view's action map binds buttons and modifiers to these.
enum ViewActionType : int {
  ViewActionPan = 0,
  ViewActionZoom = 1,
  ViewActionWindowLevel = 2,
  ViewActionSlice = 3,
  ViewActionContextMenu = 4,
  ViewActionPick = 5,
  ViewActionRotate = 6,
};

/// Bindings of (button, exact modifiers) to action types. The default: left button rotates, right and
/// middle buttons pan, the wheel zooms, Shift with the left button sets window and level.
class ViewActionMap {
public:
  struct Binding {
    ViewActionType type;
    Qt::MouseButton button;
    Qt::KeyboardModifiers modifiers;
  };
  static ViewActionMap defaultMap();
  void bind(ViewActionType type, Qt::MouseButton button, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  void unbind(ViewActionType type);
  void clear() { m_bindings.clear(); }
  bool matches(ViewActionType type, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) const;
  std::vector<Binding> const& bindings() const { return m_bindings; }

private:
  std::vector<Binding> m_bindings;
};

/// Mouse and key handling offered to a view; true when the event was used.
class ViewInteraction {
public:
  explicit ViewInteraction(InteractiveView& view) : m_view(view) {}
  virtual ~ViewInteraction() = default;
  virtual bool sceneEvent(QEvent* event) = 0;
  InteractiveView& view() const { return m_view; }

protected:
  /// Whether the view's action map binds the button with exactly these modifiers to the action type.
  bool matchMappedActions(ViewActionType type, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) const;
  bool matchMappedActions(int type, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) const {
    return matchMappedActions(static_cast<ViewActionType>(type), button, modifiers);
  }
  /// The view's context menu at a widget position (see InteractiveView::openContextMenu).
  void openContextMenu(QPoint const& position, QPoint const& globalPosition, Qt::KeyboardModifiers modifiers);

  InteractiveView& m_view;
};

class InteractiveView : public QWidget, public GUI::View {
public:
  InteractiveView(std::unique_ptr<GlView> view, QWidget* parent = nullptr);
  ~InteractiveView() override;
  GlView* glView() const override { return m_view.get(); }
  void setBackgroundColor(Eigen::Vector3d const& c);
  void setDrawBorder(bool on) { m_drawBorder = on; }
  /// Marks the view for a redraw at the next paint.
  void requestUpdate();
  virtual void addObject(GlObject* object);
  virtual void removeObject(GlObject* object);
  void addInteraction(std::unique_ptr<ViewInteraction> interaction, int priority = 0);
  void setInteractions(std::vector<std::unique_ptr<ViewInteraction>> interactions);
  /// Hands an interaction back to the caller (null when the view does not hold it).
  std::unique_ptr<ViewInteraction> takeInteraction(ViewInteraction* interaction);
  /// The interactions in the order they are offered events.
  std::vector<ViewInteraction*> interactions() const;
  /// Draws now (when a GL context is current) and returns the picture.
  QImage grabView();
  /// The same with the texts the view writes over it (frame or slice, window and level, orientation), as
  /// the user sees it.
  QImage picture();
  /// While paused (a compute owns the GL context between its passes), views paint their last picture
  /// instead of drawing. Counted: each pause needs its resume.
  static void setRenderingPaused(bool paused);
  static bool renderingPaused();

  ViewActionMap& actionMap() { return m_actionMap; }
  ViewActionMap const& actionMap() const { return m_actionMap; }
  /// Tells signalContextMenu, then pops up a menu of the view's QActions when it has any (non-blocking).
  void openContextMenu(QPoint const& position, QPoint const& globalPosition, Qt::KeyboardModifiers modifiers);
  /// Widget position of a requested context menu.
  Signal<QPoint> signalContextMenu;

protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* e) override;
  /// Browsing by wheel, keys and drag, offered what no interaction used; true when used.
  virtual bool browseEvent(QEvent*) { return false; }
  /// Zoom and pan, offered what no interaction used before browsing: Ctrl with the wheel zooms about the
  /// pointer, a drag with a button the action map binds to panning (middle, right) pans, R (or Ctrl+0) gives
  /// the fitted camera back.
  bool navigationEvent(QEvent* e);
  /// Texts drawn over the picture (frame or slice number, window and level, orientation).
  virtual void drawOverlay(QPainter&) {}

private:
  std::unique_ptr<GlView> m_view;
  std::vector<std::pair<int, std::unique_ptr<ViewInteraction>>> m_interactions;
  ViewActionMap m_actionMap = ViewActionMap::defaultMap();
  bool m_drawBorder = false;
  QImage m_lastPicture;
  Qt::MouseButton m_panButton = Qt::NoButton;
  QPoint m_panLast;
};

/// A 2-D view of the frames of image sets, drawn bottom first. The set drawn on top (the last one with 2-D
/// frames) is the one browsed: the wheel and the arrow, page, Home and End keys step through its frames (the
/// set's focus, so controllers follow); a left-button drag sets its window (horizontally) and level
/// (vertically). Both are written in the corner, the window and level in the values the pixels stand for.
class ImageView2D : public InteractiveView {
public:
  explicit ImageView2D(QWidget* parent = nullptr);
  GlSliceView* sliceView() const;
  bool flip() const { return m_flip; }
  void setFlip(bool on) { m_flip = on; }
  /// The image sets drawn, bottom first, each with its own 2-D display options (created on demand).
  void setVisibleData(std::vector<SharedImageSet*> const& sets);
  std::vector<SharedImageSet*> visibleData() const;
  /// Shows frame `frame` (clamped to the browsed set's frames) by making it that set's focus.
  void showFrame(int frame);
  /// The frame shown, -1 without data.
  int frame() const;
  /// The set drawn on top, which browsing and the window act on; null without frames.
  SharedImageSet* browsedSet() const;
  /// The text written in the corner: the frame counter, window and level.
  QString overlayText() const;

protected:
  bool browseEvent(QEvent* e) override;
  void drawOverlay(QPainter& painter) override;

private:
  bool m_flip = false;
  QPoint m_dragStart;
  double m_dragWindow = 0, m_dragLevel = 0;
  bool m_dragging = false;
};

/// One of the three orthogonal views of a volume: slice `slice()` across volume axis `axis()` (0 x, 1 y, 2 z;
/// the middle slice until one is chosen), the patient directions at its edges (LPS world axes). Wheel, keys
/// and drag as in ImageView2D, for slices.
class MprView : public InteractiveView {
public:
  MprView(int axis, QWidget* parent = nullptr);
  int axis() const { return m_axis; }
  /// The volume drawn, null without one.
  SharedImageSet* volume() const;
  /// Slices across the axis (0 without a volume).
  int sliceCount() const;
  /// The slice shown, -1 without a volume.
  int slice() const;
  void setSlice(int slice);

protected:
  bool browseEvent(QEvent* e) override;
  void drawOverlay(QPainter& painter) override;

private:
  int m_axis;
  QPoint m_dragStart;
  double m_dragWindow = 0, m_dragLevel = 0;
  bool m_dragging = false;
};

/// A 3-D view and three orthogonal MPR views that show the same view objects.
class ViewGroup : public QWidget {
public:
  explicit ViewGroup(QWidget* parent = nullptr);
  ~ViewGroup() override;
  void addObject(GlObject* object);
  void removeObject(GlObject* object);
  bool hasObject(GlObject const* object) const;
  InteractiveView* view3D() const { return m_3d; }
  /// Across volume axis i: 0 sagittal (x), 1 coronal (y), 2 axial (z).
  MprView* viewMPR(int i) const { return m_mpr[i]; }
  GlVolumeView* volumeView() const;
  void setVisibleData(std::vector<Data*> data);
  std::vector<Data*> const& visibleData() const { return m_visible; }
  void showMPR(bool on);
  void show3D(bool on);
  void requestUpdate();

private:
  InteractiveView* m_3d;
  MprView* m_mpr[3];
  std::vector<Data*> m_visible;
  std::vector<GlObject*> m_objects;
  std::vector<std::unique_ptr<GlObject>> m_dataObjects;
};

class DataDisplayHandler;

class DisplayWidgetMulti : public QWidget, public GUI::DisplayBase {
public:
  explicit DisplayWidgetMulti(QWidget* parent = nullptr);
  ~DisplayWidgetMulti() override;

  ImageView2D* view2D(int i = 0) const;
  InteractiveView* view3D(int i = 0) const;
  ViewGroup* viewGroup(int i = 0) const;
  ImageView2D* addView2D();
  /// Takes a 2-D view out of the display (handlers forget it); the caller owns and deletes it. False when
  /// the display does not hold it.
  bool removeView2D(ImageView2D* view);
  /// The same for a view group.
  bool removeViewGroup(ViewGroup* group);
  ViewGroup* addViewGroup3D();
  void showMPRViews(bool on = true);
  void show3DView(bool on = true);
  void show2DViews(bool on = true);
  /// Extra views (plots); the display shows them but does not own them.
  virtual void addView(QWidget* view);
  virtual void removeView(QWidget* view);
  std::vector<QWidget*> const& extraViews() const { return m_extra; }
  void update() override;

  /// Shows data in every view whose handler takes it (plug-in handlers first, then image sets in 2-D views).
  void showData(Data* data);
  void hideData(Data* data);
  /// Every view, 2-D ones first.
  std::vector<InteractiveView*> views() const;
  /// The view of that name: "2d", "3d", "mpr0".."mpr2".
  InteractiveView* viewByName(std::string const& name) const;

  /// The handler of this display that shows the data, or null (handlers are made per display).
  DataDisplayHandler* handlerFor(Data const* data);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void relayout();
  void fitExtraRow();
  QGridLayout* m_grid;
  QHBoxLayout* m_extraRow;
  QVBoxLayout* m_rows;
  std::vector<std::unique_ptr<class DataDisplayHandler>> m_handlers;
  std::vector<std::string> m_handlerIds;
  /// What the handlers show, so that new handlers (a plug-in registered one more) show it again.
  std::vector<std::pair<Data*, std::shared_ptr<SignalConnection>>> m_handled;
  std::vector<ImageView2D*> m_2d;
  std::vector<ViewGroup*> m_groups;
  std::vector<QWidget*> m_extra;
  bool m_showMPR = true, m_show3D = true, m_show2D = true;
};

/// How a kind of data is shown in the views; plug-ins register their handlers by id.
class DataDisplayHandler {
public:
  virtual ~DataDisplayHandler() = default;
  virtual bool handlesType(Data const* data) const = 0;
  virtual bool canBeShownInView(Data const* data, GUI::View const& view) const = 0;
  virtual void show(Data* data, GUI::View& view) = 0;
  virtual void hide(Data* data, GUI::View& view) = 0;
  virtual void onViewDeleted(GUI::View& view) = 0;
  virtual QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) = 0;
};

class DataDisplayHandlerFactory {
public:
  using Creator = std::function<std::unique_ptr<DataDisplayHandler>()>;
  static DataDisplayHandlerFactory& get();
  void registerHandler(std::string const& id, Creator creator);
  void unregisterHandler(std::string const& id);
  bool has(std::string const& id) const;
  std::unique_ptr<DataDisplayHandler> create(std::string const& id) const;
  std::vector<std::string> ids() const;

private:
  std::vector<std::pair<std::string, Creator>> m_creators;
};

/// Window, level and opacity of an image set in a 2-D view.
class DisplayOptions2dWidget : public QWidget {
public:
  DisplayOptions2dWidget(GUI::DisplayBase* display, GUI::View* view, QWidget* parent = nullptr);
  void setOptions(DisplayOptions2d* options, SharedImageSet* set);

private:
  GUI::DisplayBase* m_display;
  NumberSpinBox *m_level, *m_window, *m_alpha;
  DisplayOptions2d* m_options = nullptr;
};

}  // namespace Tessarin
