#pragma once
// Inside label map of a closed triangle mesh on the CPU: a voxel is labelled 1 when its centre lies inside
// the mesh (odd number of surface crossings along the +x ray from it), else 0. The voxel centres are given
// in the mesh's coordinates by `pixelToMesh`; the grid's x axis must be parallel to the mesh's x axis up to
// scale (an axis-aligned grid), which is what the rows are cast along.
// Tests: tests/sdk/Lib/MeshVolumesTest.cpp.
#include <Eigen/Core>

namespace Tessarin {

class Mesh;
class MemImage;

namespace MeshToLabelMap {

/// Fills the single-channel image `target` with 1 inside and 0 outside. False for a mesh without faces, a
/// multi-channel target or a grid whose rows are not parallel to the mesh's x axis.
bool compute(Mesh const& mesh, MemImage& target, Eigen::Matrix4d const& pixelToMesh);

}  // namespace MeshToLabelMap
}  // namespace Tessarin
