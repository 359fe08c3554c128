#pragma once
// Path lengths of X-rays through a closed mesh, rendered into the frames of a cone-beam set on the GPU.
// Every frame pixel gains the length (mm) of the ray from the source to the pixel's centre inside the mesh:
// each surface fragment adds its distance from the source, positive where the ray leaves the mesh (outward
// normal facing away from the source) and negative where it enters, with additive blending, so a closed,
// outward-oriented mesh sums to the length inside. Nothing is clipped near the source or behind the detector.
// Needs the host's OpenGL context current on the calling thread. Frames must hold one float channel; others
// are skipped (logged). Tests: tests/geometry/MeshProjectionTest.cpp.

namespace Tessarin {
class Mesh;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT::Utils {

/// Adds the mesh's path lengths to every frame of the set (the frames' GPU copies, marked as written).
/// False when nothing could be drawn (no cone-beam metadata, no GL program, an empty mesh).
bool meshForwardProjection(SharedImageSet& set, Mesh const& mesh);

}  // namespace Tessarin::CT::Utils
