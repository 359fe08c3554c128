#pragma once
// View objects that the user moves: an InteractiveObject pairs a GL object with an optional manipulator;
// every manipulation tells the manipulator's listeners and emits the object's signalChanged.
// BoxAnnotationManipulator moves and resizes a GlBox (drags end in setBox). PointBasedAnnotationManipulator
// places, drags and removes the points of a point annotation (point, line, arrow). The event a listener gets
// starts with its int kind: Released (0: a click or drag ended; button state 2, the right button, asks for
// removal), Moved (1), Resized (2: a point of a point annotation was dragged), Rotated (3: a point was placed),
// Hovered (8: the pointer is over the object, nothing changed).
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "Core/Signal.h"
#include "GL/GlObject.h"

namespace Tessarin {

class Manipulator;

class ManipulatorListener {
public:
  virtual ~ManipulatorListener() = default;
  /// `event` points at the event, which starts with an int kind.
  virtual void onManipulatorEvent(Manipulator* manipulator, void* event) = 0;
};

class Manipulator {
public:
  enum EventKind : int { Released = 0, Moved = 1, Resized = 2, Rotated = 3, Hovered = 8 };
  /// Mouse button of the gesture that caused an event: 0 none, 1 left, 2 right (a removal), 4 middle.
  enum ButtonState : int { NoButton = 0, LeftButton = 1, RightButton = 2, MiddleButton = 4 };
  /// Every option bit set: placing, dragging, removing and all handles offered.
  static constexpr unsigned AllOptions = 33554431u;
  struct Event {
    int kind;
  };
  Manipulator() = default;
  Manipulator(Manipulator const&) = delete;
  Manipulator& operator=(Manipulator const&) = delete;
  virtual ~Manipulator();
  void addListener(ManipulatorListener* listener);
  void removeListener(ManipulatorListener* listener);
  /// Shows or hides the manipulator's handles (the gizmo); the object keeps its own visibility.
  virtual void setVisible(bool on) { m_visible = on; }
  bool visible() const { return m_visible; }
  /// What the user may do with the object (bit word; AllOptions allows everything).
  void setOptions(unsigned word) { m_options = word; }
  unsigned options() const { return m_options; }
  /// In placing mode the next clicks in a view set the object's points; `flags` is reserved (0).
  virtual void setPlacing(bool on, int flags = 0);
  bool placing() const { return m_placing; }
  /// The button of the gesture being reported (valid inside onManipulatorEvent).
  int buttonState() const { return m_buttonState; }
  /// Listeners and the owning InteractiveObject's signal.
  Signal<> signalManipulated;

protected:
  /// Tells the listeners; false when one of them deleted this manipulator.
  bool notify(int kind, int buttonState = NoButton);

private:
  std::vector<ManipulatorListener*> m_listeners;
  bool m_visible = true;
  bool m_placing = false;
  unsigned m_options = 0;
  int m_buttonState = NoButton;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

/// Points of a GlPointBasedAnnotation set by the user. In placing mode each click adds a point until the
/// annotation holds pointCount() points (1 for a GlPoint, else 2), then placing ends. A drag moves the
/// nearest point; a right click asks the listeners to remove the annotation (they decide).
class PointBasedAnnotationManipulator : public Manipulator {
public:
  explicit PointBasedAnnotationManipulator(GlPointBasedAnnotation& annotation);
  GlPointBasedAnnotation& annotation() const { return m_annotation; }
  int pointCount() const;
  void setPlacing(bool on, int flags = 0) override;
  /// A left click at a world point: adds it while placing (Rotated, then Released when complete),
  /// otherwise moves the nearest point there (Resized, Released). False when the options forbid it.
  bool click(Eigen::Vector3d const& world);
  /// Moves point `index` during a drag (Resized); `finished` ends the drag (Released).
  bool drag(int index, Eigen::Vector3d const& world, bool finished = true);
  /// The right-click removal gesture: Released with button state RightButton; the points stay.
  void requestRemoval();
  /// The pointer over the object (Hovered).
  void hover();

private:
  GlPointBasedAnnotation& m_annotation;
  int m_placed = 0;
};

/// The translate and rotate gizmo: moves its object through setMatrix in mode 0 none, 1 translate,
/// 2 rotate. Rotations turn about the object's centre mapped by its matrix (where the gizmo sits).
class MeshManipulator : public Manipulator {
public:
  explicit MeshManipulator(Gl3DObject& object) : m_object(object) {}
  void setMode(int mode) { m_mode = mode; }
  int mode() const { return m_mode; }
  Gl3DObject& object() const { return m_object; }
  /// A drag by a world vector (translate) or a rotation vector, angle (radians) times axis (rotate).
  void drag(Eigen::Vector3d const& delta);
  /// The gizmo's centre in world coordinates: the object's matrix applied to its centre.
  Eigen::Vector3d gizmoCenter() const;

private:
  Gl3DObject& m_object;
  int m_mode = 0;
};

class BoxAnnotationManipulator : public Manipulator {
public:
  explicit BoxAnnotationManipulator(GlBox& box) : m_box(box) {}
  /// Orientation a new box gets and the one the handles align with.
  void setDefaultOrientation(Eigen::Matrix3d const& r) { m_defaultOrientation = r; }
  Eigen::Matrix3d defaultOrientation() const { return m_defaultOrientation; }
  /// Whether drags in a 2-D view snap the box axes to the view axes.
  void setAdjustToViewAxis(bool on) { m_adjustToViewAxis = on; }
  bool adjustToViewAxis() const { return m_adjustToViewAxis; }
  /// The end of a user drag: the box gets that centre and size and the listeners are told.
  void setBox(Eigen::Vector3d const& center, Eigen::Vector3d const& size);
  GlBox& box() const { return m_box; }

private:
  GlBox& m_box;
  Eigen::Matrix3d m_defaultOrientation = Eigen::Matrix3d::Identity();
  bool m_adjustToViewAxis = true;
};

class InteractiveObject {
public:
  InteractiveObject(GlObject* object, Manipulator* manipulator, bool ownsObject);
  virtual ~InteractiveObject();
  InteractiveObject(InteractiveObject const&) = delete;
  InteractiveObject& operator=(InteractiveObject const&) = delete;
  GlObject* object() const { return m_object; }
  Manipulator* manipulator() const { return m_manipulator.get(); }
  void setVisible(bool on);
  bool visible() const;
  /// After every manipulation.
  Signal<> signalChanged;

private:
  GlObject* m_object;
  std::unique_ptr<Manipulator> m_manipulator;
  bool m_owns;
  std::shared_ptr<SignalConnection> m_connection;
};

template <typename T, typename M>
class Interactive : public InteractiveObject {
public:
  Interactive(T* object, M* manipulator, bool ownsObject) : InteractiveObject(object, manipulator, ownsObject) {}
  T* object() const { return static_cast<T*>(InteractiveObject::object()); }
  M* manipulator() const { return static_cast<M*>(InteractiveObject::manipulator()); }
};

}  // namespace Tessarin
