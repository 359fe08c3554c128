/*
 * Runs two compute passes for each result, with the integer work texture between them. For
 * distances, the first pass searches the triangles and the second stores the outcome in the float
 * image; for labels, the first records row crossings and the second turns their parity into inside
 * or outside. Triangles and matrices are prepared in double on the CPU, moved close to the origin
 * and only then cast to float. Each function clears the work texture before use, so the two can
 * share it, but not at the same time. A current OpenGL context is required throughout.
 */
#include "simulation/SyntheticCTFromMeshGpu.h"

#include "Core/Log.h"
#include "GL/Buffer.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/Program.h"
#include "GL/Texture.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImage.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin::CT::SyntheticCTFromMeshGpu {

namespace {

constexpr char kCategory[] = "CT.SyntheticCTFromMesh";
// Also passed to the search program as _chunkSize, so that spheres and triangle runs stay in step.
constexpr int kChunk = 32;   // triangles per bounding sphere
constexpr int kLocal = 8;    // local size of the programs in x and y
// Positive infinity as float bits. Non-negative floats keep their order when their bits are read
// as unsigned integers, so every finite distance compares below this start value.
constexpr GLuint kInfinityBits = 0x7F800000u;

// Rounds up so that the last voxels are covered: 17 voxels need 3 groups, which span 24, so
// invocations can lie beyond the grid.
int groups(int n) { return (n + kLocal - 1) / kLocal; }

/// The triangles relative to `centre` (float keeps its precision near the grid), three vec4 per triangle.
std::vector<Eigen::Vector4f> triangles(Mesh const& mesh, Eigen::Vector3d const& centre) {
  std::vector<Eigen::Vector4f> out;
  out.reserve(mesh.faces().size() * 3);
  for (auto const& f : mesh.faces())
    for (int k = 0; k < 3; ++k) {
      // Subtracted in double, before the cast. Near 100000 floats are about 0.008 apart, so a
      // vertex at 100000.01 would lose its fraction, while 0.01 relative to a centre at 100000
      // survives.
      Eigen::Vector3d const v = mesh.vertices()[std::size_t(f[k])] - centre;
      out.emplace_back(float(v.x()), float(v.y()), float(v.z()), 0.f);
    }
  return out;
}

/// Bounding spheres of consecutive runs of kChunk triangles, widened to cover float rounding.
std::vector<Eigen::Vector4f> chunkSpheres(std::vector<Eigen::Vector4f> const& tri) {
  std::size_t const n = tri.size() / 3;
  std::vector<Eigen::Vector4f> out;
  for (std::size_t first = 0; first < n; first += kChunk) {
    Eigen::AlignedBox3d box;
    // The last run may be shorter: 70 triangles give runs of 32, 32 and 6.
    std::size_t const end = std::min(n, first + kChunk);
    for (std::size_t k = 3 * first; k < 3 * end; ++k) box.extend(tri[k].head<3>().cast<double>());
    Eigen::Vector3d const c = box.center();
    double r = 0;
    // The farthest vertex is enough, since a triangle lies within any sphere that holds its three
    // corners.
    for (std::size_t k = 3 * first; k < 3 * end; ++k) r = std::max(r, (tri[k].head<3>().cast<double>() - c).norm());
    // With r = 10 and the centre 99 from the origin this gives 10.001 + 0.01 = 10.011. The second
    // term grows with the centre's distance, as float rounding does. A sphere that is too small
    // could rule out the chunk holding the nearest triangle.
    r = r * (1 + 1e-4) + 1e-4 * (c.norm() + 1);
    out.emplace_back(float(c.x()), float(c.y()), float(c.z()), float(r));
  }
  return out;
}

/// The image's texture as the programs write it, or null (logged) when it does not fit.
GL::Texture* writable(SharedImage& target, GLenum internalFormat, GL::Texture const& work) {
  // Work and image are bound to the same program and must describe the same grid, hence the
  // comparison of size and of 2-D or 3-D target.
  GlImage* g = target.gl();
  if (!g || !g->valid() || g->texture().internalFormat() != internalFormat || g->isInteger() ||
      g->texture().size() != work.size() || g->texture().target() != work.target() ||
      work.internalFormat() != GL_R32UI) {
    Log::error(kCategory, "The GPU image or the work texture does not fit the grid");
    return nullptr;
  }
  return &g->texture();
}

std::unique_ptr<GL::Program> program(std::string const& name, std::string const& stage, bool volume) {
  // One shader source serves both passes of a result; the define selects the pass, and VOLUME must
  // match the kind of texture that gets bound.
  std::string defines = "\n#define " + stage + "\n";
  if (volume) defines += "#define VOLUME\n";
  try {
    return GL::Program::createCompute(name, defines);
  } catch (std::exception const& e) {
    // A build failure ends here as a logged null, so callers test the pointer and need no handler
    // of their own.
    Log::error(kCategory, "{}", e.what());
    return nullptr;
  }
}

void clearWork(GL::Texture& work, GLuint value) {
  glClearTexImage(work.id(), 0, GL_RED_INTEGER, GL_UNSIGNED_INT, &value);
}

/// The grid's centre in mesh coordinates and the voxel-to-mesh matrix relative to it.
std::pair<Eigen::Vector3d, Eigen::Matrix4f> relative(Eigen::Matrix4d const& pixelToMesh, Eigen::Vector3i const& size) {
  // Voxel indices run from 0 to n - 1, so the middle of 5 voxels is 2 and that of 4 is 1.5.
  Eigen::Vector4d const mid((size.x() - 1) / 2.0, (size.y() - 1) / 2.0, (size.z() - 1) / 2.0, 1.0);
  Eigen::Vector3d const centre = (pixelToMesh * mid).head<3>();
  Eigen::Matrix4d rel = pixelToMesh;
  // Only the translation changes. The triangles are shifted by the same centre, so distances and
  // crossings stay the same.
  rel.block<3, 1>(0, 3) -= centre;
  return {centre, rel.cast<float>()};
}

}  // namespace

GL::Texture workTexture(Eigen::Vector3i const& size) {
  // The same rule has to hold for the image's own texture, because writable() refuses a pair with
  // different targets.
  auto const target = size.z() > 1 ? GL::TextureTarget::Texture3D : GL::TextureTarget::Texture2D;
  return GL::Texture::fromInternalFormat(target, size.x(), size.y(), size.z(), GL_R32UI);
}

bool distances(Mesh const& mesh, GL::Texture& work, SharedImage& target, Eigen::Matrix4d const& pixelToMesh) {
  if (mesh.numFaces() == 0) return false;
  GL::Texture* out = writable(target, GL_R32F, work);
  if (!out) return false;
  Eigen::Vector3i const size = out->size();
  bool const volume = out->is3D();
  auto search = program("TessarinCT/SyntheticCTFromMeshDistance.comp", "SEARCH", volume);
  auto store = program("TessarinCT/SyntheticCTFromMeshDistance.comp", "STORE", volume);
  if (!search || !store) return false;

  auto const [centre, rel] = relative(pixelToMesh, size);
  std::vector<Eigen::Vector4f> const tri = triangles(mesh, centre);
  std::vector<Eigen::Vector4f> const spheres = chunkSpheres(tri);
  GL::Buffer triBuffer(tri.size() * sizeof(Eigen::Vector4f), tri.data(), GL_STATIC_DRAW);
  GL::Buffer sphereBuffer(spheres.size() * sizeof(Eigen::Vector4f), spheres.data(), GL_STATIC_DRAW);
  // A few searches per voxel spread the triangles over more invocations; the grid's depth times their count
  // stays within the dispatch limit.
  int const searches = std::clamp(std::min<int>(8, int(spheres.size())), 1, std::max(1, 65535 / size.z()));

  // Must precede the search: values left from an earlier run could be smaller than the true
  // distances.
  clearWork(work, kInfinityBits);
  triBuffer.bindBase(GL_SHADER_STORAGE_BUFFER, 0);
  sphereBuffer.bindBase(GL_SHADER_STORAGE_BUFFER, 1);
  bool ok = search->enable();
  // After a failure ok skips the remaining bindings and dispatches, while the unbinding and
  // disabling below still run.
  ok = ok && search->setImageArgument("_work", work, GL_READ_WRITE);
  search->setArgument("_size", size);
  search->setArgument("_pixelToMesh", rel);
  search->setArgument("_triangles", int(tri.size() / 3));
  search->setArgument("_chunkSize", kChunk);
  search->setArgument("_groups", searches);
  // The searches are stacked along z. At a depth of 10000 their number is cut to 65535 / 10000 =
  // 6, which makes 60000 groups.
  ok = ok && search->dispatch(groups(size.x()), groups(size.y()), size.z() * searches);
  // The next pass reads the work texture through image access; without this barrier it might not
  // see what the search wrote.
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  search->unbindImages();
  search->disable();
  GL::Buffer::unbind(GL_SHADER_STORAGE_BUFFER);

  ok = ok && store->enable();
  ok = ok && store->setImageArgument("_work", work, GL_READ_ONLY);
  ok = ok && store->setImageArgument("_target", *out, GL_WRITE_ONLY);
  store->setArgument("_size", size);
  ok = ok && store->dispatch(groups(size.x()), groups(size.y()), size.z());
  // All barrier bits, because the finished image may next be sampled, read back or bound in some
  // other way.
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  store->unbindImages();
  store->disable();
  if (GL::checkError("synthetic CT distances") != GL_NO_ERROR) ok = false;
  if (!ok) {
    Log::error(kCategory, "The distance volume could not be computed on the GPU");
    return false;
  }
  // Reached only on success, so a failed run does not declare the GPU copy to be the current one.
  target.setDirtyGl();
  return true;
}

bool labels(Mesh const& mesh, GL::Texture& work, SharedImage& target, Eigen::Matrix4d const& pixelToMesh) {
  if (mesh.numFaces() == 0) return false;
  Eigen::Vector3d const ax = pixelToMesh.block<3, 1>(0, 0);
  // The first column is the step from one voxel to the next along a row. (2, 0, 0) passes; (0, 2,
  // 0) and (-1, 0, 0) take the detour through pixel space.
  if (!(ax.x() > 0) || std::abs(ax.y()) > 1e-9 * ax.x() || std::abs(ax.z()) > 1e-9 * ax.x()) {
    // Rows across the mesh's axes: the mesh taken into the grid's pixel space, where rows run along x. Inside
    // and outside are kept by any invertible affine map.
    Eigen::Matrix3d const A = pixelToMesh.topLeftCorner<3, 3>();
    double const det = A.determinant();
    // The determinant is compared with the cube of the largest entry, so the test does not depend
    // on scale: a uniform spacing of 0.001 gives 1e-9 against a limit of 1e-21. NaN fails the
    // negated comparison.
    if (!pixelToMesh.allFinite() || pixelToMesh.row(3) != Eigen::RowVector4d(0, 0, 0, 1) || !std::isfinite(det) ||
        !(std::abs(det) > 1e-12 * std::pow(A.cwiseAbs().maxCoeff(), 3))) {
      Log::error(kCategory, "The label grid's pose is not an invertible affine map");
      return false;
    }
    Eigen::Matrix4d const meshToPixel = pixelToMesh.inverse();
    std::vector<Eigen::Vector3d> vertices;
    vertices.reserve(mesh.vertices().size());
    for (auto const& v : mesh.vertices()) vertices.push_back((meshToPixel * v.homogeneous()).head<3>());
    // Recurses just once, since the identity's first column passes the test above. A mirroring map
    // reverses the triangles' winding, which does not change the parity of the crossings.
    return labels(Mesh(std::move(vertices), mesh.faces()), work, target, Eigen::Matrix4d::Identity());
  }
  GL::Texture* out = writable(target, GL_R8, work);
  if (!out) return false;
  Eigen::Vector3i const size = out->size();
  bool const volume = out->is3D();
  auto crossings = program("TessarinCT/SyntheticCTFromMeshLabels.comp", "CROSSINGS", volume);
  auto parity = program("TessarinCT/SyntheticCTFromMeshLabels.comp", "PARITY", volume);
  if (!crossings || !parity) return false;

  auto const [centre, rel] = relative(pixelToMesh, size);
  std::vector<Eigen::Vector4f> const tri = triangles(mesh, centre);
  GL::Buffer triBuffer(tri.size() * sizeof(Eigen::Vector4f), tri.data(), GL_STATIC_DRAW);
  // One search per 64 triangles, between 1 and 16: 20 triangles give 1, 640 give 10, and 1024 or
  // more give 16.
  int const searches = std::clamp(int(tri.size() / 3 / 64), 1, 16);
  // Far above float rounding of the coordinates, far below a voxel: rows keep off shared edges and vertices.
  float const offset = float(4e-6 * std::max(1.0, mesh.bounds().diagonal().norm()));

  // Zero, unlike the infinity used for distances: a row starts without crossings.
  clearWork(work, 0u);
  triBuffer.bindBase(GL_SHADER_STORAGE_BUFFER, 0);
  bool ok = crossings->enable();
  ok = ok && crossings->setImageArgument("_work", work, GL_READ_WRITE);
  crossings->setArgument("_size", size);
  crossings->setArgument("_pixelToMesh", rel);
  crossings->setArgument("_triangles", int(tri.size() / 3));
  crossings->setArgument("_groups", searches);
  // In mesh units: a bounding-box diagonal of 500 gives 0.002, and diagonals below 1 count as 1.
  crossings->setArgument("_offset", offset);
  // Groups are laid out over y and z, because the unit of work is a row along x; the third
  // dimension counts the searches.
  ok = ok && crossings->dispatch(groups(size.y()), groups(size.z()), searches);
  // The parity pass depends on every crossing written so far, so these writes must be visible
  // before it starts.
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  crossings->unbindImages();
  crossings->disable();
  GL::Buffer::unbind(GL_SHADER_STORAGE_BUFFER);

  ok = ok && parity->enable();
  ok = ok && parity->setImageArgument("_work", work, GL_READ_ONLY);
  ok = ok && parity->setImageArgument("_labels", *out, GL_WRITE_ONLY);
  parity->setArgument("_size", size);
  // Again one invocation per row, this time with a single layer, as the triangles are no longer
  // needed.
  ok = ok && parity->dispatch(groups(size.y()), groups(size.z()), 1);
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  parity->unbindImages();
  parity->disable();
  // Catches errors raised by GL calls that return no result of their own, such as the clear and
  // the barriers.
  if (GL::checkError("synthetic CT labels") != GL_NO_ERROR) ok = false;
  if (!ok) {
    Log::error(kCategory, "The label map could not be computed on the GPU");
    return false;
  }
  target.setDirtyGl();
  return true;
}

}  // namespace Tessarin::CT::SyntheticCTFromMeshGpu
