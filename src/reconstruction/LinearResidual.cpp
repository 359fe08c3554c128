/*
 * Computes a residual in two steps inside the caller's set: the operator's result, or a copy of x
 * without an operator, is written first, and the borrowed set is then subtracted in place. A
 * failed first step returns before the subtraction.
 */
#include "reconstruction/LinearResidual.h"

#include "reconstruction/OutputExpression.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"

namespace Tessarin::CT {

Status LinearResidual::eval(SharedImageSet const& x, SharedImageSet& r) const {
  Status s = Success;
  ImageMath::Array<SharedImageSet> rl(r);
  if (m_A) s = m_A->apply(x, r, nullptr);
  else s = detail::written(rl = ImageMath::Array<SharedImageSet const>(x), "CT.Functional", "The residual");
  if (s != Success) return s;
  if (!m_b) return s;
  // The projections are read in the residual's pixel type: another one is a wrong input, said as such.
  for (int i = 0; i < r.size(); ++i) {
    // A b with a single image is checked against every frame of r. A frame without a counterpart
    // in b is passed over by this check.
    int const k = m_b->size() == 1 ? 0 : i;
    SharedImage const* bi = k < m_b->size() ? m_b->get(k) : nullptr;
    SharedImage const* ri = r.get(i);
    if (!bi || !ri || bi->descriptor().pixelType() == ri->descriptor().pixelType()) continue;
    Log::error("CT.Functional", "The projections must hold {} pixels like the residual; frame {} holds {} pixels",
               pixelTypeName(ri->descriptor().pixelType()), k, pixelTypeName(bi->descriptor().pixelType()));
    return WrongInput;
  }
  // r is both read and written here, so it must already hold A x.
  s = detail::written(rl = ImageMath::Array<SharedImageSet>(r) - ImageMath::Array<SharedImageSet const>(*m_b),
                      "CT.Functional", "The residual");
  return s;
}

}  // namespace Tessarin::CT
