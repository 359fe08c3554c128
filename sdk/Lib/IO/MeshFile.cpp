/*
 * Turns an STL or OBJ file into a Mesh. loadMesh opens the file, picks a parser by extension and
 * lets it fill two local lists, corner positions and triangles of indices into them, which move
 * into the Mesh only after the parser has succeeded and found a triangle. readStl decides between
 * the binary and the ASCII parser, and both send their corners through a VertexMerger, while
 * readObj keeps the file's own vertex numbering. The parsers share one InputFile and its read
 * position, so a probe must leave that position where the next parser expects it.
 */
#include "Lib/IO/MeshFile.h"

#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/IO/InputFile.h"
#include "Lib/Mesh.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <map>

namespace Tessarin::IO {
namespace {

std::string extensionOf(std::string const& path) {
  return String::toLower(std::filesystem::path(path).extension().string());
}

// Merges equal corners (exact comparison: STL writers repeat the same binary value).
class VertexMerger {
public:
  // Returns the index of an equal earlier corner, or appends p. The size is taken before the
  // append, so it is the index p gets. Coordinates must be finite: a NaN has no place in the
  // ordering of the map's keys.
  int index(Eigen::Vector3d const& p) {
    auto [it, inserted] = m_index.try_emplace({p.x(), p.y(), p.z()}, static_cast<int>(m_vertices.size()));
    if (inserted) m_vertices.push_back(p);
    return it->second;
  }
  // Ends the merger's use: the vertices are moved out while the map still holds their indices.
  std::vector<Eigen::Vector3d> take() { return std::move(m_vertices); }

private:
  std::map<std::array<double, 3>, int> m_index;
  std::vector<Eigen::Vector3d> m_vertices;
};

// Reads three numbers starting at words[first] and ignores further words. On failure `out` may be
// partly overwritten.
bool parseTriple(std::vector<std::string> const& words, std::size_t first, Eigen::Vector3d& out) {
  if (words.size() < first + 3) return false;
  for (int k = 0; k < 3; ++k) {
    auto v = String::parseNumber<double>(words[first + k]);
    if (!v || !std::isfinite(*v)) return false;
    out[k] = *v;
  }
  return true;
}

IoResult readBinaryStl(InputFile& file, std::vector<Eigen::Vector3d>& vertices, std::vector<Eigen::Vector3i>& faces) {
  std::uint32_t count = 0;
  if (!file.seek(80) || !file.read(&count, 4)) return IoResult::failure(file.path(), "truncated STL header");
  // Dividing the remaining bytes avoids an overflowing product: 120 bytes left give 2 whole
  // facets, so a count of 3 is refused before the reserve below.
  if (file.remaining() / 50 < count)
    return IoResult::failure(file.path(), "the STL header announces " + std::to_string(count) +
                                              " facets but the file holds fewer");
  VertexMerger merger;
  faces.reserve(count);
  for (std::uint32_t f = 0; f < count; ++f) {
    unsigned char record[50];
    if (!file.read(record, sizeof(record))) return IoResult::failure(file.path(), "truncated facet " + std::to_string(f));
    Eigen::Vector3i face;
    for (int c = 0; c < 3; ++c) {
      float xyz[3];
      // A record is 50 bytes: the normal in bytes 0 to 11, which is skipped, then corners at 12,
      // 24 and 36, then two unused bytes. memcpy is needed because the floats are not aligned in
      // the byte buffer.
      std::memcpy(xyz, record + 12 + 12 * c, sizeof(xyz));
      Eigen::Vector3d const p(xyz[0], xyz[1], xyz[2]);
      if (!p.allFinite()) return IoResult::failure(file.path(), "facet " + std::to_string(f) + " has a non-finite corner");
      face[c] = merger.index(p);
    }
    faces.push_back(face);
  }
  vertices = merger.take();
  return IoResult::success();
}

// Line-based state machine: inFacet says whether a facet is open, and corners holds the indices
// gathered since it opened. Other keywords, such as "outer loop" or "endsolid", are passed over,
// so several solids in one file end up in one surface.
IoResult readAsciiStl(InputFile& file, std::vector<Eigen::Vector3d>& vertices, std::vector<Eigen::Vector3i>& faces) {
  VertexMerger merger;
  std::vector<int> corners;
  std::string line;
  int lineNumber = 1;  // the "solid" line is read already
  bool inFacet = false;
  while (file.readLine(line)) {
    ++lineNumber;
    auto const words = String::splitAny(line, " \t\r");
    if (words.empty()) continue;
    std::string const key = String::toLower(words[0]);
    auto bad = [&](std::string const& what) {
      return IoResult::failure(file.path(), "line " + std::to_string(lineNumber) + ": " + what);
    };
    if (key == "facet") {
      if (inFacet) return bad("facet inside a facet");
      inFacet = true;
      corners.clear();
    } else if (key == "vertex") {
      Eigen::Vector3d p;
      if (!inFacet || !parseTriple(words, 1, p)) return bad("expected \"vertex x y z\" inside a facet");
      corners.push_back(merger.index(p));
    } else if (key == "endfacet") {
      if (!inFacet || corners.size() != 3) return bad("a facet needs exactly three vertices");
      faces.emplace_back(corners[0], corners[1], corners[2]);
      inFacet = false;
    }
  }
  // A file cut off in the middle of a facet shows no bad line, so the open state is tested once
  // the lines run out.
  if (inFacet) return IoResult::failure(file.path(), "the last facet is not closed");
  vertices = merger.take();
  return IoResult::success();
}

IoResult readStl(InputFile& file, std::vector<Eigen::Vector3d>& vertices, std::vector<Eigen::Vector3i>& faces) {
  // A binary file's size is exactly 84 + 50 per facet; an ASCII file starts with "solid" (binary
  // headers may too, so the size decides first).
  std::uint32_t count = 0;
  unsigned char header[84];
  bool const hasHeader = file.size() >= 84 && file.read(header, 84);
  if (hasHeader) {
    std::memcpy(&count, header + 80, 4);
    // A count of 2 needs exactly 184 bytes. readBinaryStl seeks to the count itself, so the
    // position after this probe doesn't matter to it.
    if (file.size() == 84 + 50ull * count) return readBinaryStl(file, vertices, faces);
  }
  IoResult const notBinary = IoResult::failure(
      file.path(), "neither an ASCII STL nor a binary STL (its header announces " + std::to_string(count) +
                       " facets, which needs " + std::to_string(84 + 50ull * count) + " bytes, the file has " +
                       std::to_string(file.size()) + ")");
  std::string first;
  // The probe may have consumed 84 bytes, so the text attempt rewinds first. Reading the "solid"
  // line here is why readAsciiStl begins counting at 1.
  if (!file.seek(0) || !file.readLine(first) || String::toLower(String::trim(first)).rfind("solid", 0) != 0)
    return notBinary;
  IoResult r = readAsciiStl(file, vertices, faces);
  // A binary file whose header starts with "solid" parses as text without a facet.
  if (r && faces.empty() && hasHeader && std::memchr(header, 0, 84)) return notBinary;
  return r;
}

// Handles only "v" and "f" lines; other statements are skipped. Vertices aren't merged, because
// faces refer to them by their position in the file.
IoResult readObj(InputFile& file, std::vector<Eigen::Vector3d>& vertices, std::vector<Eigen::Vector3i>& faces) {
  std::string line;
  int lineNumber = 0;
  while (file.readLine(line)) {
    ++lineNumber;
    auto const words = String::splitAny(line, " \t\r");
    if (words.empty() || words[0][0] == '#') continue;
    auto bad = [&](std::string const& what) {
      return IoResult::failure(file.path(), "line " + std::to_string(lineNumber) + ": " + what);
    };
    if (words[0] == "v") {
      Eigen::Vector3d p;
      if (!parseTriple(words, 1, p)) return bad("expected \"v x y z\"");
      vertices.push_back(p);
    } else if (words[0] == "f") {
      if (words.size() < 4) return bad("a face needs at least three corners");
      std::vector<int> corners;
      for (std::size_t k = 1; k < words.size(); ++k) {
        // Only the part before the first slash counts: "7/2/5" gives 7, and a word without a slash
        // is taken whole.
        auto const index = String::parseNumber<long long>(words[k].substr(0, words[k].find('/')));
        if (!index || *index == 0) return bad("bad vertex index \"" + words[k] + "\"");
        long long const n = static_cast<long long>(vertices.size());
        // Positive indices start at 1 and negative ones count back from the newest vertex: with 4
        // vertices read, both 4 and -1 give 3.
        long long const i = *index > 0 ? *index - 1 : n + *index;
        if (i < 0 || i >= n) return bad("vertex index " + std::to_string(*index) + " refers to no vertex read so far");
        corners.push_back(static_cast<int>(i));
      }
      // Corners 0 1 2 3 become the triangles 0 1 2 and 0 2 3.
      for (std::size_t k = 1; k + 1 < corners.size(); ++k) faces.emplace_back(corners[0], corners[k], corners[k + 1]);
    }
  }
  return IoResult::success();
}

}  // namespace

// Must accept the same extensions as the choice of parser in loadMesh.
bool isMeshFile(std::string const& path) {
  std::string const ext = extensionOf(path);
  return ext == ".stl" || ext == ".obj";
}

std::unique_ptr<Mesh> loadMesh(std::string const& path, IoResult* result) {
  // Failures leave through here, so the log, `result` and the null return stay in step.
  auto fail = [&](IoResult const& r) -> std::unique_ptr<Mesh> {
    Log::log(Log::Error, "IO.Mesh", r.message);
    if (result) *result = r;
    return nullptr;
  };
  InputFile file;
  if (!file.open(path)) return fail(IoResult::failure(path, file.error()));
  std::vector<Eigen::Vector3d> vertices;
  std::vector<Eigen::Vector3i> faces;
  std::string const ext = extensionOf(path);
  IoResult r = ext == ".stl"   ? readStl(file, vertices, faces)
               : ext == ".obj" ? readObj(file, vertices, faces)
                               : IoResult::failure(path, "not a mesh file (.stl or .obj)");
  if (!r) return fail(r);
  if (faces.empty()) return fail(IoResult::failure(path, "the file holds no triangle"));
  auto mesh = std::make_unique<Mesh>(std::move(vertices), std::move(faces));
  mesh->setName(std::filesystem::path(path).stem().string());
  if (result) *result = IoResult::success();
  return mesh;
}

}  // namespace Tessarin::IO
