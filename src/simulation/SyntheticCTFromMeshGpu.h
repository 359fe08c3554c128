#pragma once
// The distance volume and the inside label map of a closed triangle mesh on the GPU (compute programs,
// OpenGL 4.3), for the synthetic CT from a mesh. Both fill the GPU copy of an image of the grid whose voxel
// centres `pixelToMesh` places in the mesh's coordinates, mark it written (setDirtyGl) and use `work`, a
// 32-bit unsigned integer texture (GL_R32UI) of the image's size, as scratch.
//  - distances: the unsigned distance (mesh units) from every voxel centre to the nearest triangle, into a
//    one-channel float image; every voxel is compared with every triangle chunk whose bounding sphere could
//    still hold a nearer point, so it is exact up to float rounding, like the CPU's cell search.
//  - labels: 1 inside, 0 outside, into a one-channel unsigned 8-bit image, by the parity of the crossings of
//    the voxel's row (the grid's rows must run along the mesh's x axis, as on the CPU).
// Both return false (logged in "CT.SyntheticCTFromMesh", nothing marked written) for a mesh without faces,
// an image of another type, a work texture that does not fit, or a program that cannot be built.
// Tests: tests/simulation/SyntheticCTFromMeshTest.cpp (against the CPU volumes and the closed forms).
#include <Eigen/Core>

namespace Tessarin {
class Mesh;
class SharedImage;
namespace GL {
class Texture;
}
}  // namespace Tessarin

namespace Tessarin::CT::SyntheticCTFromMeshGpu {

/// A work texture for a grid of this size (3-D, or 2-D for one slice); invalid when it cannot be made.
GL::Texture workTexture(Eigen::Vector3i const& size);

bool distances(Mesh const& mesh, GL::Texture& work, SharedImage& target, Eigen::Matrix4d const& pixelToMesh);
bool labels(Mesh const& mesh, GL::Texture& work, SharedImage& target, Eigen::Matrix4d const& pixelToMesh);

}  // namespace Tessarin::CT::SyntheticCTFromMeshGpu
