#pragma once
// Base of the deformations that can be attached to an image (a dense displacement of its image space);
// concrete deformations live with the code that needs them.
#include <Eigen/Core>

namespace Tessarin {

class Deformation {
public:
  virtual ~Deformation() = default;
  /// Displacement in mm at a point of image space.
  virtual Eigen::Vector3d displacement(Eigen::Vector3d const& imagePoint) const = 0;
};

}  // namespace Tessarin
