#pragma once
// A CPU system matrix of a cone-beam scan for the solvers' tests: each pixel's row holds, for every voxel, the
// mean over sub x sub rays spread over the pixel of the length each ray runs inside the voxel's box (an exact
// walk from face to face, in double). It models what the GPU footprints approximate, independently of them, and
// its transpose is exact; SART, MLEM and CG written out in double over it give what the algorithms themselves do on a
// scan, whatever the projector.
#include "geometry/ConeBeamMetadata.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace Tessarin::CT::Test {

/// A grid of n^3 cubic voxels of `voxel` mm (n x ny x nz where those are given) centred on the world's origin,
/// x fastest.
struct BoxGrid {
  int n = 0;
  double voxel = 1.0;
  int ny = 0, nz = 0;  // 0: n
  Eigen::Vector3i counts() const { return Eigen::Vector3i(n, ny ? ny : n, nz ? nz : n); }
  std::size_t size() const { return std::size_t(counts().prod()); }
  std::size_t index(int x, int y, int z) const { return (std::size_t(z) * counts().y() + y) * n + x; }
  Eigen::Vector3d centre(int x, int y, int z) const {
    return (Eigen::Vector3d(x, y, z) - (counts().cast<double>() - Eigen::Vector3d::Ones()) / 2.0) * voxel;
  }
};

/// Adds weight times the length of the whole line p + t d inside each voxel of the grid to `out` (voxel index,
/// length): a walk from the line's entry to its exit, voxel by voxel. The source lies outside the grid.
inline void addBoxLengths(BoxGrid const& g, Eigen::Vector3d const& p, Eigen::Vector3d const& d, double weight,
                          std::vector<std::pair<int, double>>& out) {
  Eigen::Vector3i const n = g.counts();
  Eigen::Vector3d const o = p / g.voxel + n.cast<double>() / 2.0;  // in voxels, the corner at 0
  Eigen::Vector3d const e = d / g.voxel;
  double t0 = -1e300, t1 = 1e300;
  for (int a = 0; a < 3; ++a) {
    if (e[a] == 0) {
      if (o[a] <= 0 || o[a] >= n[a]) return;
      continue;
    }
    double const ta = -o[a] / e[a], tb = (n[a] - o[a]) / e[a];
    t0 = std::max(t0, std::min(ta, tb));
    t1 = std::min(t1, std::max(ta, tb));
  }
  if (!(t1 > t0)) return;
  Eigen::Vector3d const mid = o + e * (0.5 * (t0 + t1)), entry = o + e * t0;
  Eigen::Vector3i k, step;
  Eigen::Vector3d next, delta;
  for (int a = 0; a < 3; ++a) {
    k[a] = std::clamp(int(std::floor(e[a] == 0 ? mid[a] : entry[a] + (e[a] > 0 ? 1e-9 : -1e-9))), 0, n[a] - 1);
    step[a] = e[a] > 0 ? 1 : -1;
    delta[a] = e[a] == 0 ? 1e300 : 1 / std::abs(e[a]);
    next[a] = e[a] == 0 ? 1e300 : t0 + ((e[a] > 0 ? k[a] + 1 : k[a]) - entry[a]) / e[a];
  }
  double const length = d.norm();
  double t = t0;
  while (t < t1) {
    int a = 0;
    if (next[1] < next[a]) a = 1;
    if (next[2] < next[a]) a = 2;
    double const end = std::min(next[a], t1);
    if (end > t) out.emplace_back(int(g.index(k.x(), k.y(), k.z())), weight * (end - t) * length);
    t = end;
    k[a] += step[a];
    next[a] += delta[a];
    if (k[a] < 0 || k[a] >= n[a]) break;
  }
}

using SparseRows = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

/// The scan's system matrix over `grid`: row f * w * h + y * w + x is pixel (x, y) of frame f of `projections`
/// (their geometry and pixel grid; their values are not read), the mean over sub x sub rays from the frame's
/// source to points spread evenly over the pixel.
inline SparseRows boxLineIntegralMatrix(SharedImageSet const& projections, BoxGrid const& grid, int sub) {
  auto const& geometry = ConeBeamMetadata::get(projections)->geometry();
  int const frames = projections.size();
  int const w = projections.get(0)->mem()->width(), h = projections.get(0)->mem()->height();
  // Rows filled in order, each row's voxels in order: no triplets held beside the matrix.
  SparseRows A(Eigen::Index(frames) * w * h, Eigen::Index(grid.size()));
  A.reserve(Eigen::Index(frames) * w * h * std::max(grid.n, 1) * 2);
  std::vector<std::pair<int, double>> row;
  Eigen::Matrix4d toTopLeft;
  toTopLeft << 0.5, 0, 0, 0.5, 0, -0.5, 0, 0.5, 0, 0, 1, 0, 0, 0, 0, 1;
  for (int f = 0; f < frames; ++f) {
    Eigen::Matrix4d const inv = (toTopLeft * geometry.matrix(f, frames)).inverse();
    Eigen::Vector4d const s = inv * Eigen::Vector4d(0, 0, 1, 0);
    Eigen::Vector3d const source = s.head<3>() / s.w();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        row.clear();
        for (int j = 0; j < sub; ++j)
          for (int i = 0; i < sub; ++i) {
            Eigen::Vector4d const q = inv * Eigen::Vector4d((x + (i + 0.5) / sub) / w, (y + (j + 0.5) / sub) / h, 0, 1);
            addBoxLengths(grid, source, q.head<3>() / q.w() - source, 1.0 / (sub * sub), row);
          }
        std::sort(row.begin(), row.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        A.startVec((f * h + y) * w + x);
        for (std::size_t k = 0; k < row.size();) {
          double sum = 0;
          int const c = row[k].first;
          for (; k < row.size() && row[k].first == c; ++k) sum += row[k].second;
          A.insertBack((f * h + y) * w + x, c) = sum;
        }
      }
  }
  A.finalize();
  return A;
}

/// The projections' pixels, frame after frame, as one vector (the matrix's row order).
inline Eigen::VectorXd stacked(SharedImageSet const& projections) {
  std::size_t const per = projections.get(0)->mem()->pixelCount();
  Eigen::VectorXd b(Eigen::Index(per * std::size_t(projections.size())));
  for (int f = 0; f < projections.size(); ++f)
    for (std::size_t k = 0; k < per; ++k) b[Eigen::Index(f * per + k)] = projections.mem(f)->elementAsDouble(k);
  return b;
}

/// Ordered-subsets MLEM in double over A: x = 1, S = A^T 1 over all frames, then for every subset s in turn
/// x <- x (N / |s|) A_s^T (b_s / A_s x) / S (0 where A_s x is 0, x kept where S is 0). `subsets` lists frames;
/// `after` sees x after every iteration.
inline Eigen::VectorXd referenceMlem(SparseRows const& A, Eigen::VectorXd const& b, int frames,
                                     std::vector<std::vector<int>> const& subsets, int iterations,
                                     std::function<void(Eigen::VectorXd const&)> const& after = {}) {
  Eigen::Index const per = A.rows() / frames;
  Eigen::VectorXd x = Eigen::VectorXd::Ones(A.cols());
  Eigen::VectorXd const S = A.transpose() * Eigen::VectorXd::Ones(A.rows());
  for (int it = 0; it < iterations; ++it) {
    for (auto const& subset : subsets) {
      Eigen::VectorXd back = Eigen::VectorXd::Zero(A.cols());
      for (int f : subset) {
        auto const block = A.middleRows(Eigen::Index(f) * per, per);
        Eigen::VectorXd const Ax = block * x;
        Eigen::VectorXd ratio(per);
        for (Eigen::Index k = 0; k < per; ++k)
          ratio[k] = Ax[k] != 0 ? b[Eigen::Index(f) * per + k] / Ax[k] : 0.0;
        back += block.transpose() * ratio;
      }
      double const c = double(frames) / double(subset.size());
      for (Eigen::Index v = 0; v < x.size(); ++v)
        if (S[v] != 0) x[v] = c * x[v] * back[v] / S[v];
    }
    if (after) after(x);
  }
  return x;
}

/// Ordered-subsets SART in double over A from `start`: R = A 1 and C = A^T 1 over all frames, then for every
/// subset s in turn x <- x - (N / |s|) A_s^T ((A_s x - b_s) / R_s) / C (0 where R or C is 0).
inline Eigen::VectorXd referenceSart(SparseRows const& A, Eigen::VectorXd const& b, int frames,
                                     std::vector<std::vector<int>> const& subsets, int iterations,
                                     Eigen::VectorXd const& start) {
  Eigen::Index const per = A.rows() / frames;
  Eigen::VectorXd x = start;
  Eigen::VectorXd const R = A * Eigen::VectorXd::Ones(A.cols());
  Eigen::VectorXd const C = A.transpose() * Eigen::VectorXd::Ones(A.rows());
  for (int it = 0; it < iterations; ++it)
    for (auto const& subset : subsets) {
      Eigen::VectorXd back = Eigen::VectorXd::Zero(A.cols());
      for (int f : subset) {
        Eigen::Index const first = Eigen::Index(f) * per;
        auto const block = A.middleRows(first, per);
        Eigen::VectorXd r = block * x - b.segment(first, per);
        for (Eigen::Index k = 0; k < per; ++k) r[k] = R[first + k] != 0 ? r[k] / R[first + k] : 0.0;
        back += block.transpose() * r;
      }
      double const c = double(frames) / double(subset.size());
      for (Eigen::Index v = 0; v < x.size(); ++v)
        if (C[v] != 0) x[v] -= c * back[v] / C[v];
    }
  return x;
}

/// CG on the normal equations A^T A x = A^T b in double from x = 0; `after` sees x after every iteration.
inline Eigen::VectorXd referenceCg(SparseRows const& A, Eigen::VectorXd const& b, int iterations,
                                   std::function<void(Eigen::VectorXd const&)> const& after = {}) {
  Eigen::VectorXd x = Eigen::VectorXd::Zero(A.cols());
  Eigen::VectorXd r = A.transpose() * b, p = r;
  double rho = r.squaredNorm();
  for (int it = 0; it < iterations; ++it) {
    Eigen::VectorXd const q = A.transpose() * (A * p);
    double const pq = p.dot(q);
    if (!(rho > 0) || !(pq > 0)) break;
    double const alpha = rho / pq;
    x += alpha * p;
    r -= alpha * q;
    double const rhoNew = r.squaredNorm();
    p = r + (rhoNew / rho) * p;
    rho = rhoNew;
    if (after) after(x);
  }
  return x;
}

}  // namespace Tessarin::CT::Test
