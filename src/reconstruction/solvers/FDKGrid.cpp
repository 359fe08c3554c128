#include "reconstruction/solvers/FDKPlan.h"

#include "Core/Log.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/InstanceManager.h"
#include "GL/Program.h"
#include "GL/Texture.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "reconstruction/OptimizationProblem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Tessarin::CT {

using namespace fdk;

namespace fdk {

bool allZero(MemImage const& m) {
  auto const* p = static_cast<unsigned char const*>(m.data());
  std::size_t const n = m.byteSize(), words = n / sizeof(std::uint64_t);
  auto const* w = reinterpret_cast<std::uint64_t const*>(p);
  for (std::size_t i = 0; i < words; ++i)
    if (w[i]) return false;
  for (std::size_t i = words * sizeof(std::uint64_t); i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Gives the whole pages inside a frame nobody reads again back to the system: a stack read at once is freed
// only with its last frame (or stays with the allocator when its frames were allocated one by one), so the
// run would hold every frame to its end. The pages read as zeros if touched again.
void releasePages(MemImage& frame) {
  std::uintptr_t const page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  auto const start = reinterpret_cast<std::uintptr_t>(frame.data());
  std::uintptr_t const first = (start + page - 1) / page * page, last = (start + frame.byteSize()) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace fdk

namespace {

// The axis of x's grid (0, 1, 2 for its x, y, z) that every frame's detector columns and depth ignore, the axis
// the scan turns about when its path is a circle about it; -1 for none (a tilted axis, or no matrix).
int rotationAxis(SharedImageSet const& b, SharedImageSet const& x, std::vector<int> const& frames) {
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

// Whether x can be reconstructed turned: one plain float volume without mask or deformation.
bool turnable(SharedImageSet const& x) {
  if (x.size() != 1 || !x.get(0) || x.get(0)->mask() || x.get(0)->deformation()) return false;
  ImageDescriptor const& d = x.get(0)->descriptor();
  return d.pixelType() == PixelType::Float && d.channels() == 1 && d.shift() == 0.0 && d.scale() == 1.0;
}

// A float GPU volume over x's box and voxels with its axes turned so that x's axis `axis` (0 or 1) is its z,
// cleared to 0; null when the texture cannot be made. A rotation, not a mirror: the box keeps its handedness.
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

// The copy's compute program, one per context.
struct TurnProgram : GL::InstanceManager<TurnProgram> {
  std::unique_ptr<GL::Program> program;
  bool failed = false;
};

// Voxel q of `to` is voxel origin + Q q of `from`, Q a signed permutation, where the two grids hold the same
// voxels with their axes turned; false (logged) when they do not.
bool turnedVoxels(SharedImage const& from, SharedImage const& to, Eigen::Vector3i& origin, Eigen::Matrix3i& Q) {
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
      Log::error(kCategory, "The turned grid does not hold the grid's voxels");
      return false;
    }
  }
  origin = o.array().round().cast<int>().matrix();
  return true;
}

// Tightly packed read-backs into client memory while alive; the pack state goes back afterwards.
class PackToClient {
public:
  PackToClient() {
    glGetIntegerv(GL_PACK_ALIGNMENT, &m_alignment);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &m_rowLength);
    glGetIntegerv(GL_PACK_IMAGE_HEIGHT, &m_imageHeight);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &m_buffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_IMAGE_HEIGHT, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  }
  ~PackToClient() {
    glPixelStorei(GL_PACK_ALIGNMENT, m_alignment);
    glPixelStorei(GL_PACK_ROW_LENGTH, m_rowLength);
    glPixelStorei(GL_PACK_IMAGE_HEIGHT, m_imageHeight);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(m_buffer));
  }
  PackToClient(PackToClient const&) = delete;
  PackToClient& operator=(PackToClient const&) = delete;

private:
  GLint m_alignment = 4, m_rowLength = 0, m_imageHeight = 0, m_buffer = 0;
};

// Writes every voxel of `to` from the voxel of `from` at the same place (the two grids hold the same voxels with
// their axes turned); false (logged) when the grids are not so related or the copy cannot run.
bool copyTurned(SharedImage const& from, SharedImage& to) {
  Eigen::Vector3i origin;
  Eigen::Matrix3i Q;
  if (!turnedVoxels(from, to, origin, Q)) return false;
  GL::Texture const* source = from.isGlCurrent() && from.gl() ? &from.gl()->texture() : nullptr;
  GL::Texture const* target = to.gl() ? &to.gl()->texture() : nullptr;
  auto* slot = TurnProgram::get();
  if (!source || !target || !slot || slot->failed) {
    Log::error(kCategory, "The turned grid cannot be copied on the GPU");
    return false;
  }
  if (!slot->program) {
    try {
      slot->program = GL::Program::createCompute("TessarinCT/FDKTurnGrid.comp", "");
    } catch (std::exception const& e) {
      Log::error(kCategory, "The turned grid's copy does not build ({})", e.what());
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
    Log::error(kCategory, "The turned grid could not be copied");
    return false;
  }
  to.setDirtyGl();
  return true;
}

// The turned grid the passes write in place of the problem's, its start copied in unless it is zero.
Status turnGrid(Plan& p) {
  SharedImageSet& grid = *p.x;
  SharedImage* v = grid.get(0);
  MemImage const* m = v->hasGl() ? nullptr : v->memForUpload();
  bool const zero = m && allZero(*m);
  // The CPU zeros' pages go before the turned grid is made: the two are never resident together.
  if (zero) releasePages(*v->sharedMem());
  p.turned = turnedGrid(grid, p.axis);
  if (!p.turned) return cannotAllocate("the turned grid");
  if (!zero) {
    grid.uploadGl();
    if (!copyTurned(*grid.get(0), *p.turned->get(0))) return ProcessingError;
  }
  p.x = p.turned.get();
  p.wasTurned = true;
  Log::debug(kCategory, "The grid is reconstructed turned: the rotation axis runs along its {}",
             p.axis == 0 ? "x" : "y");
  return Success;
}

// The problem's grid on the GPU, alone there: the passes write the GPU copy only.
void uploadGrid(SharedImageSet& grid) {
  // A start that is zero and on the CPU alone (the usual one) goes to the GPU as a cleared texture, its CPU copy
  // first: the volume is never held twice.
  for (int i = 0; i < grid.size(); ++i) {
    SharedImage* v = grid.get(i);
    MemImage const* m = v && !v->hasGl() ? v->memForUpload() : nullptr;
    if (!m || !allZero(*m)) continue;
    // The CPU zeros' pages go before the texture is made (a driver may write a texture's whole storage then):
    // the two are never resident together. Given back, the pages read as zeros again.
    releasePages(*v->sharedMem());
    auto zeros = std::make_shared<GlImage>(v->descriptor());
    if (!zeros->valid()) continue;
    v->assign(std::static_pointer_cast<GpuImage>(zeros));
    zeros->texture().clear();
  }
  grid.uploadGl();
  // FDK writes x on the GPU only: a CPU copy would be stale at once and is made again when it is read.
  for (int i = 0; i < grid.size(); ++i)
    if (grid.get(i)->isGlCurrent()) grid.get(i)->makeExclusive(Image::Gpu);
}

}  // namespace

Status FDK::prepareGrid(Plan& p) {
  // The fast paths (the backprojection's columns, the normalisers of a few slices and of slabs) follow the
  // grid's z: a grid whose rotation axis runs along its x or y (most files from other tools) is reconstructed
  // in the same box with its axes turned so that the axis is its z, and turned back at the end.
  p.axis = rotationAxis(*p.b, *p.x, p.frames);
  if (m_turnedGrid && p.gl && (p.axis == 0 || p.axis == 1) && turnable(*p.x)) return turnGrid(p);
  uploadGrid(*p.x);
  return Success;
}

Status FDK::turnBack(Plan& p) {
  SharedImageSet& grid = problem().currentSolution();
  SharedImage* v = grid.get(0);
  SharedImage const& turned = *p.turned->get(0);
  // Voxel t of the turned grid is voxel origin + Q t of x.
  Eigen::Vector3i origin;
  Eigen::Matrix3i Q;
  if (!turnedVoxels(*v, turned, origin, Q)) return ProcessingError;
  GL::Texture const* source = turned.isGlCurrent() && turned.gl() ? &turned.gl()->texture() : nullptr;
  if (!source || source->internalFormat() != GL_R32F) {
    Log::error(kCategory, "The turned grid cannot be read back");
    return ProcessingError;
  }
  // Read back slab by slab straight into x's layout in memory: a GPU volume in x's layout beside the turned
  // one would hold the volume twice on the GPU. x's old copies go first; a zero start's pages are not
  // resident, a start with values has been copied into the turned grid.
  ImageDescriptor const d = v->descriptor();
  v->assign(nullptr);
  std::shared_ptr<MemImage> mem = MemImage::create(d);
  if (!mem || !mem->data()) return cannotAllocate("the reconstructed volume");
  float* dst = static_cast<float*>(mem->data());
  std::ptrdiff_t const nx = d.width(), nxy = std::ptrdiff_t(d.width()) * d.height();
  int const tw = source->width(), th = source->height(), td = source->depth();
  int const slab = std::clamp(int((8 << 20) / (std::size_t(tw) * th * sizeof(float))), 1, td);
  std::vector<float> buffer(std::size_t(tw) * th * slab);
  glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
  PackToClient const pack;
  Eigen::Vector3i const qx = Q.col(0), qy = Q.col(1), qz = Q.col(2);
  for (int z0 = 0; z0 < td; z0 += slab) {
    int const n = std::min(slab, td - z0);
    glGetTextureSubImage(source->id(), 0, 0, 0, z0, tw, th, n, GL_RED, GL_FLOAT,
                         GLsizei(std::size_t(tw) * th * n * sizeof(float)), buffer.data());
    if (GL::checkError("turned grid read-back", __FILE__, __LINE__) != GL_NO_ERROR) {
      Log::error(kCategory, "The turned grid could not be read back");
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
  v->assign(mem);
  p.turned.reset();
  p.x = &grid;
  return Success;
}

}  // namespace Tessarin::CT
