/*
 * Combines a data term and weighted regularisation terms into one objective with a value, a
 * gradient and a Hessian operator. All three walk the same entry list and skip disabled entries,
 * so they describe the same function as long as flags and factors stay unchanged between calls.
 * The data term is dereferenced without a test in these three, whereas the configuration methods
 * accept a null one.
 */
#include "reconstruction/OptimizationProblem.h"

#include "reconstruction/LinearOperatorAlgebra.h"
#include "reconstruction/OutputExpression.h"

#include "Core/Properties.h"

namespace Tessarin::CT {

// Copying the list copies each entry's factor reference, so a factor changed in one problem
// changes in the other; the source of the factors must outlive this object.
OptimizationProblem::OptimizationProblem(SharedImageSet& x, Functional* dataTerm, std::list<RegTerm> const& regTerms)
    : m_x(x), m_dataTerm(dataTerm), m_regTerms(regTerms) {}

OptimizationProblem::OptimizationProblem(SharedImageSet& x, std::unique_ptr<Functional> dataTerm,
                                         std::list<RegTermOwning> regTerms)
    : m_x(x), m_dataTerm(dataTerm.get()), m_ownedDataTerm(std::move(dataTerm)), m_ownedRegTerms(std::move(regTerms)) {
  // The entry binds a reference to the factor inside the owned list. List nodes keep their
  // addresses, so it stays valid as long as that element is not erased.
  for (RegTermOwning& e : m_ownedRegTerms) m_regTerms.push_back(RegTerm{e.factor, e.term.get(), true});
}

OptimizationProblem::~OptimizationProblem() {
  for (RegTermOwning& e : m_ownedRegTerms) e.term.reset();
  m_ownedDataTerm.reset();
}

float OptimizationProblem::eval(SharedImageSet const& x) const {
  // Summed in double: single-precision sums of term values lose the small terms.
  double s = m_dataTerm->eval(x);
  // In single precision 100000000 + 1 stays 100000000; the double sum keeps the 1 until the final
  // conversion.
  for (RegTerm const& e : m_regTerms)
    if (e.enabled) s += static_cast<double>(e.factor) * e.term->eval(x);
  return static_cast<float>(s);
}

Status OptimizationProblem::gradient(SharedImageSet const& x, SharedImageSet& g, Selection const* selection,
                                     ImageMath::ExprBase const* outExpr) const {
  bool anyEnabled = false;
  for (RegTerm const& e : m_regTerms) anyEnabled = anyEnabled || e.enabled;
  // With no sum to build, the data term can apply outExpr itself.
  if (!anyEnabled) return m_dataTerm->gradient(x, g, selection, outExpr);

  int const channels = x.empty() ? 1 : x.get(-1)->descriptor().channels();
  // The data term overwrites target, so a temporary is forced if outExpr reads g. For g = 10, data
  // gradient 2, factor 0.5, term gradient 4 and outExpr g - 0.1 * Variable, target becomes 2, then
  // 4, and g ends as 10 - 0.4 = 9.6.
  auto tmp = detail::checkOutExprAndCreateUpdateExprAndTmpOut(outExpr, g, channels, true).second;
  SharedImageSet& target = tmp ? *tmp : g;
  auto scratch = g.clone();
  ImageMath::Array<SharedImageSet> acc(target);
  ImageMath::Array<SharedImageSet> tmpLeaf(*scratch);
  if (Status s = m_dataTerm->gradient(x, target, selection, nullptr); s != Success) return s;
  for (RegTerm const& e : m_regTerms) {
    if (!e.enabled) continue;
    if (Status s = e.term->gradient(x, *scratch, nullptr, nullptr); s != Success) return s;
    if (Status s = detail::written(acc = acc + ImageMath::Scalar<float>(e.factor) * tmpLeaf, "CT.Solver",
                                   "The regularised gradient");
        s != Success)
      return s;
  }
  if (outExpr) return detail::evalInto(*outExpr, g, &target);
  return Success;
}

std::unique_ptr<LinearOperator> OptimizationProblem::hessian(SharedImageSet const& x) const {
  auto H = m_dataTerm->hessian(x);
  for (RegTerm const& e : m_regTerms) {
    if (!e.enabled) continue;
    // The diagonal is laid over the problem's own solution set, not over the argument x, so that
    // set must outlive the returned operator.
    auto d = std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(e.factor), m_x);
    // The algebra's null rules apply: a term with a null Hessian contributes factor times the
    // identity, and a null H counts as the identity in the sum.
    H = std::move(H) + (std::move(d) * e.term->hessian(x));
  }
  return H;
}

void OptimizationProblem::configuration(Properties* p) const {
  if (!p) return;
  Configurable::configuration(p);
  if (m_dataTerm) {
    Properties* d = p->subProperties("DataTerm", true);
    d->setAttributes({PropertiesDetail::Attribute{"label", "Data Term"}});
    m_dataTerm->configuration(d);
  }
  for (RegTerm const& e : m_regTerms) {
    // Disabled entries are written too, since reading pairs blocks with entries by position.
    Properties* r = p->addSubProperties("RegTerm");
    r->setAttributes({PropertiesDetail::Attribute{"label", "Regularization Term"}});
    r->setParam("enabled", e.enabled);
    r->setParam("factor", e.factor);
    r->setParamAttributes("factor", {PropertiesDetail::Attribute{"decimals", "8"}});
    if (e.term) e.term->configuration(r);
  }
}

void OptimizationProblem::configure(Properties const* p) {
  if (!p) return;
  Configurable::configure(p);
  if (m_dataTerm) m_dataTerm->configure(p->subProperties("DataTerm"));
  std::vector<Properties const*> blocks = p->subPropertiesAll("RegTerm");
  auto it = m_regTerms.begin();
  // Surplus blocks are ignored and surplus entries keep their values: with 2 blocks and 3 entries
  // the third stays unchanged. The factor is written through its reference and so reaches every
  // problem sharing it, while the enabled flag is this object's own.
  for (std::size_t i = 0; i < blocks.size() && it != m_regTerms.end(); ++i, ++it) {
    blocks[i]->param("enabled", it->enabled);
    blocks[i]->param("factor", it->factor);
    if (it->term) it->term->configure(blocks[i]);
  }
}

}  // namespace Tessarin::CT
