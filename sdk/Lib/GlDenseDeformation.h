#pragma once
// A dense deformation: a displacement field image (float, 3 channels: the world x, y, z of the displacement,
// in mm) on a grid with its own size, spacing and pose. Between grid pixels the field is bilinear (trilinear
// for volumes), beyond the grid it takes the edge value. Baking an image through it (BakeDeformationAlgorithm)
// resamples the image at world position + displacement. Tests: tests/sdk/Lib/DeformationTest.
#include "Lib/Deformation.h"
#include "Lib/ImageDescriptorWorld.h"

#include <memory>

namespace Tessarin {

class SharedImage;

class GlDenseDeformation : public Deformation {
public:
  /// A zero field on the grid of the descriptor (its pixel type and channels are replaced by float, 3).
  explicit GlDenseDeformation(ImageDescriptorWorld const& grid);

  /// The deformation sampled at every pixel of the image's grid (in the image's pose).
  static std::shared_ptr<GlDenseDeformation> createFrom(Deformation const& deformation, SharedImage const& image);

  SharedImage& displacementField() { return *m_field; }
  SharedImage const& displacementField() const { return *m_field; }

  /// Displacement (world axes, mm) at a world point.
  Eigen::Vector3d displacementAtWorld(Eigen::Vector3d const& world) const;
  /// Displacement (world axes, mm) at a point of the field's own image space.
  Eigen::Vector3d displacement(Eigen::Vector3d const& imagePoint) const override;

private:
  std::shared_ptr<SharedImage> m_field;
};

}  // namespace Tessarin
