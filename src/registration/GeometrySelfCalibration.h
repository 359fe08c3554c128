#pragma once
// Refines the legacy cone-beam geometry of a projection set from the projections alone. For each trial of
// the 17 geometry parameters it reconstructs the volume (the embedded FDK) and scores it:
//   Residual2D               1/2 sum (A r - p)^2 over all frames (A: the GPU projector), minimised;
//   Sharpness3D              gradient energy of r inside the intensity bounds and border, maximised;
//   IsotropicTotalVariation  sum |grad r|, maximised: a wrong detector offset blurs edges, which lowers it;
//   LocalNCC2D               mean local NCC of A r and p over the selected frames, maximised;
//   LocalNCC3D, Residual3D   local NCC (maximised) or 1/2 sum (r - v)^2 (minimised) against a reference
//                            volume v on the same grid (both need the reference volume).
// A failed reconstruction or projection, or a reference on another grid, scores the worst value of the
// direction, so the optimiser never prefers a failure; a run that ends on such a value has status 4.
// After the run the geometry holds the optimiser's best vector. Free by default: detector offset,
// rotation and shear X, angle range and tilt.
// Runs where the OpenGL context is current. Tests: tests/registration/GeometrySelfCalibrationTest.cpp.
#include "Core/Parameter.h"
#include "Lib/InPlaceWrites.h"
#include "Reg/SimilarityMeasureWrapper.h"
#include "geometry/ConeBeamGeometry.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"

namespace Tessarin {
class DataList;
}

namespace Tessarin::CT {

class GeometrySelfCalibration : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>, public InPlaceWriter {
public:
  enum Mode : int {
    Residual2D = 0,
    Sharpness3D = 1,
    IsotropicTotalVariation = 2,
    LocalNCC2D = 3,
    LocalNCC3D = 4,
    Residual3D = 5
  };
  /// Status of a run whose best value is a failure value.
  static constexpr int kFailedEvaluation = 4;

  GeometrySelfCalibration(SharedImageSet& projections, SharedImageSet* volume);
  ~GeometrySelfCalibration() override;

  /// One or two items: cone-beam X-ray projections (kind 3, modality 1) and, with two, a CT volume.
  static bool createCompatible(DataList const& data, Algorithm** out);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  /// The projections' geometry: every trial is written there.
  InPlaceWrites writtenInPlace() const override { return {{}, {&projections()}}; }
  double evaluate(int n, double const* x, double* g) override;
  /// Puts the construction-time geometry back.
  void resetGeometry();
  /// Whether the mode's cost is minimised.
  static bool minimises(Mode mode) { return mode == Residual2D || mode == Residual3D; }
  /// Gradient energy: mean of |grad r|^2 over the voxels at least `border` (fraction of each extent) inside
  /// the volume, with thresholds only where the voxel lies within [minI, maxI].
  static double sharpness(SharedImageSet const& r, double minI, double maxI, double border, bool thresholds);

  Parameter<bool> p_debugMode{"debugMode", false, this};
  Parameter<Mode> p_mode{"mode", Residual2D, this};
  Parameter<bool> p_enableThresholds{"enableThresholds", false, this};
  Parameter<double> p_sharpnessMinIntensity{"sharpnessMinIntensity", 0.0, this};
  Parameter<double> p_sharpnessMaxIntensity{"sharpnessMaxIntensity", 1.0, this};
  Parameter<double> p_sharpnessBorder{"sharpnessBorder", 0.0, this};

protected:
  std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

private:
  double worst() const;
  double cost(SharedImageSet const& r);

  SharedImageSet* m_volume;
  ConeBeamGeometry m_initialGeometry;
  SimilarityMeasureWrapper m_similarity{nullptr, nullptr, SimilarityMeasureWrapper::LNCC};
};

}  // namespace Tessarin::CT
