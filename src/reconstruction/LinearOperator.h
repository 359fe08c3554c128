#pragma once
// A linear map A from a domain image set to a range image set, forwards (A x) and adjoint (A^T y). Each
// direction takes its input as a set or as a lazy image expression over a set, and writes its result into
// an output set, plainly or through an output expression in which an ImageMath::Variable stands for the
// result (see reconstruction/OutputExpression.h). The operator borrows both sets; they must outlive it.
// Concrete operators derive from one of the adapters in LinearOperatorEvalInputExpr.h.
// Tests: tests/reconstruction/LinearOperatorTest, MatrixExtractionTest.
#include "reconstruction/Block.h"
#include "reconstruction/Status.h"

#include "ImageMath/ImageMath.h"

#include "Core/Configurable.h"
#include "Lib/SharedImageSet.h"

#include <Eigen/Core>

#include <memory>

namespace Tessarin::CT {

class LinearOperator : public Block, public Configurable {
public:
  LinearOperator(SharedImageSet const* domain, SharedImageSet const* range) : m_domain(domain), m_range(range) {}
  LinearOperator(LinearOperator const&) = default;
  ~LinearOperator() override = 0;

  /// Runs the forward operation on the single image set of `in` into the single image set of `out`; when
  /// `out` is empty and `in` is valid, a range-shaped float set is created and handed to `out`'s owner.
  Status runBlock(DataList& in, DataList& out) override;

  virtual Status apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                       ImageMath::ExprBase const* outExpr) const = 0;
  virtual Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const = 0;
  virtual Status applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                              ImageMath::ExprBase const* outExpr) const = 0;
  virtual Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                              ImageMath::ExprBase const* outExpr) const = 0;
  virtual std::unique_ptr<LinearOperator> clone() const = 0;
  /// Float sets with the frames, sizes and selection of the domain (range) set.
  virtual std::unique_ptr<SharedImageSet> createDomainSis() const;
  virtual std::unique_ptr<SharedImageSet> createRangeSis() const;

  SharedImageSet const* domainRef() const { return m_domain; }
  SharedImageSet const* rangeRef() const { return m_range; }

  /// Typed expression inputs: wrapped for the duration of the call only.
  template <typename E>
  Status apply(ImageMath::ExprBaseTpl<E> const& inExpr, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBase const* outExpr) const {
    ImageMath::internal::PolyWrapper<E> w(static_cast<E const&>(inExpr));
    return apply(static_cast<ImageMath::ExprBase const&>(w), in, out, outExpr);
  }
  template <typename E, typename O>
  Status apply(ImageMath::ExprBaseTpl<E> const& inExpr, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBaseTpl<O> const* outExpr) const {
    std::shared_ptr<ImageMath::ExprBase> o;
    if (outExpr) o = std::make_shared<ImageMath::internal::PolyWrapper<O>>(static_cast<O const&>(*outExpr));
    return apply(inExpr, in, out, o.get());
  }
  template <typename E>
  Status applyAdjoint(ImageMath::ExprBaseTpl<E> const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const {
    ImageMath::internal::PolyWrapper<E> w(static_cast<E const&>(inExpr));
    return applyAdjoint(static_cast<ImageMath::ExprBase const&>(w), in, out, outExpr);
  }
  template <typename E, typename O>
  Status applyAdjoint(ImageMath::ExprBaseTpl<E> const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBaseTpl<O> const* outExpr) const {
    std::shared_ptr<ImageMath::ExprBase> o;
    if (outExpr) o = std::make_shared<ImageMath::internal::PolyWrapper<O>>(static_cast<O const&>(*outExpr));
    return applyAdjoint(inExpr, in, out, o.get());
  }

  /// A wrapper around a clone of this operator with apply and applyAdjoint exchanged.
  std::unique_ptr<LinearOperator> adjoint() const;

  /// Dense matrix of apply (range elements x domain elements) and of applyAdjoint (domain x range),
  /// probed one unit element at a time in storage units. Elements are numbered image after image,
  /// ((z*h + y)*w + x)*c + ch inside an image. An operator call that fails gives an empty (0x0) matrix
  /// and an error line; std::bad_alloc when the matrix cannot be held.
  Eigen::MatrixXf extractApplyMatrix() const;
  Eigen::MatrixXf extractApplyAdjointMatrix() const;

protected:
  SharedImageSet const* m_domain;
  SharedImageSet const* m_range;
};

using LinearOperatorPtr = std::unique_ptr<LinearOperator>;

}  // namespace Tessarin::CT
