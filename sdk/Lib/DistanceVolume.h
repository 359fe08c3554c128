#pragma once
// Distance volume of a triangle mesh on the CPU: every voxel centre of a grid gets its unsigned distance
// (world units) to the nearest triangle of the surface. The grid's voxel centres are given in the mesh's
// own coordinates by `pixelToMesh` (pixel index to mesh coordinates). Triangles are bucketed in a uniform
// cell grid and each voxel searches rings of cells outwards until no closer triangle can remain.
// Tests: tests/sdk/Lib/MeshVolumesTest.cpp.
#include <Eigen/Core>

namespace Tessarin {

class Mesh;
class MemImage;

namespace DistanceVolume {

/// Distance from p to the triangle (a, b, c), degenerate triangles included.
double pointTriangleDistance(Eigen::Vector3d const& p, Eigen::Vector3d const& a, Eigen::Vector3d const& b,
                             Eigen::Vector3d const& c);

/// Fills the single-channel image `target` (any pixel type; saturating stores) with the distances. False for
/// a mesh without faces or a multi-channel target.
bool compute(Mesh const& mesh, MemImage& target, Eigen::Matrix4d const& pixelToMesh);

}  // namespace DistanceVolume
}  // namespace Tessarin
