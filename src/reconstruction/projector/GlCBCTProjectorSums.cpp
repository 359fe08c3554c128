#include "reconstruction/projector/GlCBCTProjector.h"

#include "reconstruction/SparseSharedImageSet.h"

#include "Lib/MemImage.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "reconstruction/projector/GlCBCTProjectorDetail.h"

namespace Tessarin::CT {

using namespace projector;

namespace {

// Ones project and back-project to their closed forms only where nothing but the geometry shapes the rays.
bool plainSet(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i)
    if (set.get(i)->mask() || set.get(i)->deformation()) return false;
  return true;
}

bool plainGeometry(SharedImageSet const& volumes, SharedImageSet const& projections, double angularScale) {
  return angularScale <= 0 && !volumes.empty() && !projections.empty() && plainSet(volumes) &&
         plainSet(projections) && !DetectorModel(projections).cylindrical();
}

// The first voxel index and count of a row of n voxels, h = h0 + x d, that can meet w > 0, 0 <= h.x <= w and
// 0 <= h.y <= w, widened by one voxel at either end.
std::pair<int, int> detectorSpan(Eigen::Vector4d const& h0, Eigen::Vector4d const& d, int n) {
  double lo = 0, hi = n - 1;
  // a + b x >= 0
  auto keep = [&](double a, double b) {
    if (b > 0)
      lo = std::max(lo, -a / b);
    else if (b < 0)
      hi = std::min(hi, -a / b);
    else if (a < 0)
      hi = -1;
  };
  keep(h0.w(), d.w());
  keep(h0.x(), d.x());
  keep(h0.w() - h0.x(), d.w() - d.x());
  keep(h0.y(), d.y());
  keep(h0.w() - h0.y(), d.w() - d.y());
  if (!(hi >= lo)) return {0, 0};
  int const first = std::max(0, int(std::floor(lo)) - 1), last = std::min(n - 1, int(std::ceil(hi)) + 1);
  return {first, last - first + 1};
}

// Adds to row[x], first <= x < last, the ray density |q| / |w|^3 of voxel x where its centre projects onto the
// detector (w > 0, 0 <= u, v <= 1), with h = h0 + x d (u = h.x / w, v = h.y / w, w = h.w) and q = q0 + x dq.
void addDensityRow(float* row, int first, int last, Eigen::Vector4f const& h0, Eigen::Vector4f const& d,
                   Eigen::Vector3f const& q0, Eigen::Vector3f const& dq) {
  int x = first;
#if defined(__SSE2__)
  // Four voxels at a time: the compiler keeps this loop scalar.
  auto const set = [](float a) { return _mm_set1_ps(a); };
  __m128 const zero = _mm_setzero_ps(), one = set(1.f), signBits = set(-0.f);
  for (; x + 4 <= last; x += 4) {
    __m128 const X = _mm_setr_ps(float(x), float(x + 1), float(x + 2), float(x + 3));
    __m128 const hx = _mm_add_ps(set(h0.x()), _mm_mul_ps(X, set(d.x())));
    __m128 const hy = _mm_add_ps(set(h0.y()), _mm_mul_ps(X, set(d.y())));
    __m128 const hw = _mm_add_ps(set(h0.w()), _mm_mul_ps(X, set(d.w())));
    __m128 const qx = _mm_add_ps(set(q0.x()), _mm_mul_ps(X, set(dq.x())));
    __m128 const qy = _mm_add_ps(set(q0.y()), _mm_mul_ps(X, set(dq.y())));
    __m128 const qz = _mm_add_ps(set(q0.z()), _mm_mul_ps(X, set(dq.z())));
    __m128 const iw = _mm_div_ps(one, hw);
    __m128 const u = _mm_mul_ps(hx, iw), v = _mm_mul_ps(hy, iw);
    __m128 const len = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(qx, qx), _mm_mul_ps(qy, qy)), _mm_mul_ps(qz, qz)));
    __m128 const g = _mm_mul_ps(len, _mm_andnot_ps(signBits, _mm_mul_ps(_mm_mul_ps(iw, iw), iw)));
    __m128 const inside = _mm_and_ps(_mm_cmpgt_ps(hw, zero),
                                     _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(u, zero), _mm_cmple_ps(u, one)),
                                                _mm_and_ps(_mm_cmpge_ps(v, zero), _mm_cmple_ps(v, one))));
    _mm_storeu_ps(row + x, _mm_add_ps(_mm_loadu_ps(row + x), _mm_and_ps(inside, g)));
  }
#endif
  for (; x < last; ++x) {
    float const X = float(x);
    float const hx = h0.x() + X * d.x(), hy = h0.y() + X * d.y(), hw = h0.w() + X * d.w();
    float const qx = q0.x() + X * dq.x(), qy = q0.y() + X * dq.y(), qz = q0.z() + X * dq.z();
    float const iw = 1.f / hw, u = hx * iw, v = hy * iw;
    if (hw > 0.f && u >= 0.f && u <= 1.f && v >= 0.f && v <= 1.f)
      row[x] += std::sqrt(qx * qx + qy * qy + qz * qz) * std::abs(iw * iw * iw);
  }
}

// Float memory images shaped like the frames of `model`, with its selection.
std::unique_ptr<SharedImageSet> floatMemorySet(SharedImageSet const& model) {
  return detail::cloneContainer(model, detail::cloneDescriptors(model, PixelType::Float, 1), true);
}

}  // namespace

std::unique_ptr<SharedImageSet> GlCBCTProjector::rowSumsOfOnes(SharedImageSet const& volumes,
                                                               SharedImageSet const& projections, Progress* progress,
                                                               Status* status) const {
  if (status) *status = Success;
  // The chords are the rays' sums, not the footprints'.
  if (m_footprints || !plainGeometry(volumes, projections, m_angularScale)) return nullptr;
  std::vector<int> const frames = projections.selection().indices(projections.size(), Selection::EmptyIsAll);
  std::vector<int> const images = volumes.selection().indices(volumes.size(), Selection::EmptyIsAll);
  // Per frame and volume: the pixel-to-ray map and the box, as the forward program receives them.
  struct Ray {
    Eigen::Matrix4d inv;
    Eigen::Vector3d source, halfBox;
  };
  std::vector<std::vector<Ray>> rays(frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k)
    for (int v : images) {
      auto const P = projectionMatrix(projections, frames[k], volumes.get(v)->matrixToWorld());
      Eigen::Matrix4d inv;
      if (!P || !invertible(*P, &inv)) return nullptr;
      Eigen::Vector3d const source = dehomogenise(inv * Eigen::Vector4d(0, 0, 1, 0));
      rays[k].push_back({inv, source, volumes.get(v)->descriptor().extent() / 2});
    }
  auto out = floatMemorySet(projections);
  if (!out) return nullptr;
  for (std::size_t k = 0; k < frames.size(); ++k)
    if (!out->mem(frames[k])) return nullptr;

  // A step per frame; a cancellation is seen before each frame on every thread.
  Progress::Task task(progress, int(frames.size()), "Row sums...");
  std::atomic<bool> stop{false};
#pragma omp parallel for schedule(dynamic)
  for (int k = 0; k < int(frames.size()); ++k) {
    if (stop.load(std::memory_order_relaxed)) continue;
    if (cancelled(task)) {
      stop.store(true, std::memory_order_relaxed);
      continue;
    }
    MemImage* mem = out->mem(frames[k]);
    int const w = mem->width(), h = mem->height();
    float* dst = static_cast<float*>(mem->data());
    std::fill(dst, dst + std::size_t(w) * h, 0.f);
    for (Ray const& r : rays[k]) {
      Eigen::Vector3d const lo = -r.halfBox - r.source, hi = r.halfBox - r.source;
      Eigen::Vector4d const step = r.inv.col(0) / w;
      for (int j = 0; j < h; ++j) {
        Eigen::Vector4d ph = r.inv * Eigen::Vector4d(0.5 / w, (j + 0.5) / h, 0, 1);
        for (int i = 0; i < w; ++i, ph += step) {
          // The ray from the source through the pixel centre, clipped to the box: its chord is what the
          // midpoint rule sums for a volume of ones. t runs in units of the unnormalised direction d.
          Eigen::Vector3d d = ph.head<3>() * (1.0 / ph.w()) - r.source;
          if (ph.w() < 0) d = -d;
          double const length = d.norm();
          double tNear = 0, tFar = std::numeric_limits<double>::infinity();
          for (int a = 0; a < 3; ++a) {
            if (std::abs(d[a]) > 1e-12 * length) {
              double const inv = 1.0 / d[a], t0 = lo[a] * inv, t1 = hi[a] * inv;
              tNear = std::max(tNear, std::min(t0, t1));
              tFar = std::min(tFar, std::max(t0, t1));
            } else if (lo[a] > 0 || hi[a] < 0) {
              tFar = -1;
            }
          }
          if (tFar > tNear) dst[std::size_t(j) * w + i] += float((tFar - tNear) * length);
        }
      }
    }
    if (!stop.load(std::memory_order_relaxed)) task.incrementStep(1);
  }
  if (stop || cancelled(task)) {
    if (status) *status = Cancelled;
    return nullptr;
  }
  for (int f : frames) out->get(f)->setDirtyMem();
  return out;
}

std::unique_ptr<SharedImageSet> GlCBCTProjector::columnSumsOfOnes(SharedImageSet const& projections,
                                                                  SharedImageSet const& volumes, Progress* progress,
                                                                  Status* status) const {
  if (status) *status = Success;
  if (m_footprints || !plainGeometry(volumes, projections, m_angularScale)) return nullptr;
  std::vector<int> const frames = projections.selection().indices(projections.size(), Selection::EmptyIsAll);
  std::vector<int> const images = volumes.selection().indices(volumes.size(), Selection::EmptyIsAll);
  auto out = floatMemorySet(volumes);
  if (!out) return nullptr;
  for (int v = 0; v < out->size(); ++v) {
    MemImage* mem = out->mem(v);
    if (!mem) return nullptr;
    std::fill(static_cast<float*>(mem->data()), static_cast<float*>(mem->data()) + mem->elementCount(), 0.f);
  }
  // A step per slice; a slice looks for a cancellation before each frame, so one ends within a frame's pass over
  // a slice on every thread (a large grid from many frames has no other way out).
  int slices = 0;
  for (int v : images) slices += volumes.get(v)->descriptor().slices();
  Progress::Task task(progress, slices, "Column sums...");
  std::atomic<bool> stop{false};
  for (int v : images) {
    ImageDescriptor const& vd = volumes.get(v)->descriptor();
    // Per frame the backprojection's voxel matrix and its three ray-density vectors (voxel volume over pixel
    // area included): w (n0 - v n1 - u n2) / w^3 is the weight of a voxel whose centre projects to (u, v).
    struct Frame {
      Eigen::Matrix4f m;
      Eigen::Vector3f n0, n1, n2;
    };
    std::vector<Frame> fs;
    Eigen::Matrix4d V = Eigen::Matrix4d::Identity();
    V.diagonal().head<3>() = vd.spacing();
    V.col(3).head<3>() = -vd.extent() / 2;
    for (int f : frames) {
      auto const P = projectionMatrix(projections, f, volumes.get(v)->matrixToWorld());
      if (!P || !invertible(*P)) return nullptr;
      auto const& pd = projections.get(f)->descriptor();
      Eigen::Vector3d const a = P->row(0).head<3>(), b = P->row(1).head<3>(), c = P->row(3).head<3>();
      double const scale = vd.spacing().prod() * double(pd.width()) * double(pd.height());
      fs.push_back({(*P * V).cast<float>(), (scale * a.cross(b)).cast<float>(), (scale * a.cross(c)).cast<float>(),
                    (scale * c.cross(b)).cast<float>()});
    }
    MemImage* mem = out->mem(v);
    float* dst = static_cast<float*>(mem->data());
    int const nx = vd.width(), ny = vd.height(), nz = vd.slices();
    // Slices in parallel, frames in the backprojection's order within each voxel; along a row h and q are
    // linear in the voxel index.
#pragma omp parallel for schedule(dynamic)
    for (int z = 0; z < nz; ++z) {
      if (stop.load(std::memory_order_relaxed)) continue;
      float* slice = dst + std::size_t(z) * nx * ny;
      for (Frame const& fr : fs) {
        if (cancelled(task)) {
          stop.store(true, std::memory_order_relaxed);
          break;
        }
        Eigen::Vector4f const d = fr.m.col(0);
        Eigen::Vector3f const dq = d.w() * fr.n0 - d.y() * fr.n1 - d.x() * fr.n2;
        for (int y = 0; y < ny; ++y) {
          Eigen::Vector4f const h0 = fr.m * Eigen::Vector4f(0.5f, y + 0.5f, z + 0.5f, 1.f);
          // The voxels of the row that can project onto the detector, a voxel to spare at either end (the test
          // below decides).
          auto const [first, count] = detectorSpan(h0.cast<double>(), d.cast<double>(), nx);
          if (count <= 0) continue;
          Eigen::Vector3f const q0 = h0.w() * fr.n0 - h0.y() * fr.n1 - h0.x() * fr.n2;
          addDensityRow(slice + std::size_t(y) * nx, first, first + count, h0, d, q0, dq);
        }
      }
      if (!stop.load(std::memory_order_relaxed)) task.incrementStep(1);
    }
    if (stop || cancelled(task)) {
      if (status) *status = Cancelled;
      return nullptr;
    }
    out->get(v)->setDirtyMem();
  }
  return out;
}

}  // namespace Tessarin::CT
