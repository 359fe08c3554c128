/*
 * Supplies the generic parts of a linear operator: running it as a block on data lists, creating
 * float sets modelled on its domain and range, wrapping its adjoint, and writing it out as a dense
 * matrix. Both matrix functions share one routine that feeds unit images through apply or
 * applyAdjoint.
 */
#include "reconstruction/LinearOperator.h"

#include "reconstruction/LinearOperatorAlgebra.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Log.h"
#include "Lib/DataList.h"

#include <cstring>
#include <limits>
#include <new>

namespace Tessarin::CT {

LinearOperator::~LinearOperator() = default;

Status LinearOperator::runBlock(DataList& in, DataList& out) {
  // The output set is created only once the input is known to be usable, so a failed call leaves
  // nothing unrequested in `out`.
  if (in.size() != 1 || out.size() > 1) return WrongInput;
  std::vector<SharedImageSet*> inSets = in.getImages();
  // The size check above counts items of whatever type; this one makes sure that the single item
  // is an image set.
  if (inSets.size() != 1) return WrongInput;
  if (out.empty()) {
    auto created = createRangeSis();
    if (!created) return WrongInput;
    out.add(created.release());  // belongs to the owner of the list's contents from here on
  }
  std::vector<SharedImageSet*> outSets = out.getImages();
  if (outSets.size() != 1) return WrongInput;
  return apply(*inSets[0], *outSets[0], nullptr);
}

std::unique_ptr<SharedImageSet> LinearOperator::createDomainSis() const {
  if (!m_domain) return std::make_unique<SharedImageSet>();
  return detail::cloneContainer(*m_domain, PixelType::Float, 0);
}

std::unique_ptr<SharedImageSet> LinearOperator::createRangeSis() const {
  if (!m_range) return std::make_unique<SharedImageSet>();
  return detail::cloneContainer(*m_range, PixelType::Float, 0);
}

std::unique_ptr<LinearOperator> LinearOperator::adjoint() const {
  // The wrapper owns a clone instead of referring to this operator.
  return std::make_unique<LinearOperatorAdjointWrapper>(clone());
}

namespace {

std::int64_t elementCount(SharedImageSet const& set) {
  std::int64_t n = 0;
  for (int i = 0; i < set.size(); ++i) {
    ImageDescriptor const& d = set.get(i)->descriptor();
    // The cast comes first so that the product is formed in 64 bits: 2048 x 2048 x 1024 is 2^32
    // and does not fit in a 32-bit int.
    n += static_cast<std::int64_t>(d.width()) * d.height() * d.slices() * d.channels();
  }
  return n;
}

/// Every probe image is zeroed whatever the selection: an unselected frame must not keep stale data.
void zeroAll(SharedImageSet& set) {
  for (int i = 0; i < set.size(); ++i) {
    MemImage* m = set.mem(i);
    if (!m) continue;
    std::memset(m->data(), 0, m->byteSize());
    set.get(i)->setDirtyMem();
  }
}

// Column j of the result is the output for an input that is 1 at element j and 0 elsewhere, so the
// operator runs once per input element. With adjoint set, rows follow the domain and columns the
// range. A failed run returns a 0 x 0 matrix.
Eigen::MatrixXf probe(LinearOperator const& op, bool adjoint) {
  auto x = adjoint ? op.createRangeSis() : op.createDomainSis();
  zeroAll(*x);
  auto y = adjoint ? op.createDomainSis() : op.createRangeSis();
  std::int64_t const n = elementCount(*x), m = elementCount(*y);
  // Dividing the limit by n tests m * n without overflowing; the checks for 0 before it keep the
  // division valid.
  if (n > 0 && m > 0 && m > std::numeric_limits<std::int64_t>::max() / n) throw std::bad_alloc();
  Eigen::MatrixXf result(m, n);
  // j0 is the column where image c starts: with 4 elements per image, element 1 of the second
  // image is column 5.
  std::int64_t j0 = 0;
  for (int c = 0; c < x->size(); ++c) {
    MemImage* probeImg = x->mem(c);
    std::int64_t const nc = static_cast<std::int64_t>(probeImg->elementCount());
    for (std::int64_t k = 0; k < nc; ++k) {
      probeImg->setElementFromDouble(static_cast<std::size_t>(k), 1.0);
      // The CPU copy was written directly, so the image is told; otherwise an operator working on
      // the GPU copy could see old values.
      x->get(c)->setDirtyMem();
      Status s = adjoint ? op.applyAdjoint(*x, *y, nullptr) : op.apply(*x, *y, nullptr);
      if (s != Success) {
        Log::error("CT.LinearOperator", "Matrix extraction stopped: the operator failed with status {} at element {}",
                   static_cast<int>(s), j0 + k);
        return Eigen::MatrixXf();
      }
      std::int64_t r0 = 0;
      for (int l = 0; l < y->size(); ++l) {
        MemImage const* outImg = y->mem(l);
        std::int64_t const nl = static_cast<std::int64_t>(outImg->elementCount());
        for (std::int64_t e = 0; e < nl; ++e)
          result(r0 + e, j0 + k) = static_cast<float>(outImg->elementAsDouble(static_cast<std::size_t>(e)));
        r0 += nl;
      }
      // Back to 0 before the next element, or later columns would mix in this one.
      probeImg->setElementFromDouble(static_cast<std::size_t>(k), 0.0);
      x->get(c)->setDirtyMem();
    }
    j0 += nc;
  }
  return result;
}

}  // namespace

Eigen::MatrixXf LinearOperator::extractApplyMatrix() const { return probe(*this, false); }
Eigen::MatrixXf LinearOperator::extractApplyAdjointMatrix() const { return probe(*this, true); }

}  // namespace Tessarin::CT
