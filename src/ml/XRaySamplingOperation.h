#pragma once
// "XRaySampling": resamples every image element of an item (within the field filter) onto one 2-D grid made
// from the first one's current image of W x H pixels: W x W pixels of spacing (sx * k.x, sy * k.y) with k =
// "side_stretching", shifted inside the image by ("center_tex" - 0.5) * max(E0 - E1, 0) (E0, E1: the
// extents before and after) and rotated in the image plane by "rotation" degrees. The direction field named
// "direction_field_name" (a vector element of float images, as the cone-beam simulation writes it) is not
// resampled: its first three (x, y) pairs turn by -rotation, every later pair by -2 rotation.
// Everything is checked and resampled before the item changes: a missing or malformed direction field, an
// item without image elements or a failed resampling throws and leaves the item as it was.
// Tests: tests/ml/XRaySamplingOperationTest.
#include "ml/AdvancedParameter.h"

#include "ML/ImageResampler.h"
#include "ML/Operation.h"

#include <Eigen/Core>

#include <string>

namespace Tessarin::CT {

class XRaySamplingOperation : public ML::Operation {
public:
  XRaySamplingOperation();
  ~XRaySamplingOperation() override;

  ML::AdvancedParameter<std::string> p_directionFieldName{"direction_field_name", std::string(), this,
                                                          ML::ParamRequired::Yes};
  ML::AdvancedParameter<double> p_rotation{"rotation", 0.0, this, ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector2d> p_centerTex{"center_tex", Eigen::Vector2d(0.5, 0.5), this,
                                                     ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector2d> p_sideStretching{"side_stretching", Eigen::Vector2d(1.0, 1.0), this,
                                                          ML::ParamRequired::No};

  void process(ML::DataItem& item) override;
  using ML::Operation::process;

private:
  ML::ImageResampler m_resampler;
};

}  // namespace Tessarin::CT
