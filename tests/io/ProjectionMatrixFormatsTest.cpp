// The matrix text layouts: what the line reader accepts and refuses, exact round trips, file names, the
// detector spaces and the reflection correction.
#include "geometry/ProjectionMatrixFormats.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <fstream>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Lib/Geometry/ProjectiveGeometry.h"

using namespace Tessarin;
using namespace Tessarin::CT;
namespace Formats = CT::ProjectionMatrixFormats;

namespace {

class ProjectionMatrixFormatsTest : public ::testing::Test {
protected:
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("matrixformats"); }
  void TearDown() override { Filesystem::removeAll(dir); }
  std::string write(std::string const& name, std::string const& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  }
  std::string dir;
};

std::string identityLine(std::string const& separator) {
  std::string line;
  for (int k = 0; k < 16; ++k) line += separator + (k % 5 == 0 ? "1" : "0");
  return line + "\n";
}

TEST_F(ProjectionMatrixFormatsTest, ReaderAcceptsAndRefuses) {
  struct Case {
    char const* name;
    std::string text;
    size_t matrices;    // 0: the read fails
    char const* error;  // expected error text when it fails
  };
  std::string const fifteen = " 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0\n";
  Case const cases[] = {
      {"one space", identityLine(" "), 1, nullptr},
      {"two spaces", identityLine("  "), 1, nullptr},
      {"tabs", identityLine("\t"), 1, nullptr},
      {"CR LF", identityLine(" ").insert(identityLine(" ").size() - 1, "\r"), 1, nullptr},
      {"blank lines", "\n" + identityLine(" ") + "\n\n" + identityLine(" "), 2, nullptr},
      {"no final line feed", identityLine(" ") + identityLine(" ").substr(0, identityLine(" ").size() - 1), 2, nullptr},
      {"15 values", identityLine(" ") + fifteen, 0, "Expected 16 values per line, got 15 values."},
      {"not a number", " abc" + identityLine(" ").substr(2), 0, "Error converting string \"abc\" to double."},
      {"trailing characters", " 2.5abc" + identityLine(" ").substr(2), 0,
       "Error converting string \"2.5abc\" to double."},
      {"decimal comma", " 1,5" + identityLine(" ").substr(2), 0, "Error converting string \"1,5\" to double."},
      {"empty", "", 0, "Loaded file was empty!"},
      {"blank only", "\n  \n\n", 0, "Loaded file was empty!"},
  };
  for (Case const& c : cases) {
    std::vector<Eigen::Matrix4d> out{Eigen::Matrix4d::Zero()};
    Log::ScopedCapture log;
    bool const ok = Formats::readProjectionMatrices(write("m.txt", c.text), out);
    if (c.matrices > 0) {
      ASSERT_TRUE(ok) << c.name;
      ASSERT_EQ(out.size(), c.matrices) << c.name;
      for (auto const& m : out) EXPECT_TRUE(m.isIdentity(0)) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_TRUE(log->contains(Log::Error, "CT.ProjectionMatrixIoAlgorithm", c.error)) << c.name;
    }
  }
  Log::ScopedCapture log;
  std::vector<Formats::Matrix34d> cv;
  EXPECT_FALSE(Formats::readProjectionMatrices(dir + "/missing.txt", cv));
  EXPECT_TRUE(log->containsText("Could not open "));
  EXPECT_FALSE(Formats::readProjectionMatrices(write("cv.txt", identityLine(" ")), cv));
  EXPECT_TRUE(log->containsText("Expected 12 values per line, got 16 values."));
}

TEST_F(ProjectionMatrixFormatsTest, WrittenValuesReadBackBitExact) {
  Formats::Matrix34d P;
  P << 0.1234567, 1234567, -1e-300, 1.0 / 3.0,  //
      2.0 / 3.0, 1e300, 5e-324, -0.0,           //
      3.141592653589793, 1000.0000000001, -7, 1;
  std::vector<Eigen::MatrixXd> lines{P, 2 * P};
  std::string const text = Formats::matrixFileText(lines);
  EXPECT_EQ(text.front(), ' ');
  EXPECT_EQ(text.find("  "), std::string::npos) << "one space before every value";
  std::vector<Formats::Matrix34d> back;
  ASSERT_TRUE(Formats::readProjectionMatrices(write("P_CV.txt", text), back));
  ASSERT_EQ(back.size(), 2u);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(back[0](r, c), P(r, c)) << r << "," << c;
      EXPECT_EQ(back[1](r, c), 2 * P(r, c)) << r << "," << c;
    }
}

TEST_F(ProjectionMatrixFormatsTest, FileNames) {
  EXPECT_EQ(Formats::matrixFileName("geom", 0), "geom.txt");
  EXPECT_EQ(Formats::matrixFileName("geom.txt", 1), "geom.txt");
  EXPECT_EQ(Formats::matrixFileName("geom.txt.bak", 1), "geom.txt.bak");
  EXPECT_EQ(Formats::matrixFileName("", 0), "P_CV.txt");
  EXPECT_EQ(Formats::matrixFileName("", 1), "P_GL.txt");
  EXPECT_EQ(Formats::matrixFileName("", 2), "IsoMatrices.txt");
}

TEST_F(ProjectionMatrixFormatsTest, DetectorSpacesAreInverse) {
  int const w = 7, h = 4;
  Eigen::Vector2d const s(0.5, 0.25);
  Eigen::Matrix3d const A = Formats::pixelToImage(w, h, s);
  EXPECT_TRUE((A * Formats::imageToPixel(w, h, s)).isIdentity(1e-15));
  // Pixel centre (0, 0) lies half the grid left of and above the image centre.
  Eigen::Vector3d const corner = A * Eigen::Vector3d(0, 0, 1);
  EXPECT_DOUBLE_EQ(corner.x(), -0.5 * (w - 1) * s.x());
  EXPECT_DOUBLE_EQ(corner.y(), -0.5 * (h - 1) * s.y());
  EXPECT_TRUE((A * Eigen::Vector3d((w - 1) / 2.0, (h - 1) / 2.0, 1)).head<2>().isZero(1e-15));
}

TEST_F(ProjectionMatrixFormatsTest, ReflectionCorrection) {
  // A camera looking down +z from (0, 0, -1000) at a 512 x 256 detector; mirrored along x it has det R < 0.
  Eigen::Matrix3d K;
  K << 2000, 0, 255.5, 0, 2000, 127.5, 0, 0, 1;
  Formats::Matrix34d Rt;
  Rt << 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1000;
  Formats::Matrix34d const proper = K * Rt;
  Eigen::Matrix3d mirror = Eigen::Matrix3d::Identity();
  mirror(0, 0) = -1;
  mirror(0, 2) = 511;  // u -> 511 - u
  Formats::Matrix34d const mirrored = mirror * proper;
  Eigen::Vector2d const s(1, 1);
  Eigen::Vector3d const points[] = {{0, 0, 0}, {-40, 10, 30}, {25, -60, -10}};

  EXPECT_FALSE(Formats::isMirrored(proper));
  EXPECT_TRUE(Formats::isMirrored(mirrored));
  EXPECT_EQ(Formats::correctReflection(proper, 1, 0, 512, 256, s), proper) << "a proper rotation stays";

  // Flip X in pixel space undoes the mirror: column 0 and 511 trade places.
  Formats::Matrix34d const flipped = Formats::correctReflection(mirrored, 1, 0, 512, 256, s);
  for (auto const& p : points)
    EXPECT_LT((ProjectiveGeometry::project(flipped, p) - ProjectiveGeometry::project(proper, p)).norm(), 1e-9);
  // Flip Y mirrors the rows instead: v -> 255 - v, u as in the file.
  Formats::Matrix34d const flippedY = Formats::correctReflection(mirrored, 2, 0, 512, 256, s);
  for (auto const& p : points) {
    Eigen::Vector2d const a = ProjectiveGeometry::project(flippedY, p), b = ProjectiveGeometry::project(mirrored, p);
    EXPECT_NEAR(a.x(), b.x(), 1e-9);
    EXPECT_NEAR(a.y(), 255 - b.y(), 1e-9);
  }

  // No direction: the mirrored matrix is a valid camera and stays as it is, depth included.
  EXPECT_EQ(Formats::correctReflection(mirrored, 0, 0, 512, 256, s), mirrored);
  EXPECT_TRUE(Formats::projectionDefect(mirrored).empty());
  EXPECT_TRUE(Formats::projectionDefect(proper).empty());
  // Its negation is the same camera (a projection matrix is known up to its scale): not refused, and facingScan
  // gives back the sign with the scan in front, the one whose handedness isMirrored tells.
  Formats::Matrix34d const negated = -mirrored;
  EXPECT_TRUE(Formats::projectionDefect(negated).empty());
  EXPECT_TRUE(Formats::isMirrored(Formats::facingScan(negated)));
  EXPECT_EQ(Formats::facingScan(negated), mirrored);
  EXPECT_FALSE(Formats::isMirrored(Formats::facingScan(Formats::Matrix34d(-proper))));
  // A scan centre on the source's plane is seen by no ray.
  Formats::Matrix34d onPlane = proper;
  onPlane(2, 3) = 0;
  EXPECT_NE(Formats::projectionDefect(onPlane).find("on the source's plane"), std::string::npos);
}

}  // namespace
