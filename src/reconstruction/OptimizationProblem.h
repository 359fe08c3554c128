#pragma once
// F(x) = D(x) + sum over enabled entries of f_i * R_i(x): one data term and weighted, switchable
// regularisation terms over the current solution x. The owning form owns its terms and factor storage;
// the borrowing form (what every solver keeps) shares the terms and the factors of another problem but has
// enabled flags of its own. Configuration: a "DataTerm" block with the data term's parameters, then one
// "RegTerm" block per entry ("enabled", "factor", then the term's parameters), paired by position.
// Tests: tests/reconstruction/OptimizationProblemTest.
#include "reconstruction/Functional.h"

#include <list>

namespace Tessarin::CT {

class OptimizationProblem : public Configurable {
public:
  struct RegTerm {
    float& factor;
    Functional* term;
    bool enabled;
  };
  struct RegTermOwning {
    float factor;
    std::unique_ptr<Functional> term;
  };

  /// Borrowing form: shares x, the data term, the terms and the factors; copies the enabled flags.
  OptimizationProblem(SharedImageSet& x, Functional* dataTerm, std::list<RegTerm> const& regTerms);
  /// Owning form: every entry starts enabled.
  OptimizationProblem(SharedImageSet& x, std::unique_ptr<Functional> dataTerm, std::list<RegTermOwning> regTerms);
  ~OptimizationProblem() override;

  SharedImageSet& currentSolution() { return m_x; }
  SharedImageSet const& currentSolution() const { return m_x; }
  Functional& dataTerm() { return *m_dataTerm; }
  Functional const& dataTerm() const { return *m_dataTerm; }
  Functional* dataTermPtr() const { return m_dataTerm; }
  std::list<RegTerm>& regTerms() { return m_regTerms; }
  std::list<RegTerm> const& regTerms() const { return m_regTerms; }

  float eval(SharedImageSet const& x) const;
  float eval() const { return eval(m_x); }
  /// The selection narrows only the data term; outExpr is applied once, to the complete gradient.
  Status gradient(SharedImageSet const& x, SharedImageSet& g, Selection const* selection,
                  ImageMath::ExprBase const* outExpr) const;
  Status gradient(SharedImageSet& g, Selection const* selection, ImageMath::ExprBase const* outExpr) const {
    return gradient(m_x, g, selection, outExpr);
  }
  template <typename E>
  Status gradient(SharedImageSet const& x, SharedImageSet& g, Selection const* selection,
                  ImageMath::ExprBaseTpl<E> const* outExpr) const {
    std::shared_ptr<ImageMath::ExprBase> o;
    if (outExpr) o = std::make_shared<ImageMath::internal::PolyWrapper<E>>(static_cast<E const&>(*outExpr));
    return gradient(x, g, selection, o.get());
  }
  /// H_D + sum of diag(f_i) * H_i over the enabled entries (factors copied now).
  std::unique_ptr<LinearOperator> hessian(SharedImageSet const& x) const;
  std::unique_ptr<LinearOperator> hessian() const { return hessian(m_x); }

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

private:
  SharedImageSet& m_x;
  Functional* m_dataTerm;
  std::list<RegTerm> m_regTerms;
  std::unique_ptr<Functional> m_ownedDataTerm;
  std::list<RegTermOwning> m_ownedRegTerms;
};

}  // namespace Tessarin::CT
