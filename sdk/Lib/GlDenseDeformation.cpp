/*
 * Bakes a deformation into a float vector image and samples it back at arbitrary points.
 * createFrom builds a zero field on the image's grid through the constructor, then fills it pixel
 * by pixel. A later query goes from image space to world and on to field pixels, where up to eight
 * neighbours are blended. The stored vectors lie along world axes, so a query does not rotate them
 * again.
 */
#include "Lib/GlDenseDeformation.h"

#include "Lib/SharedImage.h"
#include "Lib/TrilinearCell.h"
#include "Lib/TypedImage.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Tessarin {

GlDenseDeformation::GlDenseDeformation(ImageDescriptorWorld const& grid) {
  ImageDescriptor d = grid.descriptor();
  d.setPixelType(PixelType::Float);
  d.setChannels(3);
  // Shift 0 and scale 1 make the stored floats the displacements themselves, whatever scaling the
  // source grid had.
  d.setShiftAndScale(0.0, 1.0);
  m_field = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(MemImage::create(d)));
  m_field->setMatrixToWorld(grid.imageToWorldMatrix());
}

std::shared_ptr<GlDenseDeformation> GlDenseDeformation::createFrom(Deformation const& deformation, SharedImage const& image) {
  auto dense = std::make_shared<GlDenseDeformation>(image.descriptorWorld());
  ImageDescriptorWorld const world = image.descriptorWorld();
  Eigen::Matrix4d const pixelToImage = world.pixelToImageMatrix();
  // A displacement is a direction, so only the 3x3 part of the pose may act on it; the translation
  // would falsify it.
  Eigen::Matrix3d const rotation = world.imageToWorldMatrix().topLeftCorner<3, 3>();
  auto* field = dense->m_field->typedMem<float>();
  ImageDescriptor const& d = field->descriptor();
  for (int z = 0; z < d.slices(); ++z)
    for (int y = 0; y < d.height(); ++y)
      for (int x = 0; x < d.width(); ++x) {
        Eigen::Vector3d p = (pixelToImage * Eigen::Vector4d(x, y, z, 1)).head<3>();
        Eigen::Vector3d v = rotation * deformation.displacement(p);
        for (int c = 0; c < 3; ++c) field->at(x, y, z, c) = float(v[c]);
      }
  return dense;
}

Eigen::Vector3d GlDenseDeformation::displacementAtWorld(Eigen::Vector3d const& world) const {
  TypedImage<float> const* field = m_field->typedMem<float>();
  if (!field || field->elementCount() == 0) return Eigen::Vector3d::Zero();
  Eigen::Vector3d p = m_field->worldToPixel(world);
  int const n[3] = {field->width(), field->height(), field->slices()};
  detail::TrilinearCell const cell = detail::trilinearCell(p, n);
  Eigen::Vector3d v = Eigen::Vector3d::Zero();
  for (int k = 0; k < 8; ++k) {
    double const w = cell.weight(k);
    if (w == 0.0) continue;
    for (int c = 0; c < 3; ++c) v[c] += w * field->at(cell.x(k), cell.y(k), cell.z(k), c);
  }
  return v;
}

Eigen::Vector3d GlDenseDeformation::displacement(Eigen::Vector3d const& imagePoint) const {
  // Taking the first three components without dividing by the fourth relies on an affine pose.
  return displacementAtWorld((m_field->matrixToWorld() * imagePoint.homogeneous()).head<3>());
}

}  // namespace Tessarin
