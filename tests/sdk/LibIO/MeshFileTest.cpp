// STL (binary and ASCII) and OBJ surfaces: a unit cube written by hand in each format reads back as
// the same closed surface (8 vertices, 12 faces, manifold, the cube's bounds); broken files are
// refused with the file and the place named.
#include "IoTestSupport.h"

#include "Lib/IO/MeshFile.h"
#include "Lib/Mesh.h"

#include <array>
#include <cstring>
#include <fstream>

namespace Tessarin::IO {
namespace {

using test::TempDir;

// The 12 triangles of the cube [0, 2]^3, outward orientation.
std::vector<std::array<Eigen::Vector3d, 3>> cubeTriangles() {
  // The bits of a corner's index choose its coordinates: bit 0 is x, bit 1 is y, bit 2 is z.
  // Corner 5 is binary 101 and lies at (2, 0, 2).
  std::array<Eigen::Vector3d, 8> c;
  for (int i = 0; i < 8; ++i) c[i] = Eigen::Vector3d(2.0 * (i & 1), 2.0 * ((i >> 1) & 1), 2.0 * ((i >> 2) & 1));
  // Each row runs counter-clockwise seen from outside. For the first, (c2 - c0) x (c3 - c0) points
  // along -z, out of the z = 0 side.
  int const quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<std::array<Eigen::Vector3d, 3>> out;
  for (auto const& q : quads) {
    // Both halves start at the quad's first corner and keep its winding, so the shared diagonal is
    // crossed in opposite directions, as a consistently oriented surface needs.
    out.push_back({c[q[0]], c[q[1]], c[q[2]]});
    out.push_back({c[q[0]], c[q[2]], c[q[3]]});
  }
  return out;
}

// The announced count is independent of the 12 facets written, so a caller can make the header
// disagree with the data.
void writeBinaryStl(std::string const& path, std::uint32_t announced) {
  std::ofstream f(path, std::ios::binary);
  char header[80] = "solid but binary";  // binary headers may start with "solid" too
  f.write(header, 80);
  f.write(reinterpret_cast<char const*>(&announced), 4);
  for (auto const& t : cubeTriangles()) {
    // The first three floats are the normal and stay zero; corner c, coordinate k goes to 3 + 3 *
    // c + k, so z of the last corner is at index 11.
    float record[12] = {};
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) record[3 + 3 * c + k] = static_cast<float>(t[c][k]);
    f.write(reinterpret_cast<char const*>(record), sizeof(record));
    // The attribute field of two bytes completes the facet: 48 + 2 = 50 bytes.
    f.put(0).put(0);
  }
}

void writeAsciiStl(std::string const& path) {
  std::ofstream f(path);
  f << "solid cube\n";
  for (auto const& t : cubeTriangles()) {
    f << "  facet normal 0 0 0\n    outer loop\n";
    for (auto const& p : t) f << "      vertex " << p.x() << " " << p.y() << " " << p.z() << "\n";
    f << "    endloop\n  endfacet\n";
  }
  f << "endsolid cube\n";
}

void writeObj(std::string const& path) {
  // Quads, "v/vt/vn" corners and one relative index: fanned into the same 12 triangles.
  std::ofstream f(path);
  f << "# cube\n";
  for (int i = 0; i < 8; ++i) f << "v " << 2 * (i & 1) << " " << 2 * ((i >> 1) & 1) << " " << 2 * ((i >> 2) & 1) << "\n";
  // OBJ counts vertices from 1, so these are the quads of cubeTriangles() plus one. With 8
  // vertices read, -3 means vertex 6. The file has no vt or vn lines, so those indices point at
  // nothing and must not stop the load.
  f << "f 1/1/1 3/1/1 4/1/1 2/1/1\nf 5 6 8 7\nf 1 2 6 5\nf 3 7 8 4\nf 1 5 7 3\nf 2 4 8 -3\n";
}

// STL repeats every corner, 36 for 12 triangles, so 8 vertices come out only if the reader merges
// equal positions; the manifold check depends on that too.
void expectCube(Mesh const& mesh) {
  EXPECT_EQ(mesh.numVertices(), 8);
  EXPECT_EQ(mesh.numFaces(), 12);
  EXPECT_TRUE(mesh.isValid());
  EXPECT_TRUE(mesh.isManifold());
  EXPECT_TRUE(mesh.bounds().min().isApprox(Eigen::Vector3d::Zero()));
  EXPECT_TRUE(mesh.bounds().max().isApprox(Eigen::Vector3d::Constant(2.0)));
}

TEST(MeshFile, EveryFormatReadsTheSameClosedCube) {
  TempDir dir;
  writeBinaryStl(dir.file("binary.stl"), 12);
  // The upper-case extension checks that the file type is recognized whatever the case.
  writeAsciiStl(dir.file("ascii.STL"));
  writeObj(dir.file("cube.obj"));
  for (std::string name : {"binary.stl", "ascii.STL", "cube.obj"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isMeshFile(dir.file(name)));
    IoResult r;
    auto mesh = loadMesh(dir.file(name), &r);
    ASSERT_TRUE(mesh) << r.message;
    expectCube(*mesh);
  }
  EXPECT_FALSE(isMeshFile(dir.file("volume.nrrd")));
}

TEST(MeshFile, BrokenFilesAreRefusedWithTheirPlace) {
  TempDir dir;
  // The sizes in the expected message follow from 84 + 13 * 50 = 734 and 84 + 12 * 50 = 684.
  writeBinaryStl(dir.file("short.stl"), 13);  // announces one facet more than it holds
  {
    std::ofstream f(dir.file("open.stl"));
    f << "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\nendsolid\n";
  }
  {
    std::ofstream f(dir.file("index.obj"));
    f << "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n";
  }
  {
    std::ofstream f(dir.file("empty.obj"));
    f << "v 0 0 0\n";
  }
  struct Case {
    std::string file, message;
  } const cases[] = {
      {"short.stl", "announces 13 facets, which needs 734 bytes, the file has 684"},
      {"open.stl", "line 7: a facet needs exactly three vertices"},
      {"index.obj", "line 4: vertex index 4 refers to no vertex read so far"},
      {"empty.obj", "the file holds no triangle"},
      {"missing.stl", "cannot open file"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file);
    IoResult r;
    EXPECT_FALSE(loadMesh(dir.file(c.file), &r));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find(c.file), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace Tessarin::IO
