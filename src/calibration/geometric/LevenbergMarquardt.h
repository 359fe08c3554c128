#pragma once
// Dense damped Gauss-Newton (Levenberg-Marquardt) minimisation of |e(x)| over x.
//
// Each iteration solves (JᵀJ + λI) d = Jᵀe with a dense LDLᵀ factorisation and tries x - d; a step that lowers
// the error norm strictly is taken and divides λ by 10, any other multiplies it by 10 and re-solves with the
// same Jacobian. run returns -1 (not initialised), 0 (last accepted change <= minChange), 1 (error <= target),
// 2 (iteration limit) or 3 (cancelled); x always holds the best accepted parameters.
// Used by the pose refinement of the geometric calibration and by the 2D-3D registration.
// Tests: tests/calibration/LevenbergMarquardtTest.cpp.
#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "Core/Log.h"
#include "Lib/Progress.h"

namespace Tessarin {

class LevenbergMarquardt {
public:
  static constexpr char const* kCategory = "Base.LevenbergMarquardt";

  void init(int numParameters, int numResiduals) {
    initialised = false;
    if (numParameters < 1) {
      Log::log(Log::Error, kCategory, "Invalid number of Parameters");
      return;
    }
    if (numResiduals < 1) {
      Log::log(Log::Error, kCategory, "Invalid number of measurements");
      return;
    }
    this->numResiduals = numResiduals;
    this->numParameters = numParameters;
    jacobian.resize(numResiduals, numParameters);
    normalMatrix.resize(numParameters, numParameters);
    residuals.resize(numResiduals);
    gradient.resize(numParameters);
    step.resize(numParameters);
    candidate.resize(numParameters);
    initialised = true;
  }

  bool isInitialised() const { return initialised; }

  /// eps(x, args, e) writes the m residuals, jac(x, args, J) the m x n Jacobian.
  template <typename Eps, typename Jac, typename Args>
  int run(Eigen::VectorXd& x, Args const& args, Eps const& eps, Jac const& jac, int maxIterations, double minChange,
          double targetError, Progress* progress, double lambda) {
    Progress::Task task(progress, maxIterations, "Optimizing (LM)");
    if (!initialised || x.size() != numParameters) return -1;
    eps(x, args, residuals);
    double error = residuals.norm();
    double change = minChange + 1;
    int i = 0;
    bool rebuild = true;
    while (i < maxIterations && change > minChange && error > targetError) {
      if (task.wasCanceled()) return 3;
      task.setCurrentStep(i);
      if (rebuild) {
        jac(x, args, jacobian);
        gradient.noalias() = jacobian.transpose() * residuals;
      }
      normalMatrix.noalias() = jacobian.transpose() * jacobian;
      normalMatrix.diagonal().array() += lambda;
      step = normalMatrix.ldlt().solve(gradient);
      candidate = x - step;
      eps(candidate, args, residuals);
      double const candidateError = residuals.norm();
      if (candidateError < error) {
        x = candidate;
        lambda *= 0.1;
        change = error - candidateError;
        error = candidateError;
        rebuild = true;
      } else {
        lambda *= 10;
        rebuild = false;
        // The gradient stays that of x; its residuals are needed again only after an accepted step.
      }
      ++i;
    }
    if (change <= minChange) return 0;
    if (error <= targetError) return 1;
    return 2;
  }

  bool initialised = false;
  int numResiduals = 0;
  int numParameters = 0;
  Eigen::MatrixXd jacobian;
  Eigen::MatrixXd normalMatrix;
  Eigen::VectorXd residuals;
  Eigen::VectorXd gradient;
  Eigen::VectorXd step;
  Eigen::VectorXd candidate;
};

}  // namespace Tessarin
