/*
 * Drives a filtered-backprojection solve as a fixed chain of stages that pass one Plan along, and
 * binds the solver's parameters to its ramp filter and filter cache. The first stage that does not
 * return Success ends the solve with its status, so the report is only rewritten by a run that got
 * through. State set on the projector for a solve is undone by scope guards, while the filter, the
 * cache and the parameter connections last as long as the solver.
 */
#include "reconstruction/solvers/FDK.h"

#include "reconstruction/solvers/FDKPlan.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/ScopeGuard.h"
#include "GL/GlImage.h"
#include "ImageMath/ImageMath.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/GlFourierFilter1D.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/LinearResidual.h"

#include <algorithm>
#include <sstream>

namespace Tessarin::CT {

using namespace fdk;

namespace {
using SetLeaf = ImageMath::Array<SharedImageSet, void, false>;
}

std::shared_ptr<ImageMath::ExprBase> fdkUpdateExpression(SharedImageSet& x, double U, int channels) {
  // x is itself a term, so successive blocks add up: with U = 0.01, a voxel at 2 and v = 50
  // becomes 2.5.
  return (SetLeaf(x) + ImageMath::makeScalar(U) * ImageMath::Variable(channels)).sharedPolyWrapper();
}

std::shared_ptr<ImageMath::ExprBase> fdkScaledExpression(double U, int channels) {
  return (ImageMath::makeScalar(U) * ImageMath::Variable(channels)).sharedPolyWrapper();
}

// ---------------------------------------------------------------------------------------------------------

FDK::FDK(OptimizationProblem& problem)
    : Solver(problem),
      m_residual(problem.dataTerm().residual()),
      m_convolution(m_residual && m_residual->b() ? *m_residual->b() : m_emptySet) {
  // Without projections there is no filter, so methods that can run before a solve test m_filter
  // first.
  if (m_residual && m_residual->b())
    m_filter = std::make_unique<GlFourierFilter1D>(const_cast<SharedImageSet&>(*m_residual->b()), nullptr);
  // Matches the default subsetSize of 100; the handler below runs only on a change.
  p_filterCacheMaxCost.setAttribute("enabled", "false");
  p_filterCacheMaxCost.setAttribute("min", "0");
  // The order follows AdditionalWeights: index 2 is Wang.
  p_additionalWeights.setAttribute("values", "None, Parker, Wang, Parker+Wang");
  p_additionalWeights.setParamType(8);
  p_subsetSize.setAttribute("tooltip", "frames filtered and back-projected per block (below 1: all at once, keeping the "
                                       "filtered frames in a cache)");
  p_filterCacheMaxCost.setAttribute("tooltip", "how many filtered sets the cache keeps (all-at-once mode only)");
  p_additionalWeights.setAttribute("tooltip", "redundancy weights: Parker for a short scan (less than a full turn plus "
                                              "the fan), Wang for a detector shifted sideways, or both");
  p_normalize.setAttribute("tooltip", "divide by how many weighted rays reach each voxel, so voxels seen by fewer "
                                      "frames keep their scale");
  // At least 1 even when the parameter is 0: filterWholeSet back-projects from the set the cache
  // holds and empties the cache afterwards.
  m_cache.setCapacity(std::max(1, p_filterCacheMaxCost.value()));
  m_connections.push_back(p_filterCacheMaxCost.signalValueChanged.connect(
      nullptr, [this] { m_cache.setCapacity(std::max(1, p_filterCacheMaxCost.value())); }));
  m_connections.push_back(p_subsetSize.signalValueChanged.connect(nullptr, [this] {
    if (p_subsetSize.value() < 1) {
      p_filterCacheMaxCost.setAttribute("enabled", "true");
    } else {
      // Returning to whole-set mode enables the parameter again but does not restore the earlier
      // count.
      p_filterCacheMaxCost = 0;
      p_filterCacheMaxCost.setAttribute("enabled", "false");
    }
  }));
}

// The connected lambdas capture this, so they must not be called once the solver is gone.
FDK::~FDK() {
  for (auto& c : m_connections)
    if (c) c->disconnect();
}

bool FDK::isCompatible(OptimizationProblem const& problem) {
  if (!detail::hasLinearGradient(problem) || !problem.regTerms().empty()) return false;
  auto const* residual = problem.dataTerm().residual();
  return residual && residual->A() && dynamic_cast<CBCTProjector const*>(residual->A());
}

void FDK::configure(Properties const* p) {
  Solver::configure(p);
  if (p && m_filter)
    if (auto const* sub = p->subProperties("Filter")) m_filter->configure(sub);
}

void FDK::configuration(Properties* p) const {
  Solver::configuration(p);
  if (!p || !m_filter) return;
  Properties filter("Filter");
  m_filter->configuration(&filter);
  // These are not the user's to set here: prepareWeightsAndFilter switches the filter's own
  // weights off, and the weighted projections carry the weights and the scale.
  filter.removeParam("Use Parker weights");
  filter.removeParam("Use Wang weights");
  filter.removeParam("Scaling");
  p->addSubProperties(filter);
}

// Uses m_filter untested: a solve without a filter has already ended in prepareWeightsAndFilter.
// filterWholeSet appends the paddings and the edge fade.
std::string FDK::filterSettingsKey(double scale) const {
  std::ostringstream s;
  // 17 digits tell any two doubles apart; with the stream's default 6, scales 0.25 and 0.2500001
  // would share a key and a stale filtered set would be reused.
  s.precision(17);
  s << m_filter->kernelMode() << ' ' << m_filter->alpha() << ' ' << scale << ' ' << p_additionalWeights.value();
  return s.str();
}

Status FDK::solveImpl(Progress* progress) {
  Plan p;
  if (Status st = planPasses(p); st != Success) return st;
  if (Status st = prepareGrid(p); st != Success) return st;
  if (Status st = planScale(p); st != Success) return st;
  if (Status st = prepareWeightsAndFilter(p); st != Success) return st;
  Progress::Task task(progress, p.N, "Reconstructing...");
  // The plan borrows this local task, so the pointer is good only within this call.
  p.task = &task;
  // The projector steps and watches the same progress, so a long backprojection can be interrupted.
  Progress* const lent = p.A->progress();
  p.A->setProgress(progress);
  auto const restoreProgress = Tessarin::Utils::makeScopeGuard([&] { p.A->setProgress(lent); });
  GlCBCTProjector const* gl = p.gl;
  // Declared before the normaliser is prepared, so every later exit, early returns included,
  // clears these settings while the plan still exists. gl is null when the projector is not the
  // GPU one.
  auto const endFused = Tessarin::Utils::makeScopeGuard([gl] {
    if (gl) gl->setDensityTarget(nullptr);
    if (gl) gl->setDensityColumns(nullptr);
    if (gl) gl->setAngularShares({});
  });
  // Comes before the frames because a fused normaliser is gathered in the same passes that
  // back-project them.
  if (Status st = prepareNormaliser(p); st != Success) return st;
  if (Status st = backprojectFrames(p); st != Success) return st;
  long untrusted = 0;
  if (Status st = normalise(p, untrusted); st != Success) return st;
  if (p.turned)
    if (Status st = turnBack(p); st != Success) return st;
  report(p, untrusted);
  return Success;
}

void FDK::report(Plan const& p, long untrusted) {
  m_report = Report{};
  m_report.axis = p.axis;
  m_report.turned = p.wasTurned;
  m_report.padLeft = p.padLeft;
  m_report.padRight = p.padRight;
  m_report.untrusted = untrusted;
  // The first flag that holds gives the name, so the order matters: with countCovered and fused
  // both set, the report reads "view count on slabs".
  m_report.normaliser = !p.normalize       ? "none"
                        : p.seenWhole        ? "seen whole"
                        : p.countCovered     ? "view count on slabs"
                        : p.fused            ? "view count"
                        : p.planar           ? "planar"
                        : p.weightsCovered   ? "weights on slabs"
                        : p.covered          ? "planar and slabs"
                        : p.weightColumns    ? "weights in the passes"
                                             : "weights' backprojection";
  if (untrusted > 0)
    Log::info(kCategory, "{} voxels are reached by too few weighted rays to be normalised: they keep the scale "
              "without normalisation{}", untrusted, cropFan.value() ? " (0: \"cropFan\" is on)" : "");
}

}  // namespace Tessarin::CT
