#pragma once
// Tiny float image sets and dense operators for the framework tests.
#include "reconstruction/LinearOperatorAlgebra.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/operators/MatrixLinearOperator.h"

#include "ImageMath/ImageMath.h"
#include "Lib/GpuImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <Eigen/Core>

#include <deque>
#include <memory>
#include <vector>

namespace Tessarin::CT::test {

/// A set of float images of the given sizes, filled with `values` in element order (zeros when short).
inline std::unique_ptr<SharedImageSet> floatSet(std::vector<Eigen::Vector3i> const& sizes,
                                                std::vector<float> const& values = {}, int channels = 1) {
  auto set = std::make_unique<SharedImageSet>();
  std::size_t k = 0;
  for (auto const& s : sizes) {
    auto img = TypedImage<float>::create(s, channels);
    for (std::size_t e = 0; e < img->elementCount(); ++e) (*img)[e] = k < values.size() ? values[k++] : 0.f;
    set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  }
  return set;
}

/// A GPU copy that cannot be read back: its image has no CPU copy, so formulas on the CPU refuse it.
class UnreadableGpuImage : public GpuImage {
public:
  explicit UnreadableGpuImage(ImageDescriptor const& d) : GpuImage(d) {}
  bool download(MemImage&) const override { return false; }
  bool upload(MemImage const&) override { return true; }
};

/// A set of one float image of `size` held only by an UnreadableGpuImage.
inline std::unique_ptr<SharedImageSet> unreadableSet(Eigen::Vector3i const& size) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(
      std::shared_ptr<GpuImage>(std::make_shared<UnreadableGpuImage>(ImageDescriptor(PixelType::Float, size)))));
  return set;
}

/// Every element of the set in the numbering of extractApplyMatrix (stored values).
inline Eigen::VectorXf flatten(SharedImageSet const& set) {
  std::vector<float> v;
  for (int i = 0; i < set.size(); ++i) {
    MemImage const* m = set.mem(i);
    for (std::size_t e = 0; e < m->elementCount(); ++e) v.push_back(static_cast<float>(m->elementAsDouble(e)));
  }
  return Eigen::Map<Eigen::VectorXf>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline void setValues(SharedImageSet& set, Eigen::VectorXf const& v) {
  Eigen::Index k = 0;
  for (int i = 0; i < set.size(); ++i) {
    MemImage* m = set.mem(i);
    for (std::size_t e = 0; e < m->elementCount(); ++e) m->setElementFromDouble(e, v[k++]);
    set.get(i)->setDirtyMem();
  }
}

/// A dense operator whose every row sums the domain's elements; the matrix lives as long as the process.
inline std::unique_ptr<LinearOperator> onesOperator(SharedImageSet const& domain, SharedImageSet const& range) {
  static std::deque<Eigen::MatrixXf> kept;  // borrowed by the operators
  kept.push_back(Eigen::MatrixXf::Ones(flatten(range).size(), flatten(domain).size()));
  return std::make_unique<MatrixLinearOperator>(domain, range, kept.back());
}

/// Domain: two images with 2 elements each (2x1 and 1x2); range: a 2x2 and a 2x1 image (6 elements).
struct DenseFixture {
  std::unique_ptr<SharedImageSet> domain = floatSet({{2, 1, 1}, {1, 2, 1}});
  std::unique_ptr<SharedImageSet> range = floatSet({{2, 2, 1}, {2, 1, 1}});
  Eigen::MatrixXf MA = (Eigen::MatrixXf(6, 4) << 1, 2, 0, -1,   //
                        0, 3, 1, 0,                              //
                        4, 0, 0, 2,                              //
                        -2, 1, 5, 0,                             //
                        0, 0, 1, 1,                              //
                        3, -1, 0, 2)
                           .finished();
  Eigen::MatrixXf MB = (Eigen::MatrixXf(6, 4) << 0, 1, 1, 0,  //
                        2, 0, 0, 1,                            //
                        0, 0, 3, 0,                            //
                        1, 1, 1, 1,                            //
                        -1, 0, 2, 0,                           //
                        0, 4, 0, -3)
                           .finished();
  std::unique_ptr<LinearOperator> A() const { return std::make_unique<MatrixLinearOperator>(*domain, *range, MA); }
  std::unique_ptr<LinearOperator> B() const { return std::make_unique<MatrixLinearOperator>(*domain, *range, MB); }
};

/// An operator that answers a fixed status and counts its calls (identity copy when it succeeds).
class RecordingOperator : public LinearOperatorEvalInputExpr<false> {
public:
  RecordingOperator(SharedImageSet const& set, Status status, int* calls)
      : LinearOperatorEvalInputExpr<false>(&set, &set), m_status(status), m_calls(calls) {}
  using LinearOperatorEvalInputExpr<false>::apply;
  using LinearOperatorEvalInputExpr<false>::applyAdjoint;
  Status apply(ImageMath::ExprBase const& inExpr, SharedImageSet const&, SharedImageSet& out,
               ImageMath::ExprBase const* outExpr) const override {
    ++*m_calls;
    if (m_status != Success) return m_status;
    auto tmp = detail::cloneContainer(out, PixelType::Float, 0);
    if (Status s = detail::evalInto(inExpr, *tmp, nullptr); s != Success) return s;
    if (outExpr) return detail::evalInto(*outExpr, out, tmp.get());
    return detail::evalInto(*ImageMath::Array<SharedImageSet const>(*tmp).uniquePolyWrapper(), out, nullptr);
  }
  Status applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override {
    return apply(inExpr, in, out, outExpr);
  }
  std::unique_ptr<LinearOperator> clone() const override { return std::make_unique<RecordingOperator>(*this); }

private:
  Status m_status;
  int* m_calls;
};

}  // namespace Tessarin::CT::test
