/*
 * Labels voxels by following each image row through the mesh and counting the surface crossings
 * passed so far. Rows that run along the mesh's +x are handled directly. For other poses the
 * vertices are moved into pixel space and compute calls itself once with an identity pose, which
 * takes the direct path.
 */
#include "Lib/MeshToLabelMap.h"

#include "Lib/MemImage.h"
#include "Lib/Mesh.h"

#include <Eigen/LU>

#include <algorithm>
#include <optional>
#include <cmath>
#include <vector>

namespace Tessarin::MeshToLabelMap {

namespace {

std::optional<Mesh> inPixelSpace(Mesh const& mesh, Eigen::Matrix4d const& pixelToMesh) {
  if (!pixelToMesh.allFinite() || pixelToMesh.row(3) != Eigen::RowVector4d(0, 0, 0, 1)) return std::nullopt;
  Eigen::Matrix3d const A = pixelToMesh.topLeftCorner<3, 3>();
  double const det = A.determinant();
  // Comparing with the cube of the largest entry makes the test independent of scale: a uniform
  // spacing of 0.001 has determinant 1e-9 against a limit of 1e-21. A zero matrix fails because
  // the comparison is strict.
  if (!std::isfinite(det) || !(std::abs(det) > 1e-12 * std::pow(A.cwiseAbs().maxCoeff(), 3))) return std::nullopt;
  Eigen::Matrix4d const meshToPixel = pixelToMesh.inverse();
  std::vector<Eigen::Vector3d> vertices;
  vertices.reserve(mesh.vertices().size());
  for (auto const& v : mesh.vertices()) vertices.push_back((meshToPixel * v.homogeneous()).head<3>());
  return Mesh(std::move(vertices), mesh.faces());
}

}  // namespace

bool compute(Mesh const& mesh, MemImage& target, Eigen::Matrix4d const& pixelToMesh) {
  if (mesh.numFaces() == 0 || target.channels() != 1) return false;
  Eigen::Vector3d const ax = pixelToMesh.block<3, 1>(0, 0);
  // The negated test also sends a NaN or a reversed x axis to the other path, where inPixelSpace
  // rejects non-finite poses.
  if (!(ax.x() > 0) || std::abs(ax.y()) > 1e-9 * ax.x() || std::abs(ax.z()) > 1e-9 * ax.x()) {
    // Rows across the mesh's axes: the mesh taken into the grid's pixel space, where rows run along x. Inside
    // and outside are kept by any invertible affine map.
    auto const moved = inPixelSpace(mesh, pixelToMesh);
    return moved && compute(*moved, target, Eigen::Matrix4d::Identity());
  }
  auto const& V = mesh.vertices();
  auto const& F = mesh.faces();
  int const W = target.width(), H = target.height(), D = target.slices();
  // A tiny, irrational-looking offset keeps rows off vertices and edges shared by two triangles.
  double const eps = 1e-7 * std::max(1.0, mesh.bounds().diagonal().norm());
  std::vector<double> hits;
  size_t idx = 0;
  for (int z = 0; z < D; ++z)
    for (int y = 0; y < H; ++y) {
      Eigen::Vector3d const o = (pixelToMesh * Eigen::Vector4d(0, y, z, 1)).head<3>();
      double const py = o.y() + eps * 0.7548776662, pz = o.z() + eps * 0.5698402910;
      hits.clear();
      for (auto const& t : F) {
        Eigen::Vector3d const& a = V[size_t(t[0])];
        Eigen::Vector3d const& b = V[size_t(t[1])];
        Eigen::Vector3d const& c = V[size_t(t[2])];
        if (py < std::min({a.y(), b.y(), c.y()}) || py > std::max({a.y(), b.y(), c.y()}) ||
            pz < std::min({a.z(), b.z(), c.z()}) || pz > std::max({a.z(), b.z(), c.z()}))
          continue;
        // Barycentric coordinates of (py, pz) in the triangle's y-z projection.
        double const det = (b.y() - a.y()) * (c.z() - a.z()) - (c.y() - a.y()) * (b.z() - a.z());
        // A triangle seen edge-on by the row has no area in this projection and would divide by
        // zero.
        if (det == 0) continue;
        double const u = ((py - a.y()) * (c.z() - a.z()) - (c.y() - a.y()) * (pz - a.z())) / det;
        double const v = ((b.y() - a.y()) * (pz - a.z()) - (py - a.y()) * (b.z() - a.z())) / det;
        if (u < 0 || v < 0 || u + v > 1) continue;
        hits.push_back(a.x() + u * (b.x() - a.x()) + v * (c.x() - a.x()));
      }
      std::sort(hits.begin(), hits.end());
      size_t next = 0;
      for (int x = 0; x < W; ++x, ++idx) {
        // Hits and px both ascend, so next never moves back and holds the number of crossings left
        // of the centre. With hits at 2.5 and 6.5, origin 0 and spacing 1, voxels 3 to 6 see one
        // crossing and get 1, while voxel 7 sees two and gets 0. In a closed mesh the crossings to
        // the right have the same parity.
        double const px = o.x() + ax.x() * x;
        while (next < hits.size() && hits[next] < px) ++next;
        target.setElementFromDouble(idx, next % 2 == 1 ? 1.0 : 0.0);
      }
    }
  return true;
}

}  // namespace Tessarin::MeshToLabelMap
