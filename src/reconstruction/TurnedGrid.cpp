#include "reconstruction/TurnedGrid.h"

#include "reconstruction/Functional.h"
#include "reconstruction/IterativeSolver.h"
#include "reconstruction/LinearResidual.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/projector/GlCBCTProjector.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/InstanceManager.h"
#include "GL/Program.h"
#include "GL/Texture.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>

namespace Tessarin::CT::detail {

namespace {

constexpr char const* kSolverCategory = "CT.Solver";

// The copy's compute program, one per context.
struct TurnProgram : GL::InstanceManager<TurnProgram> {
  std::unique_ptr<GL::Program> program;
  bool failed = false;
};

}  // namespace

int uprightRotationAxis(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames) {
  if (x.size() != 1 || !x.get(0) || frames.empty()) return -1;
  double const along = 1e-7;
  bool keeps[3] = {true, true, true};
  Eigen::Matrix4d const toWorld = x.get(0)->textureToWorldMatrix();
  for (int f : frames) {
    auto const P = GlCBCTProjector::projectionMatrix(b, f, toWorld);
    if (!P) return -1;
    for (int a = 0; a < 3; ++a)
      for (int r : {0, 3})
        if (std::abs((*P)(r, a)) > along * P->row(r).cwiseAbs().sum()) keeps[a] = false;
  }
  return keeps[2] ? 2 : keeps[1] ? 1 : keeps[0] ? 0 : -1;
}

namespace {

/// The most pixel columns any voxel column along `a` sweeps on a frame `w` x `h` under P (texture coordinates to
/// the frame's, 0..1), as the projector counts a drifting column: the column's line over the rows it covers on
/// the detector (a row of rounding either way), plus its voxels' width across that line and two columns of
/// rounding, at most the detector's width. Columns run parallel on the detector, the longest (nearest the
/// source) at one of the grid's four edges along a.
double columnSweep(Eigen::Matrix4d const& P, Eigen::Vector3i const& n, int a, double w, double h) {
  int const b = (a + 1) % 3, c = (a + 2) % 3;
  auto pixel = [&](Eigen::Vector4d const& t) {
    Eigen::Vector4d const q = P * t;
    return Eigen::Vector2d(q.x() / q.w() * w, q.y() / q.w() * h);
  };
  Eigen::Vector4d const eb = Eigen::Vector4d::Unit(b) * (0.5 / n[b]);
  Eigen::Vector4d const ec = Eigen::Vector4d::Unit(c) * (0.5 / n[c]);
  double most = 0;
  for (int edge = 0; edge < 4; ++edge) {
    // The edge's outermost voxel column: its centre line from the grid's first face along a to its last.
    Eigen::Vector4d t0(0, 0, 0, 1);
    t0[b] = (edge & 1) ? 1 - 0.5 / n[b] : 0.5 / n[b];
    t0[c] = (edge & 2) ? 1 - 0.5 / n[c] : 0.5 / n[c];
    Eigen::Vector4d t1 = t0;
    t1[a] = 1;
    Eigen::Vector2d const p0 = pixel(t0), p1 = pixel(t1);
    double const dv = p1.y() - p0.y();
    if (std::abs(dv) < 1e-9) continue;
    double const slope = (p1.x() - p0.x()) / dv;
    double const rows = std::clamp(std::max(p0.y(), p1.y()) + 1, 0.0, h) - std::clamp(std::min(p0.y(), p1.y()) - 1, 0.0, h);
    // The voxels' width across the line, at either end (the nearer one is the wider).
    double width = 0;
    for (Eigen::Vector4d const& t : {t0, t1}) {
      double lo = 1e300, hi = -1e300;
      for (int k = 0; k < 4; ++k) {
        Eigen::Vector2d const q = pixel(t + ((k & 1) ? eb : -eb) + ((k & 2) ? ec : -ec));
        lo = std::min(lo, q.x() - slope * q.y());
        hi = std::max(hi, q.x() - slope * q.y());
      }
      width = std::max(width, hi - lo);
    }
    most = std::max(most, std::abs(slope) * rows + width + 2);
  }
  return std::min(most, w);
}

}  // namespace

int columnAxis(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames) {
  if (x.size() != 1 || !x.get(0) || frames.empty()) return -1;
  double const slope = std::tan(10.0 * M_PI / 180.0), mostDepth = 0.05;
  Eigen::Matrix4d const toWorld = x.get(0)->textureToWorldMatrix();
  ImageDescriptor const& grid = x.get(0)->descriptor();
  Eigen::Vector3i const n(grid.width(), grid.height(), grid.slices());
  int found = -1;
  for (int f : frames) {
    if (f < 0 || f >= b.size() || !b.get(f)) return -1;
    auto const P = GlCBCTProjector::projectionMatrix(b, f, toWorld);
    if (!P) return -1;
    double const w = b.get(f)->descriptor().width(), h = b.get(f)->descriptor().height();
    Eigen::Vector4d const c = *P * Eigen::Vector4d(0.5, 0.5, 0.5, 1.0);
    if (!(c.w() > 0)) return -1;
    int axis = -1;
    double most = 0;
    for (int a = 0; a < 3; ++a) {
      // The whole grid along a, projected at its centre, in pixels; its change of depth relative to the centre's.
      Eigen::Vector4d const d = P->col(a);
      double const du = (d.x() * c.w() - c.x() * d.w()) / (c.w() * c.w()) * w;
      double const dv = (d.y() * c.w() - c.y() * d.w()) / (c.w() * c.w()) * h;
      double const depth = std::abs(d.w()) / c.w();
      if (std::abs(dv) >= 1.0 && std::abs(du) <= slope * std::abs(dv) && depth <= mostDepth && std::abs(dv) > most &&
          columnSweep(*P, n, a, w, h) <= GlCBCTProjector::kMostDriftSpan) {
        most = std::abs(dv);
        axis = a;
      }
    }
    if (axis < 0 || (found >= 0 && axis != found)) return -1;
    found = axis;
  }
  return found;
}

bool turnable(SharedImageSet const& x) {
  if (x.size() != 1 || !x.get(0) || x.get(0)->mask() || x.get(0)->deformation()) return false;
  ImageDescriptor const& d = x.get(0)->descriptor();
  return d.pixelType() == PixelType::Float && d.channels() == 1 && d.shift() == 0.0 && d.scale() == 1.0;
}

std::unique_ptr<SharedImageSet> turnedGrid(SharedImageSet const& x, int axis) {
  ImageDescriptor d = x.get(0)->descriptor();
  Eigen::Vector3i const n(d.width(), d.height(), d.slices());
  Eigen::Vector3d const sp = d.spacing();
  Eigen::Matrix4d R = Eigen::Matrix4d::Identity();  // turned image coordinates to x's
  if (axis == 1) {
    R.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, -1, 0, 1, 0;
    d.setDimensions(Eigen::Vector3i(n.x(), n.z(), n.y()));
    d.setSpacing(Eigen::Vector3d(sp.x(), sp.z(), sp.y()), d.isMetric());
  } else {
    R.topLeftCorner<3, 3>() << 0, 0, 1, 0, 1, 0, -1, 0, 0;
    d.setDimensions(Eigen::Vector3i(n.z(), n.y(), n.x()));
    d.setSpacing(Eigen::Vector3d(sp.z(), sp.y(), sp.x()), d.isMetric());
  }
  auto gl = std::make_shared<GlImage>(d);
  if (!gl->valid()) return nullptr;
  gl->texture().clear();
  auto image = std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(gl));
  image->setMatrixToWorld(x.get(0)->matrixToWorld() * R);
  auto set = std::make_unique<SharedImageSet>();
  set->add(image);
  return set;
}

bool turnedVoxels(SharedImage const& from, SharedImage const& to, Eigen::Vector3i& origin, Eigen::Matrix3i& Q,
                  char const* category) {
  Eigen::Matrix4d const M = from.textureToWorldMatrix().inverse() * to.textureToWorldMatrix();
  ImageDescriptor const& df = from.descriptor();
  ImageDescriptor const& dt = to.descriptor();
  Eigen::Vector3d const nf(df.width(), df.height(), df.slices()), nt(dt.width(), dt.height(), dt.slices());
  auto index = [&](Eigen::Vector3d const& q) {
    Eigen::Vector4d const t = M * Eigen::Vector4d((q.x() + 0.5) / nt.x(), (q.y() + 0.5) / nt.y(), (q.z() + 0.5) / nt.z(), 1);
    return Eigen::Vector3d(t.x() * nf.x() - 0.5, t.y() * nf.y() - 0.5, t.z() * nf.z() - 0.5);
  };
  Eigen::Vector3d const o = index(Eigen::Vector3d::Zero());
  for (int a = 0; a < 3; ++a) {
    Eigen::Vector3d const step = index(Eigen::Vector3d::Unit(a)) - o;
    Q.col(a) = step.array().round().cast<int>().matrix();
    if ((step - Q.col(a).cast<double>()).cwiseAbs().maxCoeff() > 1e-3 || Q.col(a).cwiseAbs().sum() != 1) {
      Log::error(category, "The turned grid does not hold the grid's voxels");
      return false;
    }
  }
  origin = o.array().round().cast<int>().matrix();
  return true;
}

bool copyTurned(SharedImage const& from, SharedImage& to, char const* category) {
  Eigen::Vector3i origin;
  Eigen::Matrix3i Q;
  if (!turnedVoxels(from, to, origin, Q, category)) return false;
  GL::Texture const* source = from.isGlCurrent() && from.gl() ? &from.gl()->texture() : nullptr;
  GL::Texture const* target = to.gl() ? &to.gl()->texture() : nullptr;
  auto* slot = TurnProgram::get();
  if (!source || !target || !slot || slot->failed) {
    Log::error(category, "The turned grid cannot be copied on the GPU");
    return false;
  }
  if (!slot->program) {
    try {
      slot->program = GL::Program::createCompute("TessarinCT/TurnGrid.comp", "");
    } catch (std::exception const& e) {
      Log::error(category, "The turned grid's copy does not build ({})", e.what());
      slot->failed = true;
      return false;
    }
  }
  GL::Program& program = *slot->program;
  bool ok = program.enable();
  if (ok) {
    program.setArgument("_origin", origin);
    program.setArgument("_stepX", Eigen::Vector3i(Q.col(0)));
    program.setArgument("_stepY", Eigen::Vector3i(Q.col(1)));
    program.setArgument("_stepZ", Eigen::Vector3i(Q.col(2)));
    ok = program.setImageArgument("_from", *source, GL_READ_ONLY) && program.setImageArgument("_to", *target, GL_WRITE_ONLY) &&
         program.dispatch((target->width() + 7) / 8, (target->height() + 7) / 8, target->depth());
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    program.unbindImages(true);
    program.disable();
  }
  if (!ok) {
    Log::error(category, "The turned grid could not be copied");
    return false;
  }
  to.setDirtyGl();
  return true;
}

Status readTurnedBack(SharedImage const& turned, SharedImage& into, char const* category) {
  // Voxel t of the turned grid is voxel origin + Q t of x.
  Eigen::Vector3i origin;
  Eigen::Matrix3i Q;
  if (!turnedVoxels(into, turned, origin, Q, category)) return ProcessingError;
  GL::Texture const* source = turned.isGlCurrent() && turned.gl() ? &turned.gl()->texture() : nullptr;
  if (!source || source->internalFormat() != GL_R32F) {
    Log::error(category, "The turned grid cannot be read back");
    return ProcessingError;
  }
  // Read back slab by slab straight into x's layout in memory: a GPU volume in x's layout beside the turned
  // one would hold the volume twice on the GPU. x's old copies go first.
  ImageDescriptor const d = into.descriptor();
  into.assign(nullptr);
  std::shared_ptr<MemImage> mem = MemImage::create(d);
  if (!mem || !mem->data()) {
    Log::error(category, "Cannot allocate the reconstructed volume");
    return ProcessingError;
  }
  float* dst = static_cast<float*>(mem->data());
  std::ptrdiff_t const nx = d.width(), nxy = std::ptrdiff_t(d.width()) * d.height();
  int const tw = source->width(), th = source->height(), td = source->depth();
  int const slab = std::clamp(int((8 << 20) / (std::size_t(tw) * th * sizeof(float))), 1, td);
  std::vector<float> buffer(std::size_t(tw) * th * slab);
  glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
  GL::PixelStoreGuard const pack;
  Eigen::Vector3i const qx = Q.col(0), qy = Q.col(1), qz = Q.col(2);
  for (int z0 = 0; z0 < td; z0 += slab) {
    int const n = std::min(slab, td - z0);
    glGetTextureSubImage(source->id(), 0, 0, 0, z0, tw, th, n, GL_RED, GL_FLOAT,
                         GLsizei(std::size_t(tw) * th * n * sizeof(float)), buffer.data());
    if (GL::checkError("turned grid read-back", __FILE__, __LINE__) != GL_NO_ERROR) {
      Log::error(category, "The turned grid could not be read back");
      return ProcessingError;
    }
    // A row of the turned grid walks x by one signed step: x's offsets are linear in t.
    std::ptrdiff_t const sx = qx.x() + nx * qx.y() + nxy * qx.z();
#pragma omp parallel for schedule(static)
    for (int r = 0; r < n * th; ++r) {
      int const k = z0 + r / th, j = r % th;
      Eigen::Vector3i const start = origin + qy * j + qz * k;
      std::ptrdiff_t at = start.x() + nx * start.y() + nxy * start.z();
      float const* row = buffer.data() + std::size_t(r) * tw;
      for (int i = 0; i < tw; ++i, at += sx) dst[at] = row[i];
    }
  }
  into.assign(mem);
  return Success;
}

namespace {

// Whether every enabled handler of the solver does the same whichever way the grid's axes are turned (ASD-POCS's
// TV steps, a caller's own handler may not).
bool handlersIgnoreAxes(Solver& solver) {
  for (auto const& h : solver.handlers())
    if (h && h->enabled && !h->ignoresGridAxes()) return false;
  return true;
}

// Whether the start is written whole by the initialiser: then the caller's voxels need no copy into the turned grid.
bool startOverwritten(Solver const& solver, SharedImageSet const& x) {
  Initializer const* init = solver.handler<Initializer>();
  return init && init->enabled && init->p_initialization.value() == Initializer::Default &&
         x.selection().isSelected(0, Selection::EmptyIsAll);
}

}  // namespace

TurnedSolve::TurnedSolve(Solver& solver, bool allowed) {
  OptimizationProblem& problem = solver.problem();
  SharedImageSet& x = problem.currentSolution();
  Functional const* data = problem.dataTermPtr();
  LinearResidual const* residual = data ? data->residual() : nullptr;
  // The projector alone between the volume and the projections: an operator composed with it may act on the
  // volume's axes, a regulariser does.
  if (!allowed || !residual || !residual->b() || !dynamic_cast<GlCBCTProjector const*>(residual->A()) ||
      !turnable(x) || !GL::Context::current())
    return;
  for (auto const& e : problem.regTerms())
    if (e.enabled) return;
  if (!handlersIgnoreAxes(solver)) return;
  SharedImageSet const& b = *residual->b();
  std::vector<int> frames = b.selection().selectedIndices();
  if (frames.empty())
    for (int i = 0; i < b.size(); ++i) frames.push_back(i);
  int const axis = columnAxis(b, x, frames);
  if (axis != 0 && axis != 1) return;

  std::shared_ptr<SharedImage> original = x.getShared(0);
  auto turned = turnedGrid(x, axis);
  if (!turned) {
    Log::error(kSolverCategory, "Cannot allocate the turned grid");
    m_status = ProcessingError;
    return;
  }
  if (!startOverwritten(solver, x)) {
    // The caller's start goes into the turned grid on the GPU; a copy made for it alone goes again after.
    bool const hadGl = original->hasGl();
    original->gl();
    bool const copied = copyTurned(*original, *turned->get(0), kSolverCategory);
    if (!hadGl && original->isMemCurrent()) original->makeExclusive(Image::Memory);
    if (!copied) {
      m_status = ProcessingError;
      return;
    }
  }
  std::shared_ptr<SharedImage> image = turned->getShared(0);
  x.replace(0, image);
  m_x = &x;
  m_original = std::move(original);
  m_axis = axis;
  Log::debug(kSolverCategory, "The volume is reconstructed turned: the rotation axis runs along its {}",
             axis == 0 ? "x" : "y");
}

TurnedSolve::~TurnedSolve() { putBack(); }

void TurnedSolve::putBack() {
  if (!m_original) return;
  m_x->replace(0, m_original);
  m_original.reset();
}

Status TurnedSolve::handBack() {
  if (!m_original) return Success;
  std::shared_ptr<SharedImage> const result = m_x->getShared(0);
  SharedImage& into = *m_original;
  // Written on the GPU, where the untuned solve leaves its result, into a texture of the caller's layout that
  // replaces the image's copies once whole: a failure leaves the caller's image as it was.
  auto gl = std::make_shared<GlImage>(into.descriptor());
  if (!gl->valid()) {
    Log::error(kSolverCategory, "Cannot allocate the volume the turned grid goes back into");
    putBack();
    return ProcessingError;
  }
  SharedImage target(std::static_pointer_cast<GpuImage>(gl));
  target.setMatrixToWorld(into.matrixToWorld());
  if (!result || !copyTurned(*result, target, kSolverCategory)) {
    putBack();
    return ProcessingError;
  }
  into.assign(std::static_pointer_cast<GpuImage>(gl));
  putBack();
  return Success;
}

}  // namespace Tessarin::CT::detail
