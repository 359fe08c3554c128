#include "plugin/Registration.h"

#include "plugin/Factory.h"
#include "reconstruction/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/solvers/FDK.h"

namespace Tessarin::CT::Registration {

void registerCTFrameworkComponents() {
  using OperatorFactory = Factory<LinearOperator, SharedImageSet const&, SharedImageSet const&>;
  Singleton<OperatorFactory>::instance().registerType<GlCBCTProjector>(
      "GlCBCTProjector", [](SharedImageSet const& volumes, SharedImageSet const& projections) {
        return std::make_unique<GlCBCTProjector>(volumes, projections);
      });
  using ProblemFactory =
      Factory<OptimizationProblem, SharedImageSet&, std::unique_ptr<LinearOperator>, SharedImageSet&>;
  Singleton<ProblemFactory>::instance().registerType<LeastSquaresProblem>(
      "LeastSquaresProblem", [](SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& p) {
        return std::make_unique<LeastSquaresProblem>(x, std::move(A), p);
      });
  using SolverFactory = Factory<Solver, OptimizationProblem&>;
  Singleton<SolverFactory>::instance().registerType<FDK>(
      "FDK", [](OptimizationProblem& problem) { return std::make_unique<FDK>(problem); },
      [](OptimizationProblem const& problem) { return FDK::isCompatible(problem); });
}

}  // namespace Tessarin::CT::Registration
