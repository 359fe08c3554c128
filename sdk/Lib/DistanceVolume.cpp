#include "Lib/DistanceVolume.h"

#include "Lib/MemImage.h"
#include "Lib/Mesh.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Tessarin::DistanceVolume {

double pointTriangleDistance(Eigen::Vector3d const& p, Eigen::Vector3d const& a, Eigen::Vector3d const& b,
                             Eigen::Vector3d const& c) {
  // Closest point by Voronoi regions of the triangle (vertices, edges, face).
  Eigen::Vector3d const ab = b - a, ac = c - a, ap = p - a;
  double const d1 = ab.dot(ap), d2 = ac.dot(ap);
  if (d1 <= 0 && d2 <= 0) return ap.norm();
  Eigen::Vector3d const bp = p - b;
  double const d3 = ab.dot(bp), d4 = ac.dot(bp);
  if (d3 >= 0 && d4 <= d3) return bp.norm();
  double const vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) {
    double const v = d1 / (d1 - d3);
    return (p - (a + v * ab)).norm();
  }
  Eigen::Vector3d const cp = p - c;
  double const d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0 && d5 <= d6) return cp.norm();
  double const vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) {
    double const w = d2 / (d2 - d6);
    return (p - (a + w * ac)).norm();
  }
  double const va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    double const w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return (p - (b + w * (c - b))).norm();
  }
  double const denom = va + vb + vc;
  if (!(std::abs(denom) > 0)) {  // degenerate: the nearest of the three edges
    auto seg = [&](Eigen::Vector3d const& s, Eigen::Vector3d const& e) {
      Eigen::Vector3d const d = e - s;
      double const l2 = d.squaredNorm();
      double const t = l2 > 0 ? std::clamp((p - s).dot(d) / l2, 0.0, 1.0) : 0.0;
      return (p - (s + t * d)).norm();
    };
    return std::min({seg(a, b), seg(b, c), seg(c, a)});
  }
  double const v = vb / denom, w = vc / denom;
  return (p - (a + ab * v + ac * w)).norm();
}

bool compute(Mesh const& mesh, MemImage& target, Eigen::Matrix4d const& pixelToMesh) {
  if (mesh.numFaces() == 0 || target.channels() != 1) return false;
  auto const& V = mesh.vertices();
  auto const& F = mesh.faces();
  int const W = target.width(), H = target.height(), D = target.slices();
  auto centre = [&](int x, int y, int z) {
    return Eigen::Vector3d((pixelToMesh * Eigen::Vector4d(x, y, z, 1)).head<3>());
  };
  // Cell grid over the voxel grid and the mesh together.
  Eigen::AlignedBox3d box = mesh.bounds();
  for (int k = 0; k < 8; ++k) box.extend(centre(k & 1 ? W - 1 : 0, k & 2 ? H - 1 : 0, k & 4 ? D - 1 : 0));
  Eigen::Vector3d const lo = box.min(), ext = (box.max() - box.min()).cwiseMax(1e-9);
  int const cellsPerAxis = std::clamp(static_cast<int>(std::cbrt(double(F.size()))) + 1, 1, 64);
  double const cs = ext.maxCoeff() / cellsPerAxis;
  Eigen::Vector3i const nc = (ext / cs).array().ceil().cast<int>().cwiseMax(1);
  auto cellOf = [&](Eigen::Vector3d const& p) {
    Eigen::Vector3i c = ((p - lo) / cs).array().floor().cast<int>();
    return c.cwiseMax(0).cwiseMin(nc - Eigen::Vector3i::Ones()).eval();
  };
  auto flat = [&](Eigen::Vector3i const& c) { return (size_t(c.z()) * nc.y() + c.y()) * nc.x() + c.x(); };
  std::vector<std::vector<int>> cells(size_t(nc.x()) * nc.y() * nc.z());
  for (int f = 0; f < int(F.size()); ++f) {
    Eigen::AlignedBox3d tb;
    for (int k = 0; k < 3; ++k) tb.extend(V[size_t(F[size_t(f)][k])]);
    Eigen::Vector3i const a = cellOf(tb.min()), b = cellOf(tb.max());
    for (int z = a.z(); z <= b.z(); ++z)
      for (int y = a.y(); y <= b.y(); ++y)
        for (int x = a.x(); x <= b.x(); ++x) cells[flat({x, y, z})].push_back(f);
  }
  int const maxRing = nc.maxCoeff();
  size_t idx = 0;
  for (int z = 0; z < D; ++z)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x, ++idx) {
        Eigen::Vector3d const p = centre(x, y, z);
        Eigen::Vector3i const c = cellOf(p);
        double best = std::numeric_limits<double>::infinity();
        for (int r = 0; r <= maxRing; ++r) {
          for (int k = c.z() - r; k <= c.z() + r; ++k)
            for (int j = c.y() - r; j <= c.y() + r; ++j)
              for (int i = c.x() - r; i <= c.x() + r; ++i) {
                if (std::max({std::abs(i - c.x()), std::abs(j - c.y()), std::abs(k - c.z())}) != r) continue;
                if (i < 0 || j < 0 || k < 0 || i >= nc.x() || j >= nc.y() || k >= nc.z()) continue;
                for (int f : cells[flat({i, j, k})]) {
                  auto const& t = F[size_t(f)];
                  best = std::min(best, pointTriangleDistance(p, V[size_t(t[0])], V[size_t(t[1])], V[size_t(t[2])]));
                }
              }
          // Everything not searched yet lies at least r cells away.
          if (best <= r * cs) break;
        }
        target.setElementFromDouble(idx, best);
      }
  return true;
}

}  // namespace Tessarin::DistanceVolume
