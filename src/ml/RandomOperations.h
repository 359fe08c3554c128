#pragma once
// The randomised CT operations: each wraps one operation, draws the listed wrapped parameters from its own
// ranges before every acting call (drawing order as listed) and reports the ranges, not the drawn values.
//   RandomConeBeamSimulation  det_rotation in [-a, a] ("det_rotation_abs_range"), det_size_x, det_size_y
//                             from their ranges, log_converted_projections = (u < "log_conversion_probability"),
//                             offset_trans and offset_rot per component in [-t, t], [-r, r];
//   RandomSimulateCBCT        det_size_y, reconSize from their ranges, offsetRot per component in [-a, a],
//                             num_frames (integer), crop_fan, reconstruct, artifacts = (u < their probability);
//   RandomXRaySampling        rotation in [-a, a], center_tex = 0.5 + [-c, c] per axis, side_stretching =
//                             (s, s * q) with s from "scale_range" and q from "aspect_ratio_range";
//   RandomXRayFixture         fixture_radius_tex from "fixture_radius_tex_range";
//   RandomXRayUndoLogConversion  only the probability.
// Every flag compares with <, so a probability of 0 never sets it. Tests: tests/ml/RandomOperationsTest.
#include "ml/ConeBeamSimulationOperation.h"
#include "ml/RandomOperation.h"
#include "ml/SimulateCBCTOperation.h"
#include "ml/XRayFixtureOperation.h"
#include "ml/XRaySamplingOperation.h"
#include "ml/XRayUndoLogConversionOperation.h"

#include <Eigen/Core>

namespace Tessarin::CT {

class RandomConeBeamSimulationOperation : public ML::RandomOperation<ConeBeamSimulationOperation> {
public:
  RandomConeBeamSimulationOperation();
  ~RandomConeBeamSimulationOperation() override;

  ML::AdvancedParameter<Eigen::Vector2d> p_detSizeYRange{"det_size_y_range", Eigen::Vector2d(500, 500), this,
                                                         ML::ParamRequired::No, "detSizeY_range"};
  ML::AdvancedParameter<Eigen::Vector2d> p_detSizeXRange{"det_size_x_range", Eigen::Vector2d(500, 500), this,
                                                         ML::ParamRequired::No, "detSizeX_range"};
  ML::AdvancedParameter<Eigen::Vector3d> p_offsetTransRange{"offset_trans_range", Eigen::Vector3d::Zero(), this,
                                                            ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector3d> p_offsetRotRange{"offset_rot_range", Eigen::Vector3d::Zero(), this,
                                                          ML::ParamRequired::No};
  ML::AdvancedParameter<double> p_detRotationAbsRange{"det_rotation_abs_range", 0.0, this, ML::ParamRequired::No};
  ML::AdvancedParameter<double> p_logConversionProbability{"log_conversion_probability", 1.0, this,
                                                           ML::ParamRequired::No};

protected:
  void randomizeOperation(ML::DataItem const& item) override;
  using ML::RandomOperation<ConeBeamSimulationOperation>::randomizeOperation;
};

class RandomSimulateCBCTOperation : public ML::RandomOperation<SimulateCBCTOperation> {
public:
  RandomSimulateCBCTOperation();
  ~RandomSimulateCBCTOperation() override;

  ML::AdvancedParameter<double> p_absOffsetRotRange{"abs_offset_rot_range", 0.0, this, ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector2d> p_reconSizeRange{"recon_size_range", Eigen::Vector2d(250, 250), this};
  ML::AdvancedParameter<Eigen::Vector2d> p_detSizeYRange{"det_size_y_range", Eigen::Vector2d(300, 300), this};
  ML::AdvancedParameter<Eigen::Vector2i> p_numFramesRange{"num_frames_range", Eigen::Vector2i(300, 300), this};
  ML::AdvancedParameter<double> p_probabilityReconstruct{"probability_reconstruct", 0.0, this,
                                                         ML::ParamRequired::No};
  ML::AdvancedParameter<double> p_probabilityCropFan{"probability_crop_fan", 1.0, this, ML::ParamRequired::No};
  ML::AdvancedParameter<double> p_probabilityArtifacts{"probability_artifacts", 0.0, this, ML::ParamRequired::No};

protected:
  /// With the largest frame count and grid size the ranges allow.
  double estimatedBytes(ML::DataItem const& item) const override;

  void randomizeOperation(ML::DataItem const& item) override;
  using ML::RandomOperation<SimulateCBCTOperation>::randomizeOperation;
};

class RandomXRaySamplingOperation : public ML::RandomOperation<XRaySamplingOperation> {
public:
  RandomXRaySamplingOperation();
  ~RandomXRaySamplingOperation() override;

  ML::AdvancedParameter<double> p_absRotationRange{"abs_rotation_range", 0.0, this};
  ML::AdvancedParameter<double> p_centerOffsetRange{"center_offset_range", 0.0, this, ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector2d> p_scaleRange{"scale_range", Eigen::Vector2d(1, 1), this,
                                                      ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector2d> p_aspectRatioRange{"aspect_ratio_range", Eigen::Vector2d(1, 1), this,
                                                            ML::ParamRequired::No};

protected:
  void randomizeOperation(ML::DataItem const& item) override;
  using ML::RandomOperation<XRaySamplingOperation>::randomizeOperation;
};

class RandomXRayFixtureOperation : public ML::RandomOperation<XRayFixtureOperation> {
public:
  RandomXRayFixtureOperation();
  ~RandomXRayFixtureOperation() override;

  ML::AdvancedParameter<Eigen::Vector2d> p_radiusRange{"fixture_radius_tex_range", Eigen::Vector2d(0.5, 0.5), this};

protected:
  void randomizeOperation(ML::DataItem const& item) override;
  using ML::RandomOperation<XRayFixtureOperation>::randomizeOperation;
};

class RandomXRayUndoLogConversionOperation : public ML::RandomOperation<XRayUndoLogConversionOperation> {
public:
  RandomXRayUndoLogConversionOperation();
  ~RandomXRayUndoLogConversionOperation() override;

protected:
  void randomizeOperation(ML::DataItem const& item) override;
  using ML::RandomOperation<XRayUndoLogConversionOperation>::randomizeOperation;
};

}  // namespace Tessarin::CT
