// GPU reduction of image expressions: the tree is rendered, by the same per-slice passes as an assignment,
// into a temporary float texture of the tree's size, downloaded once and folded in double with the loops
// of the CPU path. So the neutral values, the NaN rule (never an extreme, always poisons a sum) and the
// tie rule (the first pixel in x, y, slice order, the lower channel's scan first) are the CPU's; only the
// per-pixel values carry single precision.
//
// It declines, writing nothing, where the CPU would not read the same numbers or the routing keeps the
// work on the CPU: off the GL thread, a CPU-only operand, strategy Either with an image leaf that has no
// GPU copy yet (or no image leaf at all), a tree the layout check rejects (as for assignment), run-time-typed
// leaves of different pixel types (the CPU has no memory-level form for them), more than 4 channels, an
// empty grid, or any failed GL step.
#include "GL/ImageMathGlInternal.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/StateGuard.h"
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExpr.h"
#include "Lib/SharedImage.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace Tessarin::GL::ImageMathGl {

namespace {

using namespace Tessarin::ImageMath;
using namespace Tessarin::ImageMath::internal;

enum class Operation { Add, Min, Max };

bool parseOperation(char const* text, Operation& op) {
  if (!text) return false;
  if (std::strcmp(text, "add") == 0) op = Operation::Add;
  else if (std::strcmp(text, "min") == 0) op = Operation::Min;
  else if (std::strcmp(text, "max") == 0) op = Operation::Max;
  else return false;
  return true;
}

void collectImageLeaves(GlExprInterface const& node, std::vector<GlExprInterface const*>& out) {
  if (node.imageSource()) out.push_back(&node);
  for (GlExprInterface const* child : node.children())
    if (child) collectImageLeaves(*child, out);
}

/// The routing rule of assignment with the tree's image leaves in place of the target: Gpu goes to the
/// GPU, Either only when the data already lives there. The tree is at the image level, so an image leaf's
/// source is its SharedImage.
bool routesToGpu(DeviceStrategy strategy, std::vector<GlExprInterface const*> const& leaves) {
  if (strategy == CpuOnly) return false;
  if (strategy == Gpu) return true;
  if (leaves.empty()) return false;
  for (GlExprInterface const* leaf : leaves)
    if (!static_cast<SharedImage const*>(leaf->imageSource())->hasGl()) return false;
  return true;
}

/// The CPU converts every run-time-typed leaf to the pixel type of the first one; a leaf of another type
/// then has no CPU data, and the CPU yields no number. The GPU must not yield one either.
bool runtimeTypesAgree(std::vector<GlExprInterface const*> const& leaves) {
  bool seen = false;
  PixelType first = PixelType::Float;
  for (GlExprInterface const* leaf : leaves) {
    if (!leaf->isRuntimeTypedLeaf()) continue;
    ExprInterface const* e = leaf->exprInterface();
    if (!e) return false;
    PixelType t = e->imgDesc().pixelType();
    if (!seen) {
      first = t;
      seen = true;
    } else if (t != first) {
      return false;
    }
  }
  return true;
}

/// Below this many pixels the fold stays on the calling thread: a team start costs more.
constexpr std::int64_t kParallelPixels = 1 << 15;

inline bool better(Operation op, double candidate, double best) {
  return op == Operation::Min ? candidate < best : candidate > best;
}

/// Folds the downloaded values (texel layout ((z * h + y) * w + x) * stride + ch) as the CPU's memory level
/// does: per channel an OpenMP sum or extreme, or, with positions, one serial scan.
void fold(Operation op, std::vector<float> const& texels, int stride, int channels, Eigen::Vector3i const& size,
          Eigen::VectorXd& values, std::vector<Eigen::Vector4i>* where) {
  std::int64_t const w = size[0], h = size[1];
  std::int64_t const count = w * h * size[2];
  float const* data = texels.data();
  double const neutral = op == Operation::Add   ? 0.0
                         : op == Operation::Min ? std::numeric_limits<double>::max()
                                                : -std::numeric_limits<double>::max();
  values = Eigen::VectorXd::Constant(channels, neutral);
  if (op == Operation::Add) {
    for (int ch = 0; ch < channels; ++ch) {
      double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum) if (count >= kParallelPixels)
      for (std::int64_t p = 0; p < count; ++p) sum += static_cast<double>(data[p * stride + ch]);
      values[ch] = sum;
    }
  } else if (!where) {
    for (int ch = 0; ch < channels; ++ch) {
      double best = neutral;
#pragma omp parallel if (count >= kParallelPixels)
      {
        double local = neutral;
#pragma omp for schedule(static)
        for (std::int64_t p = 0; p < count; ++p) {
          double v = data[p * stride + ch];
          if (better(op, v, local)) local = v;
        }
#pragma omp critical(tessarin_imagemath_reduce_gl)
        if (better(op, local, best)) best = local;
      }
      values[ch] = best;
    }
  } else {
    where->assign(channels, Eigen::Vector4i(-1, -1, -1, -1));
    for (std::int64_t p = 0; p < count; ++p)
      for (int ch = 0; ch < channels; ++ch) {
        double v = data[p * stride + ch];
        if (better(op, v, values[ch])) {
          values[ch] = v;
          (*where)[ch] = Eigen::Vector4i(int(p % w), int((p / w) % h), int(p / (w * h)), 0);
        }
      }
  }
}

}  // namespace

bool detail::reduce(GlExprInterface const& expr, char const* operation, Eigen::VectorXd& result,
                    std::vector<Eigen::Vector4i>* positions) {
  Context* context = Context::current();
  if (!context) return false;
  Operation op;
  if (!parseOperation(operation, op)) return false;
  ExprInterface const* e = expr.exprInterface();
  if (!e) return false;
  std::vector<GlExprInterface const*> leaves;
  collectImageLeaves(expr, leaves);
  if (!routesToGpu(e->deviceStrategy(), leaves) || !runtimeTypesAgree(leaves)) return false;

  ImageDescriptor const d = e->imgDesc();
  int const channels = d.channels();
  Eigen::Vector3i const size = d.size();
  if (channels < 1 || channels > 4 || size.minCoeff() < 1) return false;
  if (!detail::treeFits(expr, size, channels)) return false;

  GlExpr glsl(expr);
  if (glsl.expression().empty() || glslType(glsl.channels()).empty()) return false;
  ImageProgram* program = detail::programFor(context, detail::fragmentText(glsl, channels, PixelType::Float));
  if (!program) return false;

  // Three float channels are not renderable everywhere; the fourth is left out of the fold.
  int const stride = channels == 3 ? 4 : channels;
  std::vector<float> texels;
  {
    StateGuard guard(StateGuard::Program | StateGuard::Textures | StateGuard::Capabilities);
    GlImage values(PixelType::Float, size[0], size[1], size[2], stride);
    if (!values.valid() || !detail::renderSlices(*program, glsl, values.texture(), size, 0.f, 1.f, nullptr)) {
      Log::debug("ImageMath", "GPU reduction declined; the CPU reduces the expression");
      return false;
    }
    texels.resize(std::size_t(size[0]) * size[1] * size[2] * stride);
    if (!values.texture().download(texels.data())) return false;
  }

  Eigen::VectorXd folded;
  std::vector<Eigen::Vector4i> where;
  bool const withPositions = positions && op != Operation::Add;
  fold(op, texels, stride, channels, size, folded, withPositions ? &where : nullptr);
  result = std::move(folded);
  if (withPositions) positions->insert(positions->end(), where.begin(), where.end());
  return true;
}

}  // namespace Tessarin::GL::ImageMathGl
