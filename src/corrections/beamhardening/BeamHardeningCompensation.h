#pragma once
// Single-material beam-hardening compensation of cone-beam projections p. The embedded reconstruction (FDK,
// 128 x 128 x 50) reconstructs the monomials p^0 ... p^(N-1) once; a histogram clustering of the
// reconstruction of p separates air from the phantom; a derivative-free fit finds the coefficients c (c0 kept
// at 0) that make the phantom most uniform:
//   cost(c) = sum over the phantom mask of (sum_i c_i V_i - a)^2 + lambda (sum c - 1)^2 + lambda (c1 - 1)^2
// with V_i the monomial volumes and a the phantom's mean in the reconstruction of p. The coefficients are
// normalised to sum 1 and the polynomial is written into a new float copy of the projections (or in place):
// N = 4 or 6. The coefficient file (optional) holds "c0 c1 ... " and, on a second line, 1/s (s the sum
// before normalisation), without a final line feed; it is written only after a successful correction.
// A failed or cancelled run hands out nothing. Dual-material mode is not available yet (refused, status 2).
// Tests: tests/corrections/BeamHardeningCompensationTest.
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include "Core/Parameter.h"
#include "Lib/ExplicitMask.h"
#include "Lib/OptimizingAlgorithm.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tessarin::CT {

class BeamHardeningCompensation : public AlgorithmReconstructionDecorator<OptimizingAlgorithm> {
public:
  enum Mode : int { SingleMaterial = 0, DualMaterial = 1 };

  explicit BeamHardeningCompensation(SharedImageSet& projections);
  ~BeamHardeningCompensation() override;

  /// One image set of several frames, cone-beam data (X-ray modality, "topDown" not false).
  static bool createCompatible(DataList const& data, Algorithm** algorithm);

  void compute() override;
  OwningDataList takeOutput() override;
  double evaluate(int n, double const* x, double* g) override;

  /// The fitted (normalised) coefficients of the last successful run.
  Eigen::VectorXd const& coefficients() const { return m_coefficients; }
  /// The monomial volumes of the last run (p^0 ... p^(N-1)).
  std::vector<std::unique_ptr<SharedImageSet>> const& monomialVolumes() const { return m_volumes; }
  ExplicitMask const* phantomMask() const { return m_phantomMask.get(); }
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
  bool writeCoefficientFile(Eigen::VectorXd const& c, double sum) const;

  std::vector<std::unique_ptr<SharedImageSet>> m_volumes;
  std::unique_ptr<SharedImageSet> m_candidate;
  std::unique_ptr<ExplicitMask> m_phantomMask, m_airMask;
  double m_phantomValue = 0.0;
  Eigen::VectorXd m_coefficients;
  std::unique_ptr<SharedImageSet> m_output;
  bool m_outputIsInput = false;
};

}  // namespace Tessarin::CT
