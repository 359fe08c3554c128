#include "Widgets/Manipulators.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace Tessarin {

void Manipulator::addListener(ManipulatorListener* listener) {
  if (listener && std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
    m_listeners.push_back(listener);
}

void Manipulator::removeListener(ManipulatorListener* listener) { std::erase(m_listeners, listener); }

void Manipulator::notify(int kind) {
  Event e{kind};
  for (ManipulatorListener* l : std::vector<ManipulatorListener*>(m_listeners)) l->onManipulatorEvent(this, &e);
  signalManipulated.emitSignal();
}

void MeshManipulator::drag(Eigen::Vector3d const& delta) {
  if (m_mode == 0) return;
  Eigen::Matrix4d m = m_object.matrix();
  if (m_mode == 1) {
    m.block<3, 1>(0, 3) += delta;
  } else {
    double const angle = delta.norm();
    if (angle == 0) return;
    Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
    r.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, delta / angle).toRotationMatrix();
    Eigen::Vector3d c = m_object.center();
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity(), ti = Eigen::Matrix4d::Identity();
    t.block<3, 1>(0, 3) = c;
    ti.block<3, 1>(0, 3) = -c;
    m = t * r * ti * m;
  }
  m_object.setMatrix(m);
  notify(m_mode == 1 ? Moved : Rotated);
}

void BoxAnnotationManipulator::setBox(Eigen::Vector3d const& center, Eigen::Vector3d const& size) {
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
