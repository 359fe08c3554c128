/*
 * Evaluates half the sum of squared residual values, with the residual itself as gradient.
 */
#include "reconstruction/L2Pow2.h"

#include "reconstruction/OutputExpression.h"

#include "ImageMath/ImageMath.h"

namespace Tessarin::CT {

float L2Pow2::evalImpl(SharedImageSet const& r) const {
  double total = 0.0;
  for (int i = 0; i < r.size(); ++i) {
    MemImage const* m = r.mem(i);
    if (!m) continue;
    ImageDescriptor const& d = r.get(i)->descriptor();
    for (std::size_t k = 0; k < m->elementCount(); ++k) {
      // Stored elements become real values before squaring; residuals 3 and 4 give 0.5 * (9 + 16)
      // = 12.5.
      double v = d.storageToValue(m->elementAsDouble(k));
      total += v * v;
    }
  }
  return static_cast<float>(0.5 * total);
}

Status L2Pow2::gradientImpl(SharedImageSet const& r, SharedImageSet& g) const {
  // With r and g the same set, the gradient is already in place and needs no copy.
  if (&r == &g) return Success;
  ImageMath::Array<SharedImageSet> gl(g);
  return detail::written(gl = ImageMath::Array<SharedImageSet const>(r), "CT.Functional", "The gradient");
}

// A null result stands for the identity here.
std::unique_ptr<LinearOperator> L2Pow2::hessianImpl(SharedImageSet const&) const { return nullptr; }

}  // namespace Tessarin::CT
