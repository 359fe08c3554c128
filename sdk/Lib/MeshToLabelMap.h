#pragma once
// Inside label map of a closed triangle mesh on the CPU: a voxel is labelled 1 when its centre lies inside
// the mesh (odd number of surface crossings along the +x ray from it), else 0. The voxel centres are given
// in the mesh's coordinates by `pixelToMesh` (any invertible affine pose): rows are cast along the mesh's x
// axis when the grid's x axis is parallel to it, else the mesh is taken into the grid's pixel space first.
// Tests: tests/sdk/Lib/MeshVolumesTest.cpp.
#include <Eigen/Core>

namespace Tessarin {

class Mesh;
class MemImage;

namespace MeshToLabelMap {

/// Fills the single-channel image `target` with 1 inside and 0 outside. False for a mesh without faces, a
/// multi-channel target or a pose that is not an invertible affine map.
bool compute(Mesh const& mesh, MemImage& target, Eigen::Matrix4d const& pixelToMesh);

}  // namespace MeshToLabelMap
}  // namespace Tessarin
