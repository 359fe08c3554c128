#pragma once
// The identity on a set, run on the GPU ("TessarinCT/IdentityOperator.frag"): every frame selected in both
// the input and the output set is copied, in real units, into the output frame, through the output
// expression when one is given. Where the input frame or the output frame carries a mask, only the pixels
// inside it are written; the others keep their value. Self-adjoint. Runs on the thread that holds the GL
// context; the compiled variants (with and without each mask) are cached per operator.
// Tests: tests/reconstruction/IdentityOperatorTest.
#include "reconstruction/LinearOperatorEvalInputExpr.h"

namespace Tessarin::GL {
class ProgramCache;
}

namespace Tessarin::CT {

class IdentityOperator : public LinearOperatorEvalInputExpr<false> {
public:
  explicit IdentityOperator(SharedImageSet const& set);
  ~IdentityOperator() override;

  using LinearOperatorEvalInputExpr<false>::apply;
  using LinearOperatorEvalInputExpr<false>::applyAdjoint;
  /// Status 2 for different frame counts (nothing logged or written) and for a frame whose input and
  /// output sizes differ (logged; earlier frames are written); 4 when the program cannot be built.
  Status apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBase const* outExpr) const override;
  Status applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override {
    return apply(inExpr, in, out, outExpr);
  }
  std::unique_ptr<LinearOperator> clone() const override;

  GL::ProgramCache& programCache() const { return *m_programCache; }

private:
  std::unique_ptr<GL::ProgramCache> m_programCache;
};

}  // namespace Tessarin::CT
