#pragma once
// View objects that the user moves: an InteractiveObject pairs a GL object with an optional manipulator;
// every manipulation tells the manipulator's listeners and emits the object's signalChanged.
// BoxAnnotationManipulator moves and resizes a GlBox (drags end in setBox).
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
  enum EventKind : int { Moved = 1, Resized = 2, Rotated = 3 };
  struct Event {
    int kind;
  };
  virtual ~Manipulator() = default;
  void addListener(ManipulatorListener* listener);
  void removeListener(ManipulatorListener* listener);
  void setVisible(bool on) { m_visible = on; }
  bool visible() const { return m_visible; }
  /// Listeners and the owning InteractiveObject's signal.
  Signal<> signalManipulated;

protected:
  void notify(int kind);

private:
  std::vector<ManipulatorListener*> m_listeners;
  bool m_visible = true;
};

/// Moves its object through setMatrix in mode 0 none, 1 translate, 2 rotate.
class MeshManipulator : public Manipulator {
public:
  explicit MeshManipulator(Gl3DObject& object) : m_object(object) {}
  void setMode(int mode) { m_mode = mode; }
  int mode() const { return m_mode; }
  /// A drag by a world vector (translate) or an angle about an axis through the object's centre (rotate).
  void drag(Eigen::Vector3d const& delta);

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
