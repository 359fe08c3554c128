#pragma once
// An Optimizer running a method of the NLopt library, chosen by its algorithm code (NLopt's enumeration:
// 34 is the bounded quadratic-model method without derivatives, 28 the Nelder-Mead simplex, 29 Subplex).
// Derivative-free codes only: gradient-based codes are refused when run. Stops on the tolerances and the
// evaluation limit of Optimizer, or when the progress task is cancelled. Tests: tests/sdk/Lib/OptimizerTest.
#include "Lib/Optimizer.h"

namespace Tessarin {

class OptimizerNL : public Optimizer {
public:
  /// The method used when none is given.
  static constexpr int kDefaultAlgorithm = 34;

  OptimizerNL(int dimension, int algorithm = kDefaultAlgorithm, CostFunction* cost = nullptr,
              std::vector<std::string> names = {});

  int algorithm() const { return m_algorithm; }
  void setAlgorithm(int algorithm) { m_algorithm = algorithm; }
  /// NLopt's name of the method ("" for an unknown code).
  std::string algorithmName() const;

protected:
  RunStatus run(std::function<double(Eigen::VectorXd const&)> const& f, Eigen::VectorXd& y) override;

private:
  int m_algorithm;
};

}  // namespace Tessarin
