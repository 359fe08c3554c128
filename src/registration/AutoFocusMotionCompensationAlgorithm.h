#pragma once
// Motion compensation from the reconstruction alone: a smooth rigid motion (MotionModel over the frames)
// is applied to the frames' iso-matrices ("Rigid-iso": the object moves) or detector matrices
// ("Rigid-SourceDetector": source and detector move), the volume reconstructed (embedded FDK) and the motion chosen that
// maximises  s - regWeight * P,  s the sharpness (gradient energy) or the isotropic total variation of the
// reconstruction, P the motion of the 8 volume corners between neighbouring frames:
//   P = sum over k >= 1 and corners c of |M_k c - M_(k-1) c|.
// "poseParameterSelection" says which of the six pose values of each control point are free (by default the
// translations). Each run starts from the model fitted to the motion the geometry already holds. After the run the best motion found stays in the geometry; a failed reconstruction scores
// -inf (status 4 when a run ends on it); a frame count other than the model's is refused (status 2).
// Runs where the OpenGL context is current. Tests: tests/registration/AutoFocusMotionCompensationTest.cpp.
#include "Core/Parameter.h"
#include "Lib/InPlaceWrites.h"
#include "Lib/MotionModel.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include <Eigen/Core>

#include <vector>

namespace Tessarin {
class DataList;
}

namespace Tessarin::CT {

class AutoFocusMotionCompensationAlgorithm : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>, public InPlaceWriter {
public:
  enum Mode : int { Sharpness3D = 0, IsotropicTotalVariation = 1 };
  enum MotionMode : int { RigidIso = 0, RigidSourceDetector = 1 };
  static constexpr int kFailedEvaluation = 4;

  explicit AutoFocusMotionCompensationAlgorithm(SharedImageSet& projections);
  ~AutoFocusMotionCompensationAlgorithm() override;

  /// One item: cone-beam X-ray projections (kind 3, modality 1).
  static bool createCompatible(DataList const& data, Algorithm** out);

  void compute() override;
  /// The projections' geometry: every trial's motion is written into its frame parameters.
  InPlaceWrites writtenInPlace() const override { return {{}, {&projections()}}; }
  /// The decorator's configuration; the sharpness keys carry "hidden: 1" where the mode makes them unused.
  void configuration(Properties* p) const override;
  double evaluate(int n, double const* x, double* g) override;
  /// No motion in model and geometry: every frame's iso-matrix ("Rigid-iso") or detector matrix back to the
  /// identity.
  void resetTrajectory();
  /// The corner-motion penalty P of per-frame matrices over the volume's 8 corners (half extents `half`).
  static double cornerMotion(std::vector<Eigen::Matrix4d> const& matrices, Eigen::Vector3d const& half);
  MotionModel& motionModel() { return m_model; }

  Parameter<Mode> p_mode{"mode", Sharpness3D, this};
  Parameter<MotionMode> p_motionMode{"motionMode", RigidIso, this};
  Parameter<int> p_numControlPoints{"numControlPoints", 5, this};
  Parameter<double> p_regWeight{"regWeight", 0.0, this};
  Parameter<std::vector<bool>> p_poseParameterSelection{"poseParameterSelection", {true, true, true, false, false, false}, this};
  Parameter<bool> p_useLastControlPoint{"useLastControlPoint", true, this};
  Parameter<bool> p_blockMode{"blockMode", false, this};
  Parameter<bool> p_optimizeControlPointPosition{"optimizeControlPointPosition", false, this};
  Parameter<bool> p_enableThresholds{"enableThresholds", false, this};
  Parameter<double> p_sharpnessMinIntensity{"sharpnessMinIntensity", 0.0, this};
  Parameter<double> p_sharpnessMaxIntensity{"sharpnessMaxIntensity", 1.0, this};
  Parameter<double> p_sharpnessBorder{"sharpnessBorder", 0.0, this};

protected:
  std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

private:
  void syncModel();
  std::vector<bool> selection() const;
  /// Writes per-frame motion matrices where the motion mode puts them.
  void writeMotion(std::vector<Eigen::Matrix4d> const& m);

  MotionModel m_model;
};

}  // namespace Tessarin::CT
