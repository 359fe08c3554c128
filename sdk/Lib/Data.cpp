/*
 * Stores the pose as data-to-world only and inverts it on demand; both setters here end in
 * setMatrixToWorld(), which emits the change signal.
 */
#include "Lib/Data.h"

#include <Eigen/LU>

namespace Tessarin {

Data::Data(Data const& other)
    : m_modality(other.m_modality), m_name(other.m_name), m_matrixToWorld(other.m_matrixToWorld) {}

// The pose is written directly, so assignment does not emit signalTransformationChanged.
Data& Data::operator=(Data const& other) {
  m_modality = other.m_modality;
  m_name = other.m_name;
  m_matrixToWorld = other.m_matrixToWorld;
  return *this;
}

// Derived parts are already destroyed at this point, so receivers may use the pointer as an
// identity but must not call kind().
Data::~Data() { signalDeleted.emitSignal(this); }

Eigen::Matrix4d Data::matrixFromWorld() const { return matrixToWorld().inverse(); }
Eigen::Matrix4d Data::matrixToWorld() const { return m_matrixToWorld; }
void Data::setMatrixFromWorld(Eigen::Matrix4d const& m) { setMatrixToWorld(m.inverse()); }
void Data::setMatrixToWorld(Eigen::Matrix4d const& m) {
  m_matrixToWorld = m;
  signalTransformationChanged.emitSignal();
}

}  // namespace Tessarin
