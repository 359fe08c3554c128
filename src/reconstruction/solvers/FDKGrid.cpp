#include "reconstruction/solvers/FDKPlan.h"

#include "Core/Log.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "reconstruction/OptimizationProblem.h"
#include "reconstruction/TurnedGrid.h"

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

// The turned grid the passes write in place of the problem's, its start copied in unless it is zero.
Status turnGrid(Plan& p) {
  SharedImageSet& grid = *p.x;
  SharedImage* v = grid.get(0);
  MemImage const* m = v->hasGl() ? nullptr : v->memForUpload();
  bool const zero = m && allZero(*m);
  // The CPU zeros' pages go before the turned grid is made: the two are never resident together.
  if (zero) releasePages(*v->sharedMem());
  p.turned = detail::turnedGrid(grid, p.axis);
  if (!p.turned) return cannotAllocate("the turned grid");
  if (!zero) {
    grid.uploadGl();
    if (!detail::copyTurned(*grid.get(0), *p.turned->get(0), kCategory)) return ProcessingError;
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
  p.axis = detail::uprightRotationAxis(*p.b, *p.x, p.frames);
  if (m_turnedGrid && p.gl && (p.axis == 0 || p.axis == 1) && detail::turnable(*p.x)) return turnGrid(p);
  uploadGrid(*p.x);
  return Success;
}

Status FDK::turnBack(Plan& p) {
  SharedImageSet& grid = problem().currentSolution();
  // x's old copies go before its CPU copy is made: a zero start's pages are not resident, a start with values
  // has been copied into the turned grid.
  if (Status st = detail::readTurnedBack(*p.turned->get(0), *grid.get(0), kCategory); st != Success) return st;
  p.turned.reset();
  p.x = &grid;
  return Success;
}

}  // namespace Tessarin::CT
