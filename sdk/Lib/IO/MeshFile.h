#pragma once
// Reading triangle surfaces from STL (binary or ASCII) and Wavefront OBJ files, chosen by the
// file extension (".stl", ".obj"). Coordinates are taken as millimetres in the mesh's own frame.
// STL repeats each corner per facet; equal corners are merged into one vertex so that the surface
// is connected (closed surfaces stay manifold). OBJ polygons are fanned into triangles; texture
// and normal indices are ignored, negative (relative) indices are resolved.
// Counts read from a file are checked against its size before anything is allocated; a failed
// load returns null and names the file and the line or facet.
// Tests: tests/sdk/LibIO/MeshFileTest.cpp.
#include "Lib/IO/IoResult.h"

#include <memory>
#include <string>

namespace Tessarin {
class Mesh;
}

namespace Tessarin::IO {

/// Whether the path names a mesh file this reader takes (by extension, case-insensitive).
bool isMeshFile(std::string const& path);
/// Reads the file into a new mesh named after the file's stem; null on failure, with the reason
/// in `result` (when given) and in the log.
std::unique_ptr<Mesh> loadMesh(std::string const& path, IoResult* result = nullptr);

}  // namespace Tessarin::IO
