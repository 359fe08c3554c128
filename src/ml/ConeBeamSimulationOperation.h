#pragma once
// "ConeBeamSimulation": simulated cone-beam X-rays of the item's CT volume, with the item's other 3-D content
// carried into projection space.
//
// The CT element is the first image element (in item order, within the field filter) that is not a target,
// holds a 3-D image and is no label map. Its set must hold one image. The geometry comes from the simulation
// (used only as a geometry generator): preset "simulation_preset", detector "det_size_x" x "det_size_y" (the
// height times the width with "detSizeY_is_relative"), "num_frames" frames of "width" x "height" pixels,
// detector rotation "det_rotation", and the trajectory centred at c + "offset_trans" * extent with the
// orientation "offset_rot" (c: the volume's position, or the single point of "keypoints_field_name").
//
// Outputs (names: the input's, followed by "_xray" when "replace" is false):
//   the X-rays            float frames, the projection of (volume - its minimum); with
//                         "log_converted_projections" false, exp(-p / max p) (1 everywhere for max <= 0);
//   label maps            u8 sets, one channel per "label_values" entry: 1 where a ray meets that label;
//   other 3-D images      projected like the CT;
//   3-D key points        one frame per X-ray frame: the points in world coordinates of the frame (u, v, 0);
//   direction field       under "direction_field_name" exactly: per frame one pixel of 12 float channels,
//                         the in-plane directions D0, D1, D2 of the volume axes and the complex squares of
//                         D0, D2, D1.
// Every check, projection and conversion runs before the item changes; a failure (thrown) leaves it as it
// was. The projector is built for each call from that call's sets. Must run where the OpenGL context is
// current. Tests: tests/ml/ConeBeamSimulationOperationTest.
#include "ml/AdvancedParameter.h"

#include "ML/Operation.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tessarin::CT {

class ConeBeamSimulationOperation : public ML::Operation {
public:
  ConeBeamSimulationOperation();
  ~ConeBeamSimulationOperation() override;

  ML::AdvancedParameter<std::vector<int>> p_labelValues{"label_values", std::vector<int>{1}, this,
                                                        ML::ParamRequired::No};
  ML::AdvancedParameter<double> p_detSizeY{"det_size_y", 500.0, this, ML::ParamRequired::No, "detSizeY"};
  ML::AdvancedParameter<double> p_detSizeX{"det_size_x", 500.0, this, ML::ParamRequired::No, "detSizeX"};
  ML::AdvancedParameter<bool> p_detSizeYIsRelative{"detSizeY_is_relative", false, this, ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector3d> p_offsetTrans{"offset_trans", Eigen::Vector3d::Zero(), this,
                                                       ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector3d> p_offsetRot{"offset_rot", Eigen::Vector3d::Zero(), this,
                                                     ML::ParamRequired::No};
  ML::AdvancedParameter<double> p_detRotation{"det_rotation", 0.0, this, ML::ParamRequired::No};
  ML::AdvancedParameter<int> p_simulationPreset{"simulation_preset", 4, this, ML::ParamRequired::No};
  ML::AdvancedParameter<int> p_numFrames{"num_frames", 1, this, ML::ParamRequired::No};
  ML::AdvancedParameter<int> p_width{"width", 512, this, ML::ParamRequired::No};
  ML::AdvancedParameter<int> p_height{"height", 512, this, ML::ParamRequired::No};
  ML::AdvancedParameter<bool> p_replace{"replace", true, this, ML::ParamRequired::No};
  ML::AdvancedParameter<bool> p_logConverted{"log_converted_projections", true, this, ML::ParamRequired::No};
  ML::AdvancedParameter<std::string> p_directionFieldName{"direction_field_name", std::string(), this,
                                                          ML::ParamRequired::No};
  ML::AdvancedParameter<std::string> p_keypointsFieldName{"keypoints_field_name", std::string(), this,
                                                          ML::ParamRequired::No};

  void process(ML::DataItem& item) override;
  using ML::Operation::process;
  /// Peak bytes of process: every projected set ("num_frames" x "width" x "height"; a float set per 3-D
  /// image, a float and a u8 set per label value of each label map) with its CPU and GPU copies.
  double estimatedBytes(ML::DataItem const& item) const override;
};

}  // namespace Tessarin::CT
