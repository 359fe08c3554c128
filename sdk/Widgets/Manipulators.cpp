/*
 * Turns clicks, drags and removal gestures into changes of an annotation, a mesh or a box and
 * reports them. The object is changed first; then notify runs the listeners and emits
 * signalManipulated, which InteractiveObject passes on as signalChanged. A listener may delete the
 * manipulator meanwhile, so code after notify must look at its result before touching a member.
 */
#include "Widgets/Manipulators.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace Tessarin {

void Manipulator::addListener(ManipulatorListener* listener) {
  if (listener && std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
    m_listeners.push_back(listener);
}

void Manipulator::removeListener(ManipulatorListener* listener) { std::erase(m_listeners, listener); }

void Manipulator::setPlacing(bool on, int /*flags*/) { m_placing = on; }

Manipulator::~Manipulator() { *m_alive = false; }

// Returns false once this object has been deleted; the caller may then use no member. The button
// state holds only while listeners run and is back to NoButton before the signal.
bool Manipulator::notify(int kind, int buttonState) {
  Event e{kind};
  m_buttonState = buttonState;
  // A listener may remove itself or delete this manipulator with its annotation (a removal gesture):
  // iterate over a copy and stop once this object is gone.
  std::shared_ptr<bool> const alive = m_alive;
  for (ManipulatorListener* l : std::vector<ManipulatorListener*>(m_listeners)) {
    // Skips a listener that an earlier one removed during this round, as it may no longer exist.
    if (std::find(m_listeners.begin(), m_listeners.end(), l) == m_listeners.end()) continue;
    l->onManipulatorEvent(this, &e);
    if (!*alive) return false;
  }
  m_buttonState = NoButton;
  signalManipulated.emitSignal();
  return *alive;
}

PointBasedAnnotationManipulator::PointBasedAnnotationManipulator(GlPointBasedAnnotation& annotation)
    : m_annotation(annotation) {}

int PointBasedAnnotationManipulator::pointCount() const {
  return m_annotation.typeName() == "GlPoint" ? 1 : 2;
}

void PointBasedAnnotationManipulator::setPlacing(bool on, int flags) {
  Manipulator::setPlacing(on, flags);
  m_placed = 0;
}

bool PointBasedAnnotationManipulator::click(Eigen::Vector3d const& world) {
  if (options() == 0) return false;
  if (placing()) {
    auto points = m_placed == 0 ? std::vector<Eigen::Vector3d>{} : m_annotation.points();
    // Keeps the points placed so far. For a two-point annotation the first click leaves one point,
    // the second keeps it and adds the other, which completes the placing.
    points.resize(std::size_t(m_placed));
    points.push_back(world);
    ++m_placed;
    m_annotation.setPoints(points);
    bool const complete = m_placed >= pointCount();
    // Ended before the listeners are told, so they already see placing() as false.
    if (complete) Manipulator::setPlacing(false);
    if (notify(Rotated, LeftButton) && complete) notify(Released, LeftButton);
    return true;
  }
  auto const& points = m_annotation.points();
  if (points.empty()) return false;
  // At equal distance the lower index wins.
  int nearest = 0;
  for (int i = 1; i < int(points.size()); ++i)
    if ((points[std::size_t(i)] - world).squaredNorm() < (points[std::size_t(nearest)] - world).squaredNorm())
      nearest = i;
  return drag(nearest, world, true);
}

bool PointBasedAnnotationManipulator::drag(int index, Eigen::Vector3d const& world, bool finished) {
  if (options() == 0 || index < 0 || index >= int(m_annotation.points().size())) return false;
  auto points = m_annotation.points();
  points[std::size_t(index)] = world;
  m_annotation.setPoints(points);
  if (notify(Resized, LeftButton) && finished) notify(Released, LeftButton);
  return true;
}

void PointBasedAnnotationManipulator::requestRemoval() { notify(Released, RightButton); }

void PointBasedAnnotationManipulator::hover() { notify(Hovered, NoButton); }

void MeshManipulator::drag(Eigen::Vector3d const& delta) {
  if (m_mode == 0) return;
  Eigen::Matrix4d m = m_object.matrix();
  if (m_mode == 1) {
    m.block<3, 1>(0, 3) += delta;
  } else {
    // In rotation mode the vector's direction is the axis and its length the angle in radians. A
    // zero vector has no axis and would divide by zero.
    double const angle = delta.norm();
    if (angle == 0) return;
    Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
    r.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, delta / angle).toRotationMatrix();
    Eigen::Vector3d const c = gizmoCenter();
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity(), ti = Eigen::Matrix4d::Identity();
    t.block<3, 1>(0, 3) = c;
    ti.block<3, 1>(0, 3) = -c;
    // Read from the right: the centre goes to the origin, the turn is made, and the centre goes
    // back, so the object turns in place.
    m = t * r * ti * m;
  }
  m_object.setMatrix(m);
  notify(m_mode == 1 ? Moved : Rotated);
}

Eigen::Vector3d MeshManipulator::gizmoCenter() const {
  return (m_object.matrix() * m_object.center().homogeneous()).hnormalized();
}

void BoxAnnotationManipulator::setBox(Eigen::Vector3d const& center, Eigen::Vector3d const& size) {
  // Compared before setSize overwrites the old size. A call that changes nothing still reports
  // Moved.
  bool const resized = !(size == m_box.size());
  m_box.setCenter(center);
  m_box.setSize(size);
  m_box.updateMesh();
  notify(resized ? Resized : Moved);
}

InteractiveObject::InteractiveObject(GlObject* object, Manipulator* manipulator, bool ownsObject)
    : m_object(object), m_manipulator(manipulator), m_owns(ownsObject) {
  if (m_manipulator) m_connection = m_manipulator->signalManipulated.connect(nullptr, [this] { signalChanged.emitSignal(); });
}

InteractiveObject::~InteractiveObject() {
  // The connection goes before the manipulator whose signal it uses, and the manipulator before
  // the object it may refer to.
  if (m_connection) m_connection->disconnect();
  m_manipulator.reset();
  if (m_owns) delete m_object;
}

void InteractiveObject::setVisible(bool on) {
  if (m_object) m_object->setVisible(on);
  if (m_manipulator) m_manipulator->setVisible(on);
}

bool InteractiveObject::visible() const { return m_object && m_object->visible(); }

}  // namespace Tessarin
