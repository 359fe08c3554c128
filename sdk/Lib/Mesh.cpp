/*
 * Holds a triangle surface as separate vertex, face and normal arrays and derives normals, bounds
 * and topology from them on request. The setters do not check the arrays against each other, so
 * isValid is what tells whether the faces can be followed.
 */
#include "Lib/Mesh.h"

#include <fmt/format.h>

#include <map>
#include <utility>

namespace Tessarin {

Mesh::Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces)
    : m_vertices(std::move(vertices)), m_faces(std::move(faces)) {}

void Mesh::setVertices(std::vector<Eigen::Vector3d> vertices) {
  m_vertices = std::move(vertices);
  // Normals survive a change of positions with an equal count; call computeVertexNormals when the
  // shape has changed.
  if (m_normals.size() != m_vertices.size()) m_normals.clear();
}

Eigen::AlignedBox3d Mesh::bounds() const {
  // Without vertices the box stays empty, as Eigen default-constructs it.
  Eigen::AlignedBox3d box;
  for (auto const& v : m_vertices) box.extend(v);
  return box;
}

std::string Mesh::describe() const { return fmt::format("Mesh of {} vertices, {} faces", numVertices(), numFaces()); }

bool Mesh::isValid() const {
  int const n = numVertices();
  for (auto const& f : m_faces)
    if (f.minCoeff() < 0 || f.maxCoeff() >= n) return false;
  return true;
}

// The face number and its vertex indices must be valid, as nothing is checked here.
Eigen::Vector3d Mesh::faceNormal(int face) const {
  Eigen::Vector3i const& f = m_faces[static_cast<std::size_t>(face)];
  Eigen::Vector3d const n = (m_vertices[f[1]] - m_vertices[f[0]]).cross(m_vertices[f[2]] - m_vertices[f[0]]);
  double const len = n.norm();
  return len > 0.0 ? Eigen::Vector3d(n / len) : Eigen::Vector3d::Zero();
}

void Mesh::computeVertexNormals() {
  // Vertices without a usable face, and all vertices of an invalid mesh, keep this zero normal.
  m_normals.assign(m_vertices.size(), Eigen::Vector3d::Zero());
  if (!isValid()) return;
  for (auto const& f : m_faces) {
    // The cross product's length is twice the area: an area-weighted sum.
    Eigen::Vector3d const n = (m_vertices[f[1]] - m_vertices[f[0]]).cross(m_vertices[f[2]] - m_vertices[f[0]]);
    for (int k = 0; k < 3; ++k) m_normals[f[k]] += n;
  }
  for (auto& n : m_normals) {
    double const len = n.norm();
    if (len > 0.0) n /= len;
  }
}

bool Mesh::isManifold() const {
  if (m_faces.empty() || !isValid()) return false;
  std::map<std::pair<int, int>, int> edges;
  for (auto const& f : m_faces)
    for (int k = 0; k < 3; ++k) {
      int a = f[k], b = f[(k + 1) % 3];
      // Sorting the ends makes 2-5 and 5-2 one key. A tetrahedron's 12 face sides then give 6
      // edges counted twice; a lone triangle gives counts of 1 and fails.
      if (a > b) std::swap(a, b);
      ++edges[{a, b}];
    }
  for (auto const& [edge, count] : edges)
    if (count != 2) return false;
  return true;
}

}  // namespace Tessarin
