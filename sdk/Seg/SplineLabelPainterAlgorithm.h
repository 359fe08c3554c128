#pragma once
// Paints a tube around a spline into a new float label volume on the grid of a reference set's first image
// (its size, spacing and pose): 1 for voxel centres within "radius" mm of the curve, falling linearly to 0
// over a further "falloff" mm (0: a hard edge). A voxel the curve passes through is always painted, so a
// thin wire is never lost. Status 0, or 2 without a reference image or a curve. The reference set is
// borrowed. Tests: tests/ml/HostStandInsTest.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Seg/Spline.h"

#include <memory>

namespace Tessarin {

class SharedImageSet;

class SplineLabelPainterAlgorithm : public Algorithm {
public:
  explicit SplineLabelPainterAlgorithm(SharedImageSet const& reference);
  ~SplineLabelPainterAlgorithm() override;

  void setSpline(Spline spline) { m_spline = std::move(spline); }
  Spline const& spline() const { return m_spline; }

  Parameter<double> p_radius{"radius", 1.0, this};
  Parameter<double> p_falloff{"falloff", 0.0, this};

  void compute() override;
  OwningDataList takeOutput() override;

private:
  SharedImageSet const& m_reference;
  Spline m_spline;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin
