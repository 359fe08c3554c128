#include "reconstruction/LinearResidual.h"

#include "ImageMath/ImageMath.h"

namespace Tessarin::CT {

Status LinearResidual::eval(SharedImageSet const& x, SharedImageSet& r) const {
  Status s = Success;
  ImageMath::Array<SharedImageSet> rl(r);
  if (m_A) s = m_A->apply(x, r, nullptr);
  else rl = ImageMath::Array<SharedImageSet const>(x);
  if (s != Success) return s;
  if (m_b) rl = ImageMath::Array<SharedImageSet>(r) - ImageMath::Array<SharedImageSet const>(*m_b);
  return s;
}

}  // namespace Tessarin::CT
