/*
 * Keeps one correction in two editable forms, three iso vectors and a 4x4 matrix, and applies such
 * a matrix to a frame's geometry. Value-changed links carry an edit from the form in charge to the
 * other. Both conversions write linked parameters themselves, so each returns at once when the
 * other form is in charge, which ends the loop. The links capture their own object, so
 * construction, assignment and destruction install or cut them explicitly.
 */
#include "geometry/RelativeTransformation.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>

#include "Core/Properties.h"
#include "Lib/Geometry/Pose.h"

namespace Tessarin::CT {

namespace {
constexpr int kReferenceParamType = 8;
}

// --- config ------------------------------------------------------------------------------------

RelativeTransformationConfig::RelativeTransformationConfig() { initialise(); }

RelativeTransformationConfig::RelativeTransformationConfig(RelativeTransformationConfig const& other)
    : Configurable(other),
      p_keepSourceFixedRelativeToDetector(other.p_keepSourceFixedRelativeToDetector),
      p_reference(other.p_reference) {}

// Assigns the two settings only; the Configurable base is not assigned.
RelativeTransformationConfig& RelativeTransformationConfig::operator=(RelativeTransformationConfig const& other) {
  p_keepSourceFixedRelativeToDetector = other.p_keepSourceFixedRelativeToDetector;
  p_reference = other.p_reference;
  return *this;
}

void RelativeTransformationConfig::initialise() {
  p_reference.setParamType(kReferenceParamType);
  p_reference.setAttribute("values", "World, Detector");
}

void RelativeTransformationConfig::configure(Properties const* p) {
  if (!p)
    return;
  p_keepSourceFixedRelativeToDetector.configure(p);
  p_reference.configure(p);
}

void RelativeTransformationConfig::configuration(Properties* p) const {
  if (!p)
    return;
  p_keepSourceFixedRelativeToDetector.configuration(p);
  p_reference.configuration(p);
}

// --- setup -------------------------------------------------------------------------------------

namespace detail {

RelativeTransformationSetupWrapperBase::RelativeTransformationSetupWrapperBase() {
  p_isoCenterOffset.setAttribute("hidden", "true");
  p_isoRotation.setAttribute("hidden", "true");
  p_isoRotationCenter.setAttribute("hidden", "true");
}

RelativeTransformationSetupWrapperBase::~RelativeTransformationSetupWrapperBase() = default;

// The reference and the switch must be read before the rest, since their new values pick the
// branch. A block in iso form carries no matrix, because that follows from the three vectors.
void RelativeTransformationSetupWrapperBase::configure(Properties const* p) {
  if (!p)
    return;
  RelativeTransformationConfig::configure(p);
  if (p_reference.value() == World) {
    p_useIsoCenterParameters.configure(p);
    if (p_useIsoCenterParameters.value()) {
      p_isoCenterOffset.configure(p);
      p_isoRotation.configure(p);
      p_isoRotationCenter.configure(p);
      return;
    }
  }
  p_transformation.configure(p);
}

void RelativeTransformationSetupWrapperBase::configuration(Properties* p) const {
  if (!p)
    return;
  RelativeTransformationConfig::configuration(p);
  if (p_reference.value() == World) {
    p_useIsoCenterParameters.configuration(p);
    if (p_useIsoCenterParameters.value()) {
      p_isoCenterOffset.configuration(p);
      p_isoRotation.configuration(p);
      p_isoRotationCenter.configuration(p);
      return;
    }
  }
  p_transformation.configuration(p);
}

}  // namespace detail

RelativeTransformationSetupWrapper::RelativeTransformationSetupWrapper() { connectSignals(); }

RelativeTransformationSetupWrapper::RelativeTransformationSetupWrapper(RelativeTransformationSetupWrapper const& other)
    : detail::RelativeTransformationSetupWrapperBase(other), SignalReceiver() {
  connectSignals();
}

// The named parameter is an lvalue, so the base is copied and the source keeps its values and
// links.
RelativeTransformationSetupWrapper::RelativeTransformationSetupWrapper(RelativeTransformationSetupWrapper&& other) noexcept
    : detail::RelativeTransformationSetupWrapperBase(other), SignalReceiver() {
  connectSignals();
}

RelativeTransformationSetupWrapper& RelativeTransformationSetupWrapper::operator=(
    RelativeTransformationSetupWrapper const& other) {
  if (this != &other) {
    // The values arrive one by one; the links would otherwise rewrite the ones still to come.
    disconnectAll();
    detail::RelativeTransformationSetupWrapperBase::operator=(other);
  }
  connectSignals();
  return *this;
}

RelativeTransformationSetupWrapper& RelativeTransformationSetupWrapper::operator=(
    RelativeTransformationSetupWrapper&& other) noexcept {
  return *this = static_cast<RelativeTransformationSetupWrapper const&>(other);
}

// Cuts the links while the object is still whole: the base's parameters outlive m_links, and their
// signals could otherwise call into a destroyed object.
RelativeTransformationSetupWrapper::~RelativeTransformationSetupWrapper() { disconnectAll(); }

void RelativeTransformationSetupWrapper::disconnectAll() {
  for (auto& c : m_links)
    if (c)
      c->disconnect();
  m_links.clear();
}

void RelativeTransformationSetupWrapper::connectSignals() {
  // Without this, a repeated call would run each handler twice per change.
  disconnectAll();
  m_links.push_back(p_useIsoCenterParameters.signalValueChanged.connect(this, [this] { updateVisibility(); }));
  m_links.push_back(p_isoCenterOffset.signalValueChanged.connect(this, [this] { isoToMatrix(); }));
  m_links.push_back(p_isoRotation.signalValueChanged.connect(this, [this] { isoToMatrix(); }));
  // With the matrix in charge, moving the centre leaves the matrix alone and re-expresses it as an
  // offset about the new centre.
  m_links.push_back(p_isoRotationCenter.signalValueChanged.connect(this, [this] {
    if (p_useIsoCenterParameters.value())
      isoToMatrix();
    else
      matrixToIso();
  }));
  m_links.push_back(p_transformation.signalValueChanged.connect(this, [this] { matrixToIso(); }));
}

bool RelativeTransformationSetupWrapper::centreIsZero() const {
  return (p_isoRotationCenter.value().array().abs() <= 1e-12).all();
}

void RelativeTransformationSetupWrapper::updateVisibility() {
  bool const iso = p_useIsoCenterParameters.value();
  char const* isoHidden = iso ? "false" : "true";
  p_isoCenterOffset.setAttribute("hidden", isoHidden);
  p_isoRotation.setAttribute("hidden", isoHidden);
  p_isoRotationCenter.setAttribute("hidden", isoHidden);
  p_transformation.setAttribute("hidden", iso ? "true" : "false");
}

void RelativeTransformationSetupWrapper::isoToMatrix() {
  if (!p_useIsoCenterParameters.value())
    return;
  Eigen::Matrix4d const P = Pose::eulerToMat(p_isoCenterOffset.value(), p_isoRotation.value());
  Eigen::Matrix3d const L = P.topLeftCorner<3, 3>();
  // With o the translation part of P, the result maps x to L * (x + o - c) + c. If L turns the x
  // axis into y, o = (1, 0, 0) and c = (10, 0, 0), then L * o = (0, 1, 0), c - L * c = (10, -10,
  // 0) and the translation is (10, -9, 0).
  Eigen::Vector3d translation = L * P.topRightCorner<3, 1>();
  if (!centreIsZero()) {
    Eigen::Vector3d const c = p_isoRotationCenter.value();
    translation += c - L * c;
  }
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = L;
  T.topRightCorner<3, 1>() = translation;
  p_transformation.setValue(T);
}

void RelativeTransformationSetupWrapper::matrixToIso() {
  if (p_useIsoCenterParameters.value())
    return;
  Eigen::Matrix4d const M = p_transformation.value();
  Eigen::Matrix3d const A = M.topLeftCorner<3, 3>();
  Eigen::Vector3d t = M.topRightCorner<3, 1>();
  if (!centreIsZero()) {
    Eigen::Vector3d const c = p_isoRotationCenter.value();
    // Removes the centre's share that isoToMatrix adds: (10, -9, 0) + (0, 10, 0) - (10, 0, 0)
    // gives (0, 1, 0), which R transposed turns back into the offset (1, 0, 0).
    t += A * c - c;
  }
  Eigen::Affine3d affine = Eigen::Affine3d::Identity();
  affine.linear() = A;
  Eigen::Matrix3d R, S;
  // Three angles can hold only a rotation, so scaling or shear in the matrix goes into S and is
  // dropped; the matrix parameter itself stays unchanged.
  affine.computeRotationScaling(&R, &S);
  p_isoCenterOffset.setValue(R.transpose() * t);
  p_isoRotation.setValue(Pose::matToEuler(R));
}

// --- application -------------------------------------------------------------------------------

void applyRelativeTransformation(GeometryUtils::FullGeometryRepresentation& r, Eigen::Matrix4d const& M,
                                 RelativeTransformationConfig const& config) {
  // A copy, because the source step still needs the old matrix after r is overwritten.
  Eigen::Matrix4d const D = r.matrixWorldToDetector;
  Eigen::Matrix4d const moved =
      config.p_reference.value() == RelativeTransformationConfig::Detector ? Eigen::Matrix4d(M * D) : Eigen::Matrix4d(D * M);
  r.matrixWorldToDetector = moved;
  if (!config.p_keepSourceFixedRelativeToDetector.value()) {
    // Takes the source from the old detector space to world and on into the new detector space, so
    // D must be invertible. For the Detector reference this reduces to M: a shift of 5 along z
    // takes a source at (0, 0, 1000) to (0, 0, 1005).
    Eigen::Vector4d const s = moved * D.inverse() * r.locationSourceInDetectorSpace.homogeneous();
    r.locationSourceInDetectorSpace = s.head<3>() / s.w();
  }
}

// The smaller norm sets the limit, so a zero matrix matches only another zero matrix.
bool matricesApproxEqual(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b) {
  return (a - b).squaredNorm() <= 1e-16 * std::min(a.squaredNorm(), b.squaredNorm());
}

}  // namespace Tessarin::CT
