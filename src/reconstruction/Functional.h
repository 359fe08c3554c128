#pragma once
// Base of every objective term f(A x - b). A concrete term says what f does on a residual (evalImpl,
// gradientImpl - which must work in place -, hessianImpl); the base owns the residual, keeps a float
// residual container between calls and applies the chain rule:
//   value f(A x - b), gradient A^T grad f(A x - b) (optionally only over a selection of data frames, whose
//   residual then lives in a pool of as many images as the selection has frames), hessian A^T H A.
// configure/configuration expose the operator's parameters. A failed operator call is propagated: the
// gradient returns its status, eval logs it and returns NaN. Tests: tests/reconstruction/FunctionalTest.
#include "reconstruction/LinearResidual.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Configurable.h"

namespace Tessarin::CT {

class Functional : public Configurable {
public:
  Functional(std::unique_ptr<LinearResidual> residual, bool hessianAtResidual);
  Functional(std::unique_ptr<LinearOperator> A, SharedImageSet const* b, bool hessianAtResidual);
  ~Functional() override = 0;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  LinearResidual const* residual() const { return m_residual.get(); }

  float eval(SharedImageSet const& x) const;
  Status gradient(SharedImageSet const& x, SharedImageSet& g, Selection const* selection,
                  ImageMath::ExprBase const* outExpr) const;
  std::unique_ptr<LinearOperator> hessian(SharedImageSet const& x) const;
  /// False for terms that have no Hessian (hessian() throws for them); solvers that need one ask first.
  virtual bool hasHessian() const { return true; }

  /// The residual container of the last call (null before the first).
  SharedImageSet const* residualContainer() const { return m_residualCache.container.get(); }
  std::size_t residualPoolSize() const { return m_residualCache.pool.size(); }

protected:
  virtual float evalImpl(SharedImageSet const& r) const = 0;
  virtual Status gradientImpl(SharedImageSet const& r, SharedImageSet& g) const = 0;
  /// Null stands for the identity.
  virtual std::unique_ptr<LinearOperator> hessianImpl(SharedImageSet const& r) const = 0;

private:
  /// Makes the residual container fit (n frames in the pool), rebuilding it when needed.
  Status refreshCache(SharedImageSet const& x, Selection const* selection) const;

  std::unique_ptr<LinearResidual> m_residual;
  bool m_hessianAtResidual;
  mutable detail::SparseSharedImageSet m_residualCache;
};

}  // namespace Tessarin::CT
