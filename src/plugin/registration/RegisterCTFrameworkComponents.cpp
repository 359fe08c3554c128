/*
 * Fills three singleton factories with the parts of an iterative or analytic reconstruction, each
 * under its class name. They are used in a chain: an operator is created from volumes and
 * projections, moved into a problem together with the image sets, and the problem is then given to
 * a solver. Solvers are registered with an additional compatibility test; operators and problems
 * have none.
 */
#include "plugin/Registration.h"

#include "base/Factory.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/StatisticallyWeightedLeastSquaresProblem.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/FDK.h"
#include "reconstruction/solvers/GeneralizedBackprojection.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"
#include "reconstruction/solvers/SQS.h"

namespace Tessarin::CT::Registration {

// The Factory aliases select the singleton: each distinct list of template arguments is a separate
// type with its own instance. Code that looks a component up must spell the same arguments, down
// to const and reference, or it reaches another factory without these entries.
void registerCTFrameworkComponents() {
  using OperatorFactory = Factory<LinearOperator, SharedImageSet const&, SharedImageSet const&>;
  Singleton<OperatorFactory>::instance().registerType<GlCBCTProjector>(
      "GlCBCTProjector", [](SharedImageSet const& volumes, SharedImageSet const& projections) {
        return std::make_unique<GlCBCTProjector>(volumes, projections);
      });
  using ProblemFactory =
      Factory<OptimizationProblem, SharedImageSet&, std::unique_ptr<LinearOperator>, SharedImageSet&>;
  // The problem takes over the operator through the unique_ptr, which is why A is moved on. The
  // image sets x and p are passed by reference and remain the caller's.
  Singleton<ProblemFactory>::instance().registerType<LeastSquaresProblem>(
      "LeastSquaresProblem", [](SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& p) {
        return std::make_unique<LeastSquaresProblem>(x, std::move(A), p);
      });
  Singleton<ProblemFactory>::instance().registerType<StatisticallyWeightedLeastSquaresProblem>(
      "StatisticallyWeightedLeastSquaresProblem",
      [](SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& p) {
        return std::make_unique<StatisticallyWeightedLeastSquaresProblem>(x, std::move(A), p);
      });
  Singleton<ProblemFactory>::instance().registerType<LeastSquaresIsotropicTV>(
      "LeastSquaresIsotropicTV", [](SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& p) {
        return std::make_unique<LeastSquaresIsotropicTV>(x, std::move(A), p);
      });
  using SolverFactory = Factory<Solver, OptimizationProblem&>;
  // The first function builds the solver, the second only asks whether it suits the problem. The
  // test takes the problem as const, so candidates can be checked without constructing a solver or
  // changing the problem.
  Singleton<SolverFactory>::instance().registerType<FDK>(
      "FDK", [](OptimizationProblem& problem) { return std::make_unique<FDK>(problem); },
      [](OptimizationProblem const& problem) { return FDK::isCompatible(problem); });
  Singleton<SolverFactory>::instance().registerType<MLEM>(
      "MLEM", [](OptimizationProblem& problem) { return std::make_unique<MLEM>(problem); },
      [](OptimizationProblem const& problem) { return MLEM::isCompatible(problem); });
  Singleton<SolverFactory>::instance().registerType<SART>(
      "SART", [](OptimizationProblem& problem) { return std::make_unique<SART>(problem); },
      [](OptimizationProblem const& problem) { return SART::isCompatible(problem); });
  Singleton<SolverFactory>::instance().registerType<SQS>(
      "SQS", [](OptimizationProblem& problem) { return std::make_unique<SQS>(problem); },
      [](OptimizationProblem const& problem) { return SQS::isCompatible(problem); });
  Singleton<SolverFactory>::instance().registerType<CG>(
      "CG", [](OptimizationProblem& problem) { return std::make_unique<CG>(problem); },
      [](OptimizationProblem const& problem) { return CG::isCompatible(problem); });
  // The string is the lookup key and is independent of the template argument, so renaming a class
  // does not rename its key.
  Singleton<SolverFactory>::instance().registerType<GeneralizedBackprojection>(
      "GeneralizedBackprojection",
      [](OptimizationProblem& problem) { return std::make_unique<GeneralizedBackprojection>(problem); },
      [](OptimizationProblem const& problem) { return GeneralizedBackprojection::isCompatible(problem); });
}

}  // namespace Tessarin::CT::Registration
