/*
 * Computes value, gradient and Hessian by feeding a concrete term's Impl methods with a residual.
 * Where a residual is needed, the steps keep one order: fit the cached container, set its
 * selection, update its images, evaluate the residual into it. Without a residual object, x itself
 * goes to the Impl methods. The container is shared by these const methods, and each call
 * overwrites what the last one left there, so calls on one object must not overlap.
 */
#include "reconstruction/Functional.h"

#include "reconstruction/LinearOperatorAlgebra.h"
#include "reconstruction/OutputExpression.h"

#include "Core/Log.h"

#include <limits>

namespace Tessarin::CT {

Functional::Functional(std::unique_ptr<LinearResidual> residual, bool hessianAtResidual)
    : m_residual(std::move(residual)), m_hessianAtResidual(hessianAtResidual) {}

Functional::Functional(std::unique_ptr<LinearOperator> A, SharedImageSet const* b, bool hessianAtResidual)
    : m_residual(std::make_unique<LinearResidual>(std::move(A), b)), m_hessianAtResidual(hessianAtResidual) {}

Functional::~Functional() {
  m_residualCache.container.reset();
  m_residualCache.pool.clear();
}

void Functional::configure(Properties const* p) {
  if (m_residual && m_residual->A()) m_residual->A()->configure(p);
}

void Functional::configuration(Properties* p) const {
  if (m_residual && m_residual->A()) m_residual->A()->configuration(p);
}

Status Functional::refreshCache(SharedImageSet const& x, Selection const* selection) const {
  LinearOperator const* A = m_residual->A();
  SharedImageSet const* b = m_residual->b();
  detail::SparseSharedImageSet& c = m_residualCache;
  // Without an operator a selection does not shrink the pool, and the container then serves all
  // images.
  bool const subset = selection && !selection->isNone() && A;
  int poolSize = -1;
  std::size_t n = c.container ? static_cast<std::size_t>(c.container->size()) : 0;
  if (subset) {
    n = static_cast<std::size_t>(selection->size());
    poolSize = selection->size();
  }
  // Without a subset n is the container's own size, so only a full pool is reused. With 100 frames
  // and a pool of 10, another 10-frame subset reuses it, while a 12-frame subset or a full
  // evaluation (n = 100) rebuilds it.
  if (c.container && n == c.pool.size()) {
    if (b) {
      c.container->components().assign(b->components());
      c.container->elementwiseComponents() = b->elementwiseComponents();
    }
    return Success;
  }
  // The source must live as long as the container: a made range set is kept with it.
  std::unique_ptr<SharedImageSet> made;
  SharedImageSet const* source = b;
  if (!source && A) {
    made = A->createRangeSis();
    source = made.get();
  }
  if (!source) source = &x;
  c = detail::createSparseSharedImageSetContainer(*source, poolSize, PixelType::Float, 0);
  // Set after the assignment to c, which replaces the whole cache and would drop it; moving the
  // pointer leaves the set that `source` points to in place.
  c.ownedSource = std::move(made);
  if (!c.container) return WrongInput;
  return Success;
}

float Functional::eval(SharedImageSet const& x) const {
  if (!m_residual) return evalImpl(x);
  if (refreshCache(x, nullptr) != Success) return std::numeric_limits<float>::quiet_NaN();
  // Drops the subset an earlier gradient call may have left on the container, so that the value
  // covers all frames.
  m_residualCache.container->setSelection(Selection());
  if (detail::updateSparseSharedImageSet(m_residualCache) != Success) return std::numeric_limits<float>::quiet_NaN();
  if (Status s = m_residual->eval(x, *m_residualCache.container); s != Success) {
    Log::error("CT.Functional", "Residual evaluation failed with status {}", static_cast<int>(s));
    return std::numeric_limits<float>::quiet_NaN();
  }
  return evalImpl(*m_residualCache.container);
}

Status Functional::gradient(SharedImageSet const& x, SharedImageSet& g, Selection const* selection,
                            ImageMath::ExprBase const* outExpr) const {
  if (!m_residual) {
    int const channels = x.empty() ? 1 : x.get(-1)->descriptor().channels();
    auto tmp = detail::checkOutExprAndCreateUpdateExprAndTmpOut(outExpr, g, channels, true).second;
    SharedImageSet& target = tmp ? *tmp : g;
    Selection const previous = g.selection();
    struct Restore {
      SharedImageSet& g;
      Selection const& previous;
      bool active;
      ~Restore() {
        // Puts g's own selection back on every exit, early error returns included, and only after
        // evalInto has run under the requested one.
        if (active) g.setSelection(previous);
      }
    } restore{g, previous, selection != nullptr};
    if (selection) {
      g.setSelection(*selection);
      target.setSelection(*selection);
    }
    if (Status s = gradientImpl(x, target); s != Success) return s;
    if (outExpr) return detail::evalInto(*outExpr, g, &target);
    return Success;
  }
  LinearOperator const* A = m_residual->A();
  if (Status s = refreshCache(x, selection); s != Success) return s;
  SharedImageSet& r = *m_residualCache.container;
  r.setSelection(selection && A ? *selection : Selection());
  if (Status s = detail::updateSparseSharedImageSet(m_residualCache); s != Success) return s;
  if (Status s = m_residual->eval(x, r); s != Success) return s;
  if (A) {
    // Works in place: afterwards the container holds the gradient of f with respect to the
    // residual, no longer the residual itself.
    if (Status s = gradientImpl(r, r); s != Success) return s;
    return A->applyAdjoint(r, g, outExpr);
  }
  if (outExpr) {
    // The gradient stays in r here, so g still has its old values when the output expression is
    // evaluated; without an expression it is written straight to g.
    if (Status s = gradientImpl(r, r); s != Success) return s;
    return detail::evalInto(*outExpr, g, &r);
  }
  return gradientImpl(r, g);
}

std::unique_ptr<LinearOperator> Functional::hessian(SharedImageSet const& x) const {
  if (!m_residual || !m_residual->A()) return hessianImpl(x);
  LinearOperator const* A = m_residual->A();
  // The residual is evaluated only for terms whose Hessian depends on it; the others receive x
  // below.
  if (m_hessianAtResidual) {
    if (refreshCache(x, nullptr) == Success) {
      m_residualCache.container->setSelection(Selection());
      if (detail::updateSparseSharedImageSet(m_residualCache) == Success) {
        Status s = m_residual->eval(x, *m_residualCache.container);
        if (s != Success) Log::error("CT.Functional", "Residual evaluation failed with status {}", static_cast<int>(s));
      }
    }
  }
  auto At = A->adjoint();
  auto H = m_hessianAtResidual && m_residualCache.container ? hessianImpl(*m_residualCache.container) : hessianImpl(x);
  // The product owns its factors, so A is cloned while the residual keeps the original.
  return (std::move(At) * std::move(H)) * A->clone();
}

}  // namespace Tessarin::CT
