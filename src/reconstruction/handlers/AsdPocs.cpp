/*
 * Lowers the total variation of the volume between the iterations of a solve. The constructor
 * claims the problem's TV entry, the start event asks for a new step scale, and the post-iteration
 * event measures that scale once and then walks down the TV gradient. Without a claimed entry the
 * post-iteration event returns at once. A failed gradient or write ends the steps through fail().
 */
#include "reconstruction/handlers/AsdPocs.h"

#include "reconstruction/IsotropicTV.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"

#include <cmath>

namespace Tessarin::CT {

namespace {

double total(Eigen::VectorXd const& v) {
  double s = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) s += v[i];
  return s;
}

bool sameLayout(SharedImageSet const& a, SharedImageSet const& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    ImageDescriptor const& p = a.get(i)->descriptor();
    ImageDescriptor const& q = b.get(i)->descriptor();
    if (p.size() != q.size() || p.channels() != q.channels() || p.pixelType() != q.pixelType()) return false;
  }
  return true;
}

}  // namespace

// m_tvTerm points into the problem's own list, so the problem must outlive this handler and the
// entry must stay where it is.
AsdPocs::AsdPocs(OptimizationProblem& problem) {
  registerParameter(&numAdsPocsIterations);
  enabled = false;
  auto& entries = problem.regTerms();
  if (entries.size() == 1 && entries.front().term && dynamic_cast<IsotropicTV const*>(entries.front().term)) {
    Log::info("", "TV regularization detected. Adding ASD-POCS step.");
    enabled = true;
    entries.front().enabled = false;
    m_tvTerm = &entries.front();
  }
}

AsdPocs::~AsdPocs() { m_gradient.reset(); }

void AsdPocs::postIterationImpl(SharedImageSet& x, Event, Progress* progress) {
  if (!m_tvTerm) return;
  if (!m_gradient || !sameLayout(*m_gradient, x)) m_gradient = x.clone(0);
  if (m_normPending) {
    m_stepScale = static_cast<float>(std::sqrt(total(ImageMath::Array<SharedImageSet const>(x).squaredl2Norm())));
    m_normPending = false;
  }
  SharedImageSet& g = *m_gradient;
  Progress::Task task(progress, numAdsPocsIterations.value(), "TV steps...");
  for (int i = 0; i < numAdsPocsIterations.value(); ++i) {
    if (task.wasCanceled()) break;
    if (Status s = m_tvTerm->term->gradient(x, g, nullptr, nullptr); s != Success) {
      Log::error("CT.Solver", "TV gradient failed with status {}: the solve stops", int(s));
      fail(s);
      return;
    }
    float const w = m_tvTerm->factor;
    // A NaN norm fails the test below just as zero does, so it ends the loop before it can reach
    // x.
    double const q = total(ImageMath::Array<SharedImageSet const>(g).squaredl2Norm());
    // No differences left: the direction is undefined and the volume is already TV-minimal.
    if (!(q > 0.0)) break;
    // With w = 0.5, s = 200 and q = 2500 the step is 100 / 50 = 2, and 2 * ||g|| = 100 = w * s.
    double const step = static_cast<double>(w * m_stepScale) / std::sqrt(q);
    ImageMath::Array<SharedImageSet> target(x), value(x);
    if (!(target = value - ImageMath::Scalar<double>(step) * ImageMath::Array<SharedImageSet const>(g))) {
      Log::error("CT.Solver", "TV step {} could not be written into the volume: the solve stops", i);
      fail(ProcessingError);
      return;
    }
    task.incrementStep(1);
  }
}

}  // namespace Tessarin::CT
