#pragma once
// An image descriptor placed in the world: the descriptor plus the image-to-world matrix.
//
// Coordinate spaces (4x4 matrices on homogeneous column vectors, lengths in mm):
// - pixel space: continuous pixel indices; the centre of pixel (i, j, k) is at (i, j, k). Pixel (0, 0, 0) is
//   the first element in memory; x grows along a row, y with the rows, z with the slices.
// - image space: mm, centred on the image: the centre of the pixel grid, (size - 1) / 2 in pixels, is the
//   origin; axes parallel to the pixel axes. image = spacing * (pixel - (size - 1) / 2).
// - texture space: the image spans 0 to 1 along each axis, edge to edge: texture (0, 0) is the outer corner of
//   pixel (0, 0), texture (1, 1) the outer corner of the last pixel. texture = (pixel + 0.5) / size.
// - world space: mm; image-to-world is the image's pose matrix (`matrixToWorld`).
// Every pair of matrices below is mutually inverse (tests/sdk/Lib/ImageDescriptorTest.cpp).
#include "Lib/ImageDescriptor.h"

#include <Eigen/Core>

namespace Tessarin {

class ImageDescriptorWorld : public ImageDescriptor {
public:
  ImageDescriptorWorld() = default;
  explicit ImageDescriptorWorld(ImageDescriptor const& descriptor,
                                Eigen::Matrix4d const& matrixToWorld = Eigen::Matrix4d::Identity())
      : ImageDescriptor(descriptor), m_matrixToWorld(matrixToWorld) {}

  ImageDescriptor const& descriptor() const { return *this; }

  /// Image space to world space (the pose), and its inverse.
  Eigen::Matrix4d const& matrixToWorld() const { return m_matrixToWorld; }
  void setMatrixToWorld(Eigen::Matrix4d const& m) { m_matrixToWorld = m; }
  Eigen::Matrix4d matrixFromWorld() const;

  Eigen::Matrix4d imageToWorldMatrix() const { return m_matrixToWorld; }
  Eigen::Matrix4d worldToImageMatrix() const { return matrixFromWorld(); }

  Eigen::Matrix4d pixelToImageMatrix() const;
  Eigen::Matrix4d imageToPixelMatrix() const;
  Eigen::Matrix4d textureToImageMatrix() const;
  Eigen::Matrix4d imageToTextureMatrix() const;

  Eigen::Matrix4d pixelToWorldMatrix() const;
  Eigen::Matrix4d worldToPixelMatrix() const;
  Eigen::Matrix4d textureToWorldMatrix() const;
  Eigen::Matrix4d worldToTextureMatrix() const;
  Eigen::Matrix4d pixelToTextureMatrix() const;
  Eigen::Matrix4d textureToPixelMatrix() const;

  Eigen::Vector3d pixelToWorld(Eigen::Vector3d const& p) const;
  Eigen::Vector3d worldToPixel(Eigen::Vector3d const& w) const;

  bool operator==(ImageDescriptorWorld const& other) const = default;

private:
  Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
};

}  // namespace Tessarin
