#pragma once
// Geometric queries on triangle meshes.
#include <vector>

#include <Eigen/Core>

#include "Core/LineSegment.h"

namespace Tessarin {
class Mesh;
}

namespace Tessarin::MeshProcessing::Geometry {

/// Points where the segment crosses the triangles (Moeller-Trumbore, both faces), ordered from the segment's
/// start to its end; a crossing exactly on an edge shared by two triangles is reported once.
std::vector<Eigen::Vector3d> intersection(std::vector<Eigen::Vector3d> const& vertices,
                                          std::vector<Eigen::Vector3i> const& triangles,
                                          Tessarin::Geometry::LineSegment const& segment);
/// The same in the mesh's own coordinates.
std::vector<Eigen::Vector3d> intersection(Mesh const& mesh, Tessarin::Geometry::LineSegment const& segment);

}  // namespace Tessarin::MeshProcessing::Geometry
