#include "reconstruction/solvers/CG.h"

#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/ProblemTraits.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/solvers/OSSolverSupport.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"
#include "GL/Buffer.h"
#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/InstanceManager.h"
#include "GL/Program.h"
#include "GL/Texture.h"
#include "Lib/MemImage.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cmath>
#include <optional>
#include <vector>

namespace Tessarin::CT {

namespace {

constexpr char kCategory[] = "CT.Solver.CG";

using Leaf = ImageMath::Array<SharedImageSet>;
using ConstLeaf = ImageMath::Array<SharedImageSet const>;

std::unique_ptr<SharedImageSet> workSet(SharedImageSet const& model) {
  int const channels = model.empty() ? 1 : model.get(-1)->descriptor().channels();
  auto set = detail::cloneContainer(model, PixelType::Float, channels);
  if (set) detail::makeResident(*set);
  return set;
}

double firstChannel(Eigen::VectorXd const& v) { return v.size() > 0 ? v[0] : 0.0; }

// Whether every voxel of the float set x is 0. Current CPU copies are scanned up to their first non-zero voxel
// (the usual start, just written by the initialisation, costs a read of memory and no reduction on the GPU, whose
// read-back waits for the renderer); sets held otherwise are reduced.
bool allZero(SharedImageSet const& x) {
  bool scanned = true;
  for (int i = 0; i < x.size() && scanned; ++i) {
    SharedImage const* image = x.get(i);
    MemImage const* mem = image ? image->memForUpload() : nullptr;
    scanned = mem && image->descriptor().pixelType() == PixelType::Float && image->descriptor().shift() == 0.0;
  }
  if (!scanned) return !(firstChannel(ConstLeaf(x).squaredl2Norm()) > 0.0);
  for (int i = 0; i < x.size(); ++i) {
    MemImage const* mem = x.get(i)->memForUpload();
    auto const* v = static_cast<float const*>(mem->data());
    std::ptrdiff_t const n = static_cast<std::ptrdiff_t>(mem->elementCount());
    constexpr std::ptrdiff_t kChunk = 1 << 16;
    std::atomic<bool> found{false};
#pragma omp parallel for schedule(dynamic)
    for (std::ptrdiff_t c = 0; c < (n + kChunk - 1) / kChunk; ++c) {
      if (found.load(std::memory_order_relaxed)) continue;
      std::ptrdiff_t const end = std::min(n, (c + 1) * kChunk);
      bool any = false;
      // NaN counts as non-zero: it is no start to skip a projection for.
      for (std::ptrdiff_t k = c * kChunk; k < end; ++k) any |= !(v[k] == 0.f);
      if (any) found.store(true, std::memory_order_relaxed);
    }
    if (found) return false;
  }
  return true;
}

Status failed(Status s, char const* what) {
  if (s != Cancelled) Log::error(kCategory, "Failed to apply {} operator (status {})", what, static_cast<int>(s));
  return s;
}

Status notWritten(char const* what) {
  Log::error(kCategory, "The {} could not be written", what);
  return ProcessingError;
}

// The passes of CGStep.comp, one program each per context.
enum Pass { DotFirst, Dot, Update, DirectionFirst, Direction, PassCount };
constexpr char const* kPassDefines[PassCount] = {"#define CG_DOT\n#define CG_FIRST\n", "#define CG_DOT\n",
                                                 "#define CG_UPDATE\n", "#define CG_DIRECTION\n#define CG_FIRST\n",
                                                 "#define CG_DIRECTION\n"};
constexpr int kSlab = 8;  // slices per invocation, as in the program

struct StepPrograms : GL::InstanceManager<StepPrograms> {
  std::array<std::unique_ptr<GL::Program>, PassCount> programs;
  bool failed = false;
};

// The plain float texture of a volume whose GPU copy is current, else null.
GL::Texture const* floatVolumeTexture(SharedImage const* image) {
  if (!image || !image->isGlCurrent()) return nullptr;
  ImageDescriptor const& d = image->descriptor();
  GlImage const* gl = const_cast<SharedImage*>(image)->gl();
  if (d.pixelType() != PixelType::Float || d.channels() != 1 || d.shift() != 0.0 || d.scale() != 1.0 || !gl ||
      !gl->valid() || gl->isInteger())
    return nullptr;
  GL::Texture const& t = gl->texture();
  return t.internalFormat() == GL_R32F && t.target() == GL::TextureTarget::Texture3D ? &t : nullptr;
}

// The iteration's sums and updates as compute passes over x, r, p and q where all are plain float volumes
// of one size on the GPU; elsewhere the expression engine does them.
class ComputeSteps {
public:
  ComputeSteps(SharedImageSet& x, SharedImageSet& r, SharedImageSet& p, SharedImageSet& q) : m_sets{&x, &r, &p, &q} {}

  /// Whether the passes can run on the volumes as they are now.
  bool ready() {
    SharedImageSet const& x = *m_sets[0];
    if (!GL::Context::current() || x.selection().indices(x.size(), Selection::EmptyIsAll).size() != std::size_t(x.size()))
      return false;
    for (SharedImageSet const* s : m_sets)
      if (s->size() != x.size()) return false;
    for (int k = 0; k < x.size(); ++k) {
      GL::Texture const* first = nullptr;
      for (SharedImageSet const* s : m_sets) {
        GL::Texture const* t = floatVolumeTexture(s->get(k));
        if (!t || (first && (t->width() != first->width() || t->height() != first->height() ||
                             t->depth() != first->depth())))
          return false;
        if (!first) first = t;
      }
    }
    return program(Dot) != nullptr;
  }

  /// <d, q> and, on the first step, <d, d>; d is r on the first step, else p.
  std::optional<std::array<double, 2>> dot(bool first) {
    return run(first ? DotFirst : Dot, 0.0, 0.0, first);
  }
  /// x += alpha d, r -= alpha q; the new <r, r>.
  std::optional<double> update(bool first, double alpha) {
    auto const sums = run(Update, alpha, 0.0, first);
    return sums ? std::optional<double>((*sums)[0]) : std::nullopt;
  }
  /// p = r + beta p, or on the first step (1 + beta) r + alpha beta q.
  bool direction(bool first, double alpha, double beta) {
    return run(first ? DirectionFirst : Direction, alpha, beta, first).has_value();
  }

private:
  GL::Program* program(Pass pass) {
    auto* slot = StepPrograms::get();
    if (!slot || slot->failed) return nullptr;
    if (!slot->programs[pass]) {
      try {
        slot->programs[pass] = GL::Program::createCompute("TessarinCT/CGStep.comp", kPassDefines[pass]);
      } catch (std::exception const& e) {
        Log::warn(kCategory, "The CG step program does not build ({}); the expression engine does the steps",
                  e.what());
        slot->failed = true;
        return nullptr;
      }
    }
    return slot->programs[pass].get();
  }

  std::optional<std::array<double, 2>> run(Pass pass, double alpha, double beta, bool first) {
    GL::Program* program = this->program(pass);
    if (!program || !program->enable()) return std::nullopt;
    bool const sums = pass == DotFirst || pass == Dot || pass == Update;
    SharedImageSet& x = *m_sets[0];
    auto groups = [&](GL::Texture const& t) {
      return Eigen::Vector3i((t.width() + 7) / 8, (t.height() + 7) / 8, (t.depth() + kSlab - 1) / kSlab);
    };
    std::vector<int> offsets;
    int total = 0;
    for (int k = 0; k < x.size(); ++k) {
      offsets.push_back(2 * total);
      total += groups(*floatVolumeTexture(x.get(k))).prod();
    }
    if (sums) {
      if (m_partials.size() < std::size_t(total) * 2 * sizeof(float)) m_partials.allocate(std::size_t(total) * 2 * sizeof(float));
      m_partials.bindBase(GL_SHADER_STORAGE_BUFFER, 0);
    }
    program->setArgument("_alpha", float(alpha));
    program->setArgument("_beta", float(beta));
    auto tex = [&](int set, int k) -> GL::Texture const& { return *floatVolumeTexture(m_sets[set]->get(k)); };
    int const dirSet = first ? 1 : 2;
    bool ok = true;
    for (int k = 0; k < x.size() && ok; ++k) {
      GL::Texture const& t = tex(0, k);
      if (pass == DotFirst || pass == Dot) {
        ok = program->setImageArgument("_d", tex(dirSet, k), GL_READ_ONLY) &&
             program->setImageArgument("_q", tex(3, k), GL_READ_ONLY);
      } else if (pass == Update) {
        ok = program->setImageArgument("_x", tex(0, k), GL_READ_WRITE) &&
             program->setImageArgument("_r", tex(1, k), GL_READ_WRITE) &&
             program->setImageArgument("_d", tex(dirSet, k), GL_READ_ONLY) &&
             program->setImageArgument("_q", tex(3, k), GL_READ_ONLY);
      } else {
        ok = program->setImageArgument("_p", tex(2, k), GL_READ_WRITE) &&
             program->setImageArgument("_r", tex(1, k), GL_READ_ONLY) &&
             (pass == Direction || program->setImageArgument("_q", tex(3, k), GL_READ_ONLY));
      }
      program->setArgument("_size", Eigen::Vector3i(t.width(), t.height(), t.depth()));
      program->setArgument("_offset", offsets[k]);
      Eigen::Vector3i const g = groups(t);
      ok = ok && program->dispatch(g.x(), g.y(), g.z());
      program->unbindImages(true);
    }
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    program->disable();
    if (sums) GL::Buffer::unbind(GL_SHADER_STORAGE_BUFFER);
    // What a pass wrote is newer on the GPU, also when a later volume failed.
    for (int k = 0; k < x.size(); ++k) {
      if (pass == Update) {
        x.get(k)->setDirtyGl();
        m_sets[1]->get(k)->setDirtyGl();
      } else if (pass == DirectionFirst || pass == Direction) {
        m_sets[2]->get(k)->setDirtyGl();
      }
    }
    if (!ok) return std::nullopt;
    std::array<double, 2> result{0.0, 0.0};
    if (sums) {
      std::vector<float> partial(std::size_t(total) * 2);
      if (!m_partials.download(partial.data(), partial.size() * sizeof(float))) return std::nullopt;
      for (std::size_t i = 0; i < partial.size(); i += 2) {
        result[0] += partial[i];
        result[1] += partial[i + 1];
      }
    }
    return result;
  }

  std::array<SharedImageSet*, 4> m_sets;
  GL::Buffer m_partials;
};

}  // namespace

bool CG::isCompatible(OptimizationProblem const& problem) {
  return detail::hasLinearGradient(problem) && detail::noRegTermEnabled(problem);
}

Status CG::solveImpl(Progress* progress) {
  LinearResidual const* residual = detail::operatorResidual(m_problem);
  if (m_developmentProblem || !isCompatible(m_problem) || !residual) {
    Log::error(kCategory, "Problem not suitable for CG.");
    return WrongInput;
  }
  LinearOperator const& A = *residual->A();
  detail::WatchCancellation const watch(residual->A(), progress);
  SharedImageSet const& b = *residual->b();
  SharedImageSet& x = m_problem.currentSolution();
  if (x.empty() || b.empty()) {
    Log::error(kCategory, "No volume or no projections to reconstruct");
    return WrongInput;
  }
  // The updates read every operand at the target's pixel type: a non-float x would truncate the float steps.
  for (int i = 0; i < x.size(); ++i)
    if (x.get(i)->descriptor().pixelType() != PixelType::Float) {
      Log::error(kCategory, "CG needs a float volume; image {} is {}", i, x.get(i)->descriptor().toString());
      return WrongInput;
    }
  // Each set costs a pass over its memory (a projection-sized one most): a cancel is read between them.
  auto stopped = [&] { return progress && progress->isCancelled(); };
  detail::makeResident(x);
  if (stopped()) return Cancelled;
  detail::makeResident(b);
  if (stopped()) return Cancelled;
  std::unique_ptr<SharedImageSet> r, p, q, Ax;
  using Made = std::pair<std::unique_ptr<SharedImageSet>*, SharedImageSet const*>;
  for (auto [set, model] : {Made{&r, &x}, Made{&p, &x}, Made{&q, &x}, Made{&Ax, &b}}) {
    *set = workSet(*model);
    if (!*set) return ProcessingError;
    if (stopped()) return Cancelled;
  }
  Leaf R(*r), P(*p), Q(*q), X(x);

  // r = A^T (b - A x): one adjoint projection, and no forward one from the usual zero start. A task of its own
  // before the first step, the projector stepping it.
  Progress::Task setup(progress, 1, "CG: first residual...");
  std::optional<detail::LendProgress> lent(std::in_place, A, progress);
  if (!allZero(x)) {
    if (Status s = A.apply(x, *Ax, nullptr); s != Success) return failed(s, "forwards");
    Leaf residualImage(*Ax);
    if (!residualImage.assign(ConstLeaf(b) - ConstLeaf(*Ax))) return notWritten("first residual");
    if (Status s = A.applyAdjoint(*Ax, *r, nullptr); s != Success) return failed(s, "backwards");
  } else if (Status s = A.applyAdjoint(b, *r, nullptr); s != Success) {
    return failed(s, "backwards");
  }
  lent.reset();
  setup.end();
  double rho = 0.0;
  bool converged = false;
  // The first search direction is r itself: the first step reads r in its place, takes <r, r> in the pass that
  // sums <r, q>, and writes p from the r and q it leaves (r_0 = r_1 + alpha q). So the set-up neither copies
  // nor reduces a volume.
  bool first = true;
  int const channels = x.get(-1)->descriptor().channels();
  ComputeSteps compute(x, *r, *p, *q);
  bool announced = false;

  auto step = [&](int) -> Status {
    if (converged) return Success;
    SharedImageSet& dir = first ? *r : *p;
    Leaf D(dir);
    // A p goes into the set-up's A x, which nothing reads any more: no projection-sized set per iteration.
    SharedImageSet& Ap = *Ax;
    if (Status s = A.apply(dir, Ap, nullptr); s != Success) return failed(s, "forwards");
    if (Status s = A.applyAdjoint(Ap, *q, nullptr); s != Success) return failed(s, "backwards");
    double pq = 0.0;
    bool const gpu = compute.ready();
    if (gpu && !announced) {
      Log::debug(kCategory, "The iteration's sums and updates run as compute passes");
      announced = true;
    }
    if (gpu) {
      auto const sums = compute.dot(first);
      if (!sums) return notWritten("search direction's sums");
      pq = (*sums)[0];
      if (first) rho = (*sums)[1];
    } else if (first) {
      Eigen::VectorXd const sums = ImageMath::combineChannels(D * Q, R * R).sum();
      pq = sums.size() > channels ? sums[0] : 0.0;
      rho = sums.size() > channels ? sums[channels] : 0.0;
    } else {
      pq = firstChannel((D * Q).sum());
    }
    // rho = 0 or <p, q> = 0: r has vanished or A p = 0; any further step would divide 0 by 0.
    if (!(rho > 0.0) || !(std::abs(pq) > 0.0) || !std::isfinite(pq)) {
      converged = true;
      return Success;
    }
    double const alpha = rho / pq;
    if (gpu) {
      auto const rhoNew = compute.update(first, alpha);
      if (!rhoNew) return notWritten("volume update");
      double const beta = *rhoNew / rho;
      rho = *rhoNew;
      if (!compute.direction(first, alpha, beta)) return notWritten("search direction");
      first = false;
      return Success;
    }
    if (!X.assign(Leaf(X) + ImageMath::Scalar<double>(alpha) * D)) return notWritten("volume update");
    if (!R.assign(Leaf(R) - ImageMath::Scalar<double>(alpha) * Q)) return notWritten("residual update");
    double const rhoNew = firstChannel(R.squaredl2Norm());
    double const beta = rhoNew / rho;
    rho = rhoNew;
    if (first) {
      // p = r_1 + beta r_0 = (1 + beta) r_1 + alpha beta q.
      if (!P.assign(ImageMath::Scalar<double>(1.0 + beta) * R + ImageMath::Scalar<double>(alpha * beta) * Q))
        return notWritten("search direction");
      first = false;
    } else if (!P.assign(R + ImageMath::Scalar<double>(beta) * P)) {
      return notWritten("search direction");
    }
    return Success;
  };
  return runIterations(std::function<Status(int)>(step), progress);
}

}  // namespace Tessarin::CT
