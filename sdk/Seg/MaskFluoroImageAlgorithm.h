#pragma once
// The field of a fluoroscopy frame: the detector's exposed area is bright, the collimated border dark. Every
// frame of the set gets a CroppingMask whose borders are the rows and columns at the edges that hold no pixel
// above min + "threshold" (min..max of the frame's values, default 0.05). A frame with no such pixel (a flat
// frame) gets no mask. Status 2 for an empty set or a frame without pixels. Tests: tests/sdk/HostPlugins.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"

namespace Tessarin {

class SharedImageSet;

class MaskFluoroImageAlgorithm : public Algorithm {
public:
  explicit MaskFluoroImageAlgorithm(SharedImageSet& images);
  ~MaskFluoroImageAlgorithm() override;

  void compute() override;

  Parameter<double> p_threshold{"threshold", 0.05, this};

private:
  SharedImageSet& m_images;
};

}  // namespace Tessarin
