#pragma once
// "SimulateCBCT": what a cone-beam CT scanner makes of the item's CT volume. A full circular acquisition
// ("num_frames" frames, detector height "det_size_y") is simulated about the centre c (the primary volume's
// position, or the single point of the item's key-point element) with orientation "offsetRot", and every
// image element is brought onto one axis-aligned cubic grid centred on c: n = ceil("reconSize" / s) voxels
// per axis of spacing s (the primary volume's finest spacing), so the grid spans "reconSize".
//   non-targets  with "reconstruct": the FDK reconstruction of the normalised projections (with "artifacts"
//                first a random metal wire, drawn from the operation's generator, imprinted into them once
//                per call); otherwise resampled in their own pixel type;
//   targets      resampled ("crop_target" false: left alone); with "reconstruct" and no "crop_fan", set to 0
//                where no ray of the trajectory passes;
//   "crop_fan"   multiplies every result by the scanner's field of view (CropFan, radius 0.9).
// The primary element is the first image element by modality (stable: equal modalities keep item order).
// Everything is computed before the item changes; a failure throws and leaves the item as it was.
// Must run where the OpenGL context is current. Tests: tests/ml/SimulateCBCTOperationTest.
#include "ml/AdvancedParameter.h"

#include "ML/ImageResampler.h"
#include "ML/Operation.h"

#include <Eigen/Core>

#include <vector>

namespace Tessarin::CT {

class SimulateCBCTOperation : public ML::Operation {
public:
  SimulateCBCTOperation();
  ~SimulateCBCTOperation() override;

  ML::AdvancedParameter<double> p_reconSize{"reconSize", 250.0, this, ML::ParamRequired::No};
  ML::AdvancedParameter<double> p_detSizeY{"det_size_y", 300.0, this, ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector3d> p_offsetRot{"offsetRot", Eigen::Vector3d::Zero(), this,
                                                     ML::ParamRequired::No};
  ML::AdvancedParameter<bool> p_cropTarget{"crop_target", true, this, ML::ParamRequired::No};
  ML::AdvancedParameter<bool> p_reconstruct{"reconstruct", false, this, ML::ParamRequired::No};
  ML::AdvancedParameter<bool> p_cropFan{"crop_fan", true, this, ML::ParamRequired::No};
  ML::AdvancedParameter<int> p_numFrames{"num_frames", 300, this, ML::ParamRequired::No};
  ML::AdvancedParameter<bool> p_artifacts{"artifacts", false, this, ML::ParamRequired::No};

  void process(ML::DataItem& item) override;
  using ML::Operation::process;

  /// Peak bytes of process with the current parameters (estimatedBytesFor).
  double estimatedBytes(ML::DataItem const& item) const override;
  /// Peak bytes of process with these frames, grid size and reconstruction choice: the projections (CPU and
  /// GPU copies) and three grid volumes per image element, on the finest spacing of the item's images.
  double estimatedBytesFor(ML::DataItem const& item, int frames, double reconSize, bool reconstruct) const;

  /// A metal wire: a spline through three control points and its radius (mm).
  struct Wire {
    std::vector<Eigen::Vector3d> control;  ///< offsets from the grid centre, each axis within +-reconSize / 2
    double radius = 0.0;                   ///< in [0, 5)
  };
  /// The next wire of this operation's generator: what a call with "reconstruct" and "artifacts" imprints
  /// (ten draws: the nine coordinates in point and axis order, then the radius).
  Wire drawWire();

private:
  ML::ImageResampler m_resampler;
};

}  // namespace Tessarin::CT
