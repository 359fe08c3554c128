/*
 * Builds the conversions between pixel, texture, image and world space. Those that stay within the
 * image are a scale and a shift per axis, written in closed form through affine; those to or from
 * world chain one of them with the pose or its inverse. Nothing is cached, so a call reflects the
 * current size, spacing and pose, and conversions from world need an invertible pose.
 */
#include "Lib/ImageDescriptorWorld.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace Tessarin {

namespace {

// A zero or non-finite size or spacing would make the conversions singular; such axes map with 1 so that
// each pair of matrices stays inverse.
Eigen::Vector3d safeSpacing(Eigen::Vector3d const& s) {
  Eigen::Vector3d out = s;
  // The negated test catches NaN as well as zero. Negative spacings pass unchanged, since they
  // still invert.
  for (int i = 0; i < 3; ++i)
    if (!(std::abs(out[i]) > 0.0) || !std::isfinite(out[i])) out[i] = 1.0;
  return out;
}

Eigen::Vector3d safeSize(Eigen::Vector3i const& size) {
  Eigen::Vector3d out = size.cast<double>();
  for (int i = 0; i < 3; ++i)
    if (out[i] < 1.0) out[i] = 1.0;
  return out;
}

Eigen::Matrix4d affine(Eigen::Vector3d const& scale, Eigen::Vector3d const& translation) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.diagonal().head<3>() = scale;
  m.block<3, 1>(0, 3) = translation;
  return m;
}

}  // namespace

Eigen::Matrix4d ImageDescriptorWorld::matrixFromWorld() const { return m_matrixToWorld.inverse(); }

Eigen::Matrix4d ImageDescriptorWorld::pixelToImageMatrix() const {
  // image = s * (p - (n - 1) / 2)
  Eigen::Vector3d const s = safeSpacing(spacing());
  // With 4 pixels at spacing 2 the centre c is 1.5, so pixel 0 maps to -3 and pixel 3 to 3.
  Eigen::Vector3d const c = (safeSize(size()) - Eigen::Vector3d::Ones()) * 0.5;
  return affine(s, -s.cwiseProduct(c));
}

Eigen::Matrix4d ImageDescriptorWorld::imageToPixelMatrix() const {
  // p = image / s + (n - 1) / 2
  Eigen::Vector3d const s = safeSpacing(spacing());
  Eigen::Vector3d const c = (safeSize(size()) - Eigen::Vector3d::Ones()) * 0.5;
  return affine(s.cwiseInverse(), c);
}

Eigen::Matrix4d ImageDescriptorWorld::textureToImageMatrix() const {
  // image = s * n * (t - 0.5)
  Eigen::Vector3d const e = safeSpacing(spacing()).cwiseProduct(safeSize(size()));
  // For the same 4 pixels e is 8: texture 0 maps to -4, half a pixel outside the centre of pixel
  // 0.
  return affine(e, -0.5 * e);
}

Eigen::Matrix4d ImageDescriptorWorld::imageToTextureMatrix() const {
  // t = image / (s * n) + 0.5
  Eigen::Vector3d const e = safeSpacing(spacing()).cwiseProduct(safeSize(size()));
  return affine(e.cwiseInverse(), Eigen::Vector3d::Constant(0.5));
}

Eigen::Matrix4d ImageDescriptorWorld::pixelToTextureMatrix() const {
  // t = (p + 0.5) / n
  Eigen::Vector3d const inv = safeSize(size()).cwiseInverse();
  // With n = 4, pixel 0 lands at 0.125 and pixel 3 at 0.875; spacing and pose play no part.
  return affine(inv, 0.5 * inv);
}

Eigen::Matrix4d ImageDescriptorWorld::textureToPixelMatrix() const {
  // p = t * n - 0.5
  return affine(safeSize(size()), Eigen::Vector3d::Constant(-0.5));
}

// The right-hand matrix acts first: spacing is applied along the image axes, then the pose.
// Swapping them would scale along the world axes.
Eigen::Matrix4d ImageDescriptorWorld::pixelToWorldMatrix() const { return m_matrixToWorld * pixelToImageMatrix(); }
Eigen::Matrix4d ImageDescriptorWorld::worldToPixelMatrix() const { return imageToPixelMatrix() * matrixFromWorld(); }
Eigen::Matrix4d ImageDescriptorWorld::textureToWorldMatrix() const {
  return m_matrixToWorld * textureToImageMatrix();
}
Eigen::Matrix4d ImageDescriptorWorld::worldToTextureMatrix() const {
  return imageToTextureMatrix() * matrixFromWorld();
}

Eigen::Vector3d ImageDescriptorWorld::pixelToWorld(Eigen::Vector3d const& p) const {
  Eigen::Vector4d const w = pixelToWorldMatrix() * p.homogeneous();
  return w.head<3>() / w[3];
}

// Rebuilds the matrix and inverts the pose on each call, so for many points fetch
// worldToPixelMatrix once.
Eigen::Vector3d ImageDescriptorWorld::worldToPixel(Eigen::Vector3d const& w) const {
  Eigen::Vector4d const p = worldToPixelMatrix() * w.homogeneous();
  return p.head<3>() / p[3];
}

}  // namespace Tessarin
