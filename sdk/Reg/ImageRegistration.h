#pragma once
// Moves the image of the second set (moving) onto the image of the first (fixed): the moving frame's
// translation in its own plane is searched to maximise the normalised cross-correlation of the moving
// pixels with the fixed image sampled (bilinear) at their world positions; the result is left in the moving
// frame's matrix-to-world. The search is a pattern search that starts at two moving pixels and stops below
// 1/64 pixel; it never leaves the fixed image's grid. Rotation and scale are kept.
// Status 2 for a set without a frame or pixels. Tests: tests/sdk/HostPlugins/ImageRegistrationTest.cpp.
#include "Lib/Algorithm.h"

namespace Tessarin {

class SharedImageSet;

class ImageRegistration : public Algorithm {
public:
  struct Parametric {
    /// Asked for by callers that register templates; the search moves the translation only.
    bool affine = false;
    /// 2: normalised cross-correlation (the only measure here).
    int similarityMeasure = 2;
  };

  ImageRegistration(SharedImageSet& fixed, SharedImageSet& moving, int transformationModel = 0, bool initialize = true);
  ~ImageRegistration() override;

  Parametric& parametric() { return m_parametric; }
  void compute() override;
  /// The best similarity of the last run.
  double similarity() const { return m_similarity; }

private:
  SharedImageSet& m_fixed;
  SharedImageSet& m_moving;
  Parametric m_parametric;
  double m_similarity = 0.0;
};

}  // namespace Tessarin
