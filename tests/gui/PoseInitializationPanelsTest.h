#pragma once
// Fixture of the pose-initialisation panel tests: the 64^3 ellipsoid phantom, two 16^2 shots from the true
// pose (iso-matrix identity), the offscreen Qt application, and where a world point shows in a shot.
#include <QApplication>

#include <Eigen/Geometry>

#include <utility>

#include "Core/LineSegment.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/SharedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorProjection.h"
#include "gui/GuiFixtures.h"
#include "registration/PhantomRegistrationTest.h"

namespace Tessarin::CT::GuiTest {

class PoseInitializationPanelsTest : public test::PhantomRegistrationTest<16> {
protected:
  void SetUp() override {
    PhantomRegistrationTest::SetUp();
    qtApp();
  }
  ConeBeamGeometry& geometry() { return ConeBeamMetadata::get(*m_shots)->geometry(); }
  /// World point on shot j's image (the 2-D view's coordinates) where X projects under the current pose.
  Eigen::Vector3d onImage(int j, Eigen::Vector3d const& X) {
    auto uv = Utils::project(*m_shots, j, {X}, Utils::TextureCoordinates);
    Eigen::Vector4d const w = m_shots->get(j)->textureToWorldMatrix() * Eigen::Vector4d(uv[0].x(), uv[0].y(), 0.5, 1);
    return Eigen::Vector3d(w.x() / w.w(), w.y() / w.w(), 0);
  }
  /// The ray through a point of shot j's image under the current pose.
  Geometry::LineSegment rayThrough(int j, Eigen::Vector3d const& onShot) {
    Eigen::Vector4d const t = m_shots->get(j)->worldToTextureMatrix() * onShot.homogeneous();
    auto r = Utils::backproject(*m_shots, j, {t.head<2>()}, Utils::TextureCoordinates);
    return {r.at(0).start, r.at(0).end};
  }
};

/// Translation (mm) and rotation angle (degrees) of a rigid matrix.
inline std::pair<double, double> poseError(Eigen::Matrix4d const& m) {
  double const angle = Eigen::AngleAxisd(Eigen::Matrix3d(m.block<3, 3>(0, 0))).angle() * 180 / M_PI;
  return {m.block<3, 1>(0, 3).norm(), angle};
}

}  // namespace Tessarin::CT::GuiTest
