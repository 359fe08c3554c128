#pragma once
// The dense inverse of a deformation on the grid of an image set's focus frame, by fixed-point iteration:
// v(q) = -d(q + v(q)), starting from v = 0, "iterations" times (image-space mm). A feature that baking through d
// moves away from q lands at q + v(q). Converges for displacements whose gradient stays below 1.
// Tests: tests/sdk/Lib/FreeFormDeformationTest.cpp.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"

#include <memory>

namespace Tessarin {

class Deformation;
class GlDenseDeformation;
class SharedImageSet;

class InvertDeformationAlgorithm : public Algorithm {
public:
  InvertDeformationAlgorithm(SharedImageSet& images, std::shared_ptr<Deformation> deformation);

  void compute() override;
  /// Null before a successful compute.
  std::shared_ptr<GlDenseDeformation> inverseDeformation() const { return m_inverse; }

  Parameter<int> p_iterations{"iterations", 10, this};

private:
  SharedImageSet& m_images;
  std::shared_ptr<Deformation> m_deformation;
  std::shared_ptr<GlDenseDeformation> m_inverse;
};

}  // namespace Tessarin
