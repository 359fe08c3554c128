#pragma once
// Whole-image reductions: per channel the sum, minimum or maximum of an expression over every pixel of the
// images it spans, optionally with the position of the extreme value.
//
// Set level: each selected image is reduced on its own (GPU-capable 2-D/3-D trees on the calling thread,
// where the GPU may take them, the ones it declines then on the CPU together, one image a thread when there
// are enough of them; 1-D and CPU-only trees as pool jobs) into a channels x images matrix whose
// columns are then combined; among equal extremes the lowest image index wins. Memory level: one OpenMP
// loop per channel (static schedule) with double accumulators, or a serial scan when positions are asked.
// NaN never becomes an extreme but makes a sum NaN. Positions are (x, y, slice, image index); an image or
// set without pixels reports the neutral value and position (-1, -1, -1, -1). Tests:
// tests/ImageMath/ReductionTest.
#include "ImageMath/Assignment.h"
#include "ImageMath/OperatorNodes.h"

#include "Lib/ImageMath/DispatchThread.h"
#include "Lib/ImageMath/ReductionWrapperBase.h"
#include "Lib/ImageMath/Runtime.h"

#include <omp.h>

#include <exception>
#include <limits>
#include <memory>
#include <vector>

namespace Tessarin::ImageMath::internal {

template <typename Op>
constexpr char const* reductionName() {
  if constexpr (std::is_same_v<Op, ImgOps::add>) return "add";
  else if constexpr (std::is_same_v<Op, ImgOps::min>) return "min";
  else return "max";
}

/// Strictly better: a NaN candidate never replaces.
template <typename Op>
inline bool better(double candidate, double best) {
  if constexpr (std::is_same_v<Op, ImgOps::min>) return candidate < best;
  else return candidate > best;
}

/// Combines the per-image columns (see the header comment).
template <typename Op>
Eigen::VectorXd finaleReductionSharedImageSet(Eigen::MatrixXd const& values, std::vector<Eigen::MatrixXi> const& pos,
                                              std::vector<Eigen::Vector4i>* positions) {
  Eigen::Index c = values.rows(), n = values.cols();
  Eigen::VectorXd result = Eigen::VectorXd::Zero(c);
  if constexpr (std::is_same_v<Op, ImgOps::add>) {
    for (Eigen::Index i = 0; i < n; ++i) result += values.col(i);
    return result;
  } else {
    if (!positions) {
      if (n == 0) return result;
      result = values.col(0);
      for (Eigen::Index i = 1; i < n; ++i)
        for (Eigen::Index k = 0; k < c; ++k)
          if (better<Op>(values(k, i), result[k])) result[k] = values(k, i);
      return result;
    }
    std::vector<Eigen::Vector4i> best(c, Eigen::Vector4i(-1, -1, -1, -1));
    result.setConstant(Op::neutral());
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index k = 0; k < c; ++k) {
        bool first = i == 0;
        if (first || better<Op>(values(k, i), result[k])) {
          result[k] = values(k, i);
          best[k] = pos[k].col(i);
        }
      }
    positions->insert(positions->end(), best.begin(), best.end());
    return result;
  }
}

template <typename Op, typename E>
class ReductionWrapperTpl : public ReductionWrapperBase {
public:
  static_assert(std::is_same_v<Op, ImgOps::add> || std::is_same_v<Op, ImgOps::min> || std::is_same_v<Op, ImgOps::max>,
                "reductions add, min or max");

  ReductionWrapperTpl(E const& operand, Op const& op = Op(), Selection selection = Selection())
      : m_operand(operand), m_op(op), m_selection(std::move(selection)) {}
  ReductionWrapperTpl(E const& operand, Selection selection)
      : ReductionWrapperTpl(operand, Op(), std::move(selection)) {}

  GlExprInterface const* operand() const override { return &m_operand; }
  GlExprInterface* operand() override { return &m_operand; }
  ImgOps::BinaryImgOpGl const* op() const override { return &m_op; }
  E const& expression() const { return m_operand; }

  Eigen::VectorXd eval(std::vector<Eigen::Vector4i>* positions) const override {
    if constexpr (E::kLevel == Level::Set || E::kLevel == Level::None) return evalImplSharedImageSet(positions);
    else if constexpr (E::kLevel == Level::Image) return evalImplSharedImage(positions);
    else return evalImplTypedImage(positions);
  }

  Eigen::VectorXd evalImplSharedImageSet(std::vector<Eigen::Vector4i>* positions) const {
    int n = m_operand.numImgs();
    int c = m_operand.imgDesc().channels();
    if (c <= 0) return {};
    Eigen::MatrixXd values = Eigen::MatrixXd::Constant(c, n, neutral());
    std::vector<Eigen::MatrixXi> pos(c, Eigen::MatrixXi::Constant(4, n, -1));
    std::string why;
    if (!checkSetOperands(m_operand, n, why)) {
      Log::error("ImageMath", "Reduction rejected: {}", why);
      if (positions) positions->insert(positions->end(), c, Eigen::Vector4i(-1, -1, -1, -1));
      return Eigen::VectorXd::Constant(c, std::numeric_limits<double>::quiet_NaN());
    }
    std::vector<std::unique_ptr<ReductionWrapperBase>> jobs;
    std::vector<int> indices;
    using X0 = decltype(m_operand.convertToSharedImgExpr(0ul));
    std::vector<std::unique_ptr<ReductionWrapperTpl<Op, X0>>> cpuJobs;
    std::vector<int> cpuIndices;
    for (int i = 0; i < n; ++i) {
      if (!m_selection.isSelected(i, Selection::EmptyIsAll)) continue;
      auto x = m_operand.convertToSharedImgExpr(static_cast<unsigned long>(i));
      using X = decltype(x);
      if (x.imgDesc().dimension() == 1 || x.deviceStrategy() == CpuOnly) {
        prepareMemory(x);
        jobs.push_back(std::make_unique<ReductionWrapperTpl<Op, X>>(x, m_op));
        indices.push_back(i);
        continue;
      }
      std::vector<Eigen::Vector4i> local;
      Eigen::VectorXd r;
      if (reduceGl(x, reductionName<Op>(), r, positions ? &local : nullptr)) {
        store(values, pos, i, r, local, positions != nullptr);
        continue;
      }
      // The GPU declined: its pixels are fetched here, on the thread that has the context, and the
      // reduction itself joins the other images' below.
      prepareMemory(x);
      cpuJobs.push_back(std::make_unique<ReductionWrapperTpl<Op, X>>(x, m_op));
      cpuIndices.push_back(i);
    }
    reduceOnCpu(cpuJobs, cpuIndices, values, pos, positions != nullptr);
    if (!jobs.empty()) reduceThreadPool(values, indices, jobs, positions ? &pos : nullptr);
    jobs.clear();
    return finaleReductionSharedImageSet<Op>(values, pos, positions);
  }

  /// Column i of the set's result from one image's reduction (and its extremes' positions).
  static void store(Eigen::MatrixXd& values, std::vector<Eigen::MatrixXi>& pos, int i, Eigen::VectorXd const& r,
                    std::vector<Eigen::Vector4i> const& local, bool withPositions) {
    if (r.size() != values.rows()) return;
    values.col(i) = r;
    if (withPositions)
      for (int k = 0; k < int(pos.size()) && k < int(local.size()); ++k) {
        pos[k].col(i) = local[k];
        if (local[k][0] >= 0) pos[k](3, i) = i;
      }
  }

  /// The images the CPU reduces: with at least as many images as threads one team shares them out and each
  /// image runs on its thread alone; with fewer, each image's own loop takes the team. A team per image of a
  /// long stack of small frames spends its time starting teams and spinning between them.
  template <typename Job>
  static void reduceOnCpu(std::vector<std::unique_ptr<Job>> const& cpuJobs, std::vector<int> const& cpuIndices,
                          Eigen::MatrixXd& values, std::vector<Eigen::MatrixXi>& pos, bool withPositions) {
    int const m = static_cast<int>(cpuJobs.size());
    if (m == 0) return;
    std::vector<Eigen::VectorXd> results(m);
    std::vector<std::vector<Eigen::Vector4i>> locals(m);
    auto one = [&](int k) {
      try {
        results[k] = cpuJobs[k]->evalImplSharedImageCpu(withPositions ? &locals[k] : nullptr);
      } catch (std::exception const& e) {
        Log::error("ImageMath", "A reduction failed: {}", e.what());
      } catch (...) {
        Log::error("ImageMath", "A reduction failed");
      }
    };
    if (m >= omp_get_max_threads() && !omp_in_parallel()) {
#pragma omp parallel for schedule(dynamic, 1)
      for (int k = 0; k < m; ++k) one(k);
    } else {
      for (int k = 0; k < m; ++k) one(k);
    }
    for (int k = 0; k < m; ++k) store(values, pos, cpuIndices[k], results[k], locals[k], withPositions);
  }

  Eigen::VectorXd evalImplSharedImage(std::vector<Eigen::Vector4i>* positions) const {
    static_assert(E::kLevel != Level::Set, "image-level reduction of a set-level tree");
    Eigen::VectorXd gl;
    if (reduceGl(m_operand, reductionName<Op>(), gl, positions)) return gl;
    return evalImplSharedImageCpu(positions);
  }

  /// The image's reduction on the CPU (its pixels in memory).
  Eigen::VectorXd evalImplSharedImageCpu(std::vector<Eigen::Vector4i>* positions) const {
    static_assert(E::kLevel != Level::Set, "image-level reduction of a set-level tree");
    std::string why;
    if (!checkImageOperands(m_operand, why)) {
      Log::error("ImageMath", "Reduction rejected: {}", why);
      return {};
    }
    PixelType type = m_operand.valuePixelType();
    auto voids = getVoidArrays(m_operand);
    if (!voids.empty()) type = voids.front()->exprInterface()->imgDesc().pixelType();
    Eigen::VectorXd result;
    pixelTypeSwitch(type, [&](auto tag) {
      using P = typename decltype(tag)::Type;
      auto m = m_operand.template convertToMemImgExpr<P>();
      result = ReductionWrapperTpl<Op, decltype(m)>(m, m_op).evalImplTypedImage(positions);
    });
    return result;
  }

  Eigen::VectorXd evalImplTypedImage(std::vector<Eigen::Vector4i>* positions) const {
    ImageDescriptor d = m_operand.imgDesc();
    int const w = d.width(), h = d.height(), c = d.channels();
    if (c <= 0) return {};
    std::int64_t const count = std::int64_t(w) * h * d.slices();
    Eigen::VectorXd result = Eigen::VectorXd::Constant(c, neutral());
    if (count <= 0 || w <= 0 || h <= 0) {
      if (positions && !std::is_same_v<Op, ImgOps::add>)
        positions->insert(positions->end(), c, Eigen::Vector4i(-1, -1, -1, -1));
      return result;
    }
    std::string why;
    if (!checkMemoryOperands(m_operand, std::size_t(count) * c, Eigen::Vector3i(w, h, d.slices()), why)) {
      Log::error("ImageMath", "Reduction rejected: {}", why);
      return Eigen::VectorXd::Constant(c, std::numeric_limits<double>::quiet_NaN());
    }
    auto value = [&](std::int64_t p, int ch) {
      int x = int(p % w), y = int((p / w) % h), z = int(p / (std::int64_t(w) * h));
      return static_cast<double>(m_operand.eval(std::uint64_t(p) * c + ch, Position(x, y, z, ch)));
    };
    if constexpr (std::is_same_v<Op, ImgOps::add>) {
      for (int ch = 0; ch < c; ++ch) {
        double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum) if (count >= kParallelPixels && !omp_in_parallel())
        for (std::int64_t p = 0; p < count; ++p) sum += value(p, ch);
        result[ch] = sum;
      }
    } else if (!positions) {
      for (int ch = 0; ch < c; ++ch) {
        double best = neutral();
#pragma omp parallel if (count >= kParallelPixels && !omp_in_parallel())
        {
          double local = neutral();
#pragma omp for schedule(static)
          for (std::int64_t p = 0; p < count; ++p) {
            double v = value(p, ch);
            if (better<Op>(v, local)) local = v;
          }
#pragma omp critical(tessarin_imagemath_reduce)
          if (better<Op>(local, best)) best = local;
        }
        result[ch] = best;
      }
    } else {
      std::vector<Eigen::Vector4i> where(c, Eigen::Vector4i(-1, -1, -1, -1));
      for (std::int64_t p = 0; p < count; ++p)
        for (int ch = 0; ch < c; ++ch) {
          double v = value(p, ch);
          if (better<Op>(v, result[ch])) {
            result[ch] = v;
            where[ch] = Eigen::Vector4i(int(p % w), int((p / w) % h), int(p / (std::int64_t(w) * h)), 0);
          }
        }
      positions->insert(positions->end(), where.begin(), where.end());
    }
    return result;
  }

private:
  /// Below this many pixels a reduction runs on the calling thread: a team start costs more.
  static constexpr std::int64_t kParallelPixels = 1 << 15;
  static constexpr double neutral() {
    if constexpr (std::is_same_v<Op, ImgOps::add>) return 0.0;
    else return Op::neutral();
  }
  E m_operand;
  Op m_op;
  Selection m_selection;
};

}  // namespace Tessarin::ImageMath::internal

namespace Tessarin::ImageMath {

template <typename Self>
template <typename Op>
Eigen::VectorXd ExprBaseTpl<Self>::reduce(std::vector<Eigen::Vector4i>* positions) const {
  return internal::ReductionWrapperTpl<Op, Self>(self(), Op(), Selection()).eval(positions);
}
template <typename Self>
Eigen::VectorXd ExprBaseTpl<Self>::sum() const {
  return reduce<ImgOps::add>(nullptr);
}
template <typename Self>
Eigen::VectorXd ExprBaseTpl<Self>::min(std::vector<Eigen::Vector4i>* positions) const {
  return reduce<ImgOps::min>(positions);
}
template <typename Self>
Eigen::VectorXd ExprBaseTpl<Self>::max(std::vector<Eigen::Vector4i>* positions) const {
  return reduce<ImgOps::max>(positions);
}
template <typename Self>
Eigen::VectorXd ExprBaseTpl<Self>::mean() const {
  Eigen::VectorXd s = sum();
  ImageDescriptor d = self().imgDesc();
  double count = double(std::max(self().numImgs(), 1)) * double(d.slices()) * double(d.height()) * double(d.width());
  if (!(count > 0)) return Eigen::VectorXd::Zero(s.size());
  return s * (1.0 / count);
}
template <typename Self>
Eigen::VectorXd ExprBaseTpl<Self>::l1Norm() const {
  return internal::UnaryOpTpl<ImgOps::abs, Self>(self()).sum();
}
template <typename Self>
Eigen::VectorXd ExprBaseTpl<Self>::squaredl2Norm() const {
  return internal::UnaryOpTpl<ImgOps::pow2, Self>(self()).sum();
}

}  // namespace Tessarin::ImageMath
