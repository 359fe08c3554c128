#pragma once
// What the solvers ask of a problem before they accept it. Tests: tests/reconstruction/IterativeSolversTest.
#include "reconstruction/OptimizationProblem.h"

namespace Tessarin::CT::detail {

/// No regularisation entry is enabled (a problem without entries qualifies).
bool noRegTermEnabled(OptimizationProblem const& problem);

/// The rule of the solvers that step on the data term alone (SART, MLEM): a linear gradient and no
/// enabled regularisation entry, or a single isotropic TV entry (the ASD-POCS handler steps on it).
bool solvesDataTermAlone(OptimizationProblem const& problem);

/// The data term and every enabled regularisation entry provide a Hessian.
bool providesHessian(OptimizationProblem const& problem);

/// The data term's residual with an operator and data, or null.
LinearResidual const* operatorResidual(OptimizationProblem const& problem);

}  // namespace Tessarin::CT::detail
