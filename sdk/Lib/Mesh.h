#pragma once
// A triangle surface: vertices and normals in the mesh's own coordinates (mm), faces as vertex index triples.
#include "Lib/Data.h"

#include <Eigen/Core>

#include <vector>

namespace Tessarin {

class Mesh : public Data {
public:
  Mesh() = default;
  Mesh(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces);

  Kind kind() const override { return MESH; }
  Eigen::AlignedBox3d bounds() const override;
  std::string describe() const override;

  std::vector<Eigen::Vector3d> const& vertices() const { return m_vertices; }
  std::vector<Eigen::Vector3i> const& faces() const { return m_faces; }
  std::vector<Eigen::Vector3d> const& vertexNormals() const { return m_normals; }
  void setVertices(std::vector<Eigen::Vector3d> vertices);
  void setFaces(std::vector<Eigen::Vector3i> faces) { m_faces = std::move(faces); }
  void setVertexNormals(std::vector<Eigen::Vector3d> normals) { m_normals = std::move(normals); }
  int numVertices() const { return static_cast<int>(m_vertices.size()); }
  int numFaces() const { return static_cast<int>(m_faces.size()); }

  /// Whether every face indexes existing vertices.
  bool isValid() const;
  /// Unit normal of a face (zero for a degenerate face).
  Eigen::Vector3d faceNormal(int face) const;
  /// Area-weighted vertex normals from the faces.
  void computeVertexNormals();
  /// True when every edge is shared by exactly two faces (a closed 2-manifold surface).
  bool isManifold() const;

  Eigen::Vector4f const& crossSectionColor() const { return m_crossSectionColor; }
  void setCrossSectionColor(Eigen::Vector4f const& c) { m_crossSectionColor = c; }

private:
  std::vector<Eigen::Vector3d> m_vertices;
  std::vector<Eigen::Vector3i> m_faces;
  std::vector<Eigen::Vector3d> m_normals;
  Eigen::Vector4f m_crossSectionColor{1.f, 1.f, 0.f, 1.f};
};

}  // namespace Tessarin
