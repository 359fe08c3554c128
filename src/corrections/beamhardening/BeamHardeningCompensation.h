#pragma once
// Beam-hardening compensation of cone-beam projections p. The embedded reconstruction (FDK, 128 x 128 x 50)
// reconstructs a few projection monomials once; a derivative-free fit finds one coefficient per monomial so
// that their weighted sum C = sum_i c_i V_i (V_i the monomial volumes) is most uniform, and the polynomial is
// written into a new float copy of the projections (or in place).
//
// Single material: monomials p^0 ... p^(N-1), N = 4 or 6; a histogram clustering of the reconstruction of p
// separates air from the phantom, and with a the phantom's mean
//   cost(c) = sum over the phantom mask of (C - a)^2 + lambda (sum c - 1)^2 + lambda (c1 - 1)^2,
// c0 kept at 0, c1 starting at 1; the result is normalised to sum 1.
// Dual material: the strong absorber (bone) is the reconstruction of p weighted by a ramp between the two
// thresholds and forward-projected (f); the monomials are p, [f, p f,] f^2[, p f^2, p^2 f], [f^3] as the
// table of termCount gives; c0 (of p) stays 1 and
//   cost(c) = sum of M_e (|C(v+x) - C(v)| + |C(v+y) - C(v)| + |C(v+z) - C(v)|) over the smoothed C,
// M_e the edge mask: voxels of low normalised edge strength, the slices at both ends left out.
//
// With "downsample" the monomials are reconstructed from a 2 x 2 binned copy of the projections (the host
// resampler); the correction is always applied at the input's resolution (dual: f projected again for it).
// The coefficient file (optional) holds "c0 c1 ... " and, on a second line, 1/s (s the sum the fit returned),
// without a final line feed; it is written only after a successful correction. A failed or cancelled run
// hands out nothing. Tests: tests/corrections/BeamHardeningCompensationTest, BeamHardeningDualMaterialTest.
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include "Core/Parameter.h"
#include "Lib/ExplicitMask.h"
#include "Lib/InPlaceWrites.h"
#include "Lib/OptimizingAlgorithm.h"
#include "Lib/Progress.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tessarin {
class GlFilterSet;
}

namespace Tessarin::CT {

/// The forward projection of the strong absorber of `volume` (its values ramped between `lower` and
/// `upper`, see BeamHardeningCompensation::strongAbsorberValue) through the data-term operator of the
/// reconstruction's problem, into a new float set shaped like `like`; null (logged) when it cannot be made.
std::unique_ptr<SharedImageSet> computeStrongAbsorbProj(ReconstructionAlgorithm const& reconstruction,
                                                        SharedImageSet const& volume, double lower, double upper,
                                                        SharedImageSet const& like);

class BeamHardeningCompensation : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>, public InPlaceWriter {
public:
  enum Mode : int { SingleMaterial = 0, DualMaterial = 1 };

  explicit BeamHardeningCompensation(SharedImageSet& projections);
  ~BeamHardeningCompensation() override;

  /// One image set of several frames, cone-beam data (X-ray modality, "topDown" not false).
  static bool createCompatible(DataList const& data, Algorithm** algorithm);

  void compute() override;
  OwningDataList takeOutput() override;
  /// With "inPlace" the projections' frames: the coefficient file is written after them and may fail.
  InPlaceWrites writtenInPlace() const override;
  double evaluate(int n, double const* x, double* g) override;

  /// The number of dual-material monomials (2, 4, 3 or 7).
  static int dualMaterialTermCount(bool useThirdOrder, bool ignoreMixedTerms);
  /// ((clamp(v, lower, upper) - lower) / (upper - lower)) v: the strong-absorber share of a voxel value.
  static double strongAbsorberValue(double v, double lower, double upper);
  /// The slices left out at each end of a volume of d slices: sliceRatio d, truncated.
  static int croppedSlices(double sliceRatio, int d);

  /// The fitted (normalised) coefficients of the last successful run.
  Eigen::VectorXd const& coefficients() const { return m_coefficients; }
  /// The monomial volumes of the last run (p^0 ... p^(N-1)).
  std::vector<std::unique_ptr<SharedImageSet>> const& monomialVolumes() const { return m_volumes; }
  ExplicitMask const* phantomMask() const { return m_phantomMask.get(); }
  ExplicitMask const* airMask() const { return m_airMask.get(); }
  ExplicitMask const* edgeMask() const { return m_edgeMask.get(); }
  SharedImageSet const* edgeImages() const { return m_edgeImages.get(); }
  double averagePhantomValue() const { return m_phantomValue; }

  Parameter<bool> p_debugOutput{"debugOutput", false};
  Parameter<int> p_mode{"mode", SingleMaterial};
  Parameter<double> p_lowerThreshold{"dualMaterialLowerThreshold", 0.35};
  Parameter<double> p_upperThreshold{"dualMaterialUpperThreshold", 0.45};
  Parameter<int> p_N{"N", 4};
  Parameter<double> p_lambda{"lambda", 0.01};
  Parameter<bool> p_useThirdOrder{"useThirdOrder", false};
  Parameter<double> p_sliceRatio{"sliceRatio", 0.2};
  Parameter<double> p_edgeThreshold{"edgeThreshold", 0.1};
  Parameter<bool> p_ignoreMixedTerms{"ignoreMixedTerms", true};
  Parameter<std::string> p_outputFile{"outputFile", ""};
  Parameter<bool> p_inPlace{"inPlace", false};
  Parameter<bool> p_downsample{"downsample", false};

protected:
  std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

private:
  std::unique_ptr<SharedImageSet> reconstructProjections(SharedImageSet& set);
  bool segment();
  bool buildEdgeMask();
  bool dualMaterialMonomials(SharedImageSet& fit, Progress::Task& task);
  bool addVolume(SharedImageSet& monomial, std::string const& name);
  void applySelection(Optimizer& opt) const;
  void prepareOptimizer(Optimizer& opt) const;
  void onModeChanged();
  void onTermCountChanged();
  bool writeCoefficientFile(Eigen::VectorXd const& c, double sum) const;

  std::vector<std::unique_ptr<SharedImageSet>> m_copies;
  std::vector<std::unique_ptr<SharedImageSet>> m_volumes;
  std::unique_ptr<SharedImageSet> m_edgeImages;
  std::unique_ptr<SharedImageSet> m_candidate, m_tv;
  std::unique_ptr<ExplicitMask> m_edgeMask, m_edgeComplement, m_phantomMask, m_airMask;
  std::unique_ptr<GlFilterSet> m_costFilter;
  std::unique_ptr<SharedImageSet> m_bone;
  double m_phantomValue = 0.0;
  Eigen::VectorXd m_coefficients;
  std::unique_ptr<SharedImageSet> m_output;
  bool m_outputIsInput = false;
};

}  // namespace Tessarin::CT
