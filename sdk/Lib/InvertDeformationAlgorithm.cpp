/*
 * Computes a dense inverse displacement field, one grid pixel at a time, by repeatedly evaluating
 * the forward deformation. The result is published only at the end, so a rejected run leaves no
 * inverse behind.
 */
#include "Lib/InvertDeformationAlgorithm.h"

#include "Core/Log.h"
#include "Lib/GlDenseDeformation.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <Eigen/Geometry>

namespace Tessarin {

InvertDeformationAlgorithm::InvertDeformationAlgorithm(SharedImageSet& images, std::shared_ptr<Deformation> deformation)
    : m_images(images), m_deformation(std::move(deformation)) {}

void InvertDeformationAlgorithm::compute() {
  m_inverse.reset();
  SharedImage const* frame = m_images.get(-1);
  if (!frame || !m_deformation) {
    Log::error("Lib.InvertDeformation", "Inversion needs an image and a deformation");
    setStatus(UnusableInput);
    return;
  }
  if (p_iterations.value() < 1) {
    Log::error("Lib.InvertDeformation", "\"iterations\" must be at least 1, not {}", p_iterations.value());
    setStatus(UnusableInput);
    return;
  }
  ImageDescriptorWorld const world = frame->descriptorWorld();
  auto inverse = std::make_shared<GlDenseDeformation>(world);
  Eigen::Matrix4d const pixelToImage = world.pixelToImageMatrix();
  Eigen::Matrix3d const rotation = world.imageToWorldMatrix().topLeftCorner<3, 3>();
  auto* field = inverse->displacementField().typedMem<float>();
  int const iterations = p_iterations.value();
  for (int z = 0; z < world.slices(); ++z)
    for (int y = 0; y < world.height(); ++y)
      for (int x = 0; x < world.width(); ++x) {
        // The iteration runs in image space in mm, so the pixel index is converted first.
        Eigen::Vector3d const q = (pixelToImage * Eigen::Vector4d(x, y, z, 1)).head<3>();
        Eigen::Vector3d v = Eigen::Vector3d::Zero();
        // For d(x) = 0.5x and q = 3, v goes 0, -1.5, -0.75, -1.125 and settles at -1, where d(2) =
        // 1.
        for (int k = 0; k < iterations; ++k) v = -m_deformation->displacement(q + v);
        // The field stores world-axis vectors. A displacement has no position, so only the 3x3
        // part applies, without translation.
        Eigen::Vector3d const w = rotation * v;
        for (int c = 0; c < 3; ++c) field->at(x, y, z, c) = static_cast<float>(w[c]);
      }
  m_inverse = std::move(inverse);
  setStatus(Success);
}

}  // namespace Tessarin
