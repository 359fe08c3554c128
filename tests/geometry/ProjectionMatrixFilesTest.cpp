/*
 * Writes cone-beam geometries to matrix files in a temporary folder, loads them back and compares
 * matrices or projected pixels. The formats differ in what survives: OpenGL matrices return almost
 * exactly, OpenCV ones only up to scale, and iso-matrices bit for bit. Loading a projection file
 * also recovers distances and angle range from the matrices, for which the target geometry must
 * already know its detector size. Further tests feed hand-written files to the reader and check
 * that refused saves and loads change neither files nor geometry.
 */
#include "geometry/ProjectionMatrixFiles.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <fstream>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "geometry/ConeBeamGeometry.h"

using namespace Tessarin;
using namespace Tessarin::CT;
namespace Files = CT::ProjectionMatrixFiles;

namespace {

constexpr int kWidth = 64, kHeight = 48, kFrames = 12;

// The test framework builds a new fixture for each test, so changes to g and files in dir do not
// carry over to the next.
class ProjectionMatrixFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = Filesystem::createTemporaryDirectory("matrices");
    g.sourceDetDistance = 1200;
    g.sourcePatDistance = 800;
    // Pixels of 0.5 mm: 64 x 0.5 = 32 mm and 48 x 0.5 = 24 mm. These sizes belong to kWidth and
    // kHeight and must change with them.
    g.detSizeX = 64 * 0.5;
    g.detSizeY = 48 * 0.5;
    g.angleRange = 200;
    g.detShearX = 1.5;
    g.detOffsetX = 2;
    g.reconRotX = 3;
  }
  void TearDown() override { Filesystem::removeAll(dir); }

  void write(std::string const& name, std::string const& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test loads it.
    std::ofstream(dir + "/" + name) << text;
  }
  static double relativeError(Eigen::Matrix4d const& a, Eigen::Matrix4d const& b) {
    return (a - b).norm() / b.norm();
  }

  std::string dir;
  ConeBeamGeometry g;
};

TEST_F(ProjectionMatrixFilesTest, SavedMatricesLoadBackEveryFrame) {
  ConeBeamGeometry const original = g;
  // An empty name selects the format's default file name, here P_GL.txt.
  ASSERT_TRUE(Files::save(g, dir, kFrames, kWidth, kHeight, "", Files::OpenGL));
  // Starting from a copy of g supplies the detector size that loading projection matrices
  // requires.
  ConeBeamGeometry loaded = g;
  ASSERT_TRUE(Files::load(loaded, dir + "/P_GL.txt", kWidth, kHeight, Files::OpenGL));
  ASSERT_EQ(loaded.projectionMatrices.size(), size_t(kFrames));
  for (int i = 0; i < kFrames; ++i)
    EXPECT_LT(relativeError(loaded.matrix(i, kFrames), original.matrix(i, kFrames)), 1e-12) << "frame " << i;
  EXPECT_NEAR(loaded.angleRange, 200, 1e-6);
  EXPECT_NEAR(loaded.sourceDetDistance, 1200, 1e-6);
  // The rotation of 3 set in SetUp is now part of the loaded matrices; keeping it here too would
  // apply it twice.
  EXPECT_EQ(loaded.reconRotX, 0) << "the shared iso-matrix is the identity";

  // OpenCV matrices are known up to scale: compare the pixels of a few world points.
  ASSERT_TRUE(Files::save(g, dir, kFrames, kWidth, kHeight, "", Files::OpenCV));
  ConeBeamGeometry cv = g;
  ASSERT_TRUE(Files::load(cv, dir + "/P_CV.txt", kWidth, kHeight, Files::OpenCV));
  for (int i = 0; i < kFrames; ++i) {
    auto const a = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(cv.matrix(i, kFrames), kWidth,
                                                                                     kHeight);
    auto const b = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(original.matrix(i, kFrames),
                                                                                     kWidth, kHeight);
    for (Eigen::Vector3d p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(30, -20, 10), Eigen::Vector3d(-5, 40, -25)})
      EXPECT_LT((ProjectiveGeometry::project(a, p) - ProjectiveGeometry::project(b, p)).norm(), 1e-9) << i;
  }
}

// A file whose rows count upwards (row 0 at the bottom: the pixel matrices mirrored in v, det < 0) loads into
// matrices that project every point where the file does, in front of the source, with the file's distances.
TEST_F(ProjectionMatrixFilesTest, MirroredMatricesLoadAsGiven) {
  std::string text;
  std::vector<Eigen::Matrix<double, 3, 4>> file;
  for (int i = 0; i < kFrames; ++i) {
    Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
    // Maps v to 47 - v, so rows 0 and 47 change places. The factor has determinant -1, which flips
    // the handedness of each matrix.
    F.row(1) << 0, -1, kHeight - 1;
    file.push_back(F * ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, kFrames), kWidth,
                                                                                        kHeight));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) text += " " + std::to_string(file.back()(r, c));
    text += "\n";
  }
  write("mirrored.txt", text);
  ConeBeamGeometry loaded = g;
  ASSERT_TRUE(Files::load(loaded, dir + "/mirrored.txt", kWidth, kHeight, Files::OpenCV));
  EXPECT_NEAR(loaded.sourceDetDistance, 1200, 1.0);
  EXPECT_NEAR(loaded.sourcePatDistance, 800, 1.0);
  for (int i = 0; i < kFrames; ++i) {
    Eigen::Matrix4d const G = loaded.matrix(i, kFrames);
    auto const a = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(G, kWidth, kHeight);
    for (Eigen::Vector3d p : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(30, -20, 10), Eigen::Vector3d(-5, 40, -25)}) {
      EXPECT_LT((ProjectiveGeometry::project(a, p) - ProjectiveGeometry::project(file[i], p)).norm(), 1e-3) << i;
      // A matrix and its negative project to the same pixel, so the comparison above cannot tell
      // them apart. Only the sign of w shows on which side of the source a point lies.
      EXPECT_GT((G * p.homogeneous()).w(), 0) << "in front of the source, frame " << i;
    }
  }
}

TEST_F(ProjectionMatrixFilesTest, IsoMatricesRoundTrip) {
  g.frameIsoMatrices.assign(3, Eigen::Matrix4d::Identity());
  // One third has no finite decimal form, so the exact comparison below holds only if enough
  // digits are written to restore the same double.
  g.frameIsoMatrices[1](0, 3) = 1.0 / 3.0;
  g.frameIsoMatrices[2](1, 3) = -7.25;
  Eigen::Matrix4d const shared = g.isoMatrix();
  ASSERT_TRUE(Files::save(g, dir, 3, kWidth, kHeight, "iso.txt", Files::IsoMatrices));
  ConeBeamGeometry loaded;
  ASSERT_TRUE(Files::load(loaded, dir + "/iso.txt", kWidth, kHeight, Files::IsoMatrices));
  ASSERT_EQ(loaded.frameIsoMatrices.size(), 3u);
  // The file stores each frame's matrix multiplied by the shared one, which is not the identity
  // because of reconRotX. After loading, the product sits in the frame entries and the shared
  // matrix is the identity, so nothing is applied twice.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loaded.frameIsoMatrices[i], g.frameIsoMatrices[i] * shared) << i;
  EXPECT_TRUE(loaded.isoMatrix().isIdentity(0));
}

TEST_F(ProjectionMatrixFilesTest, SaveAllCreatesTheFolderAndThreeFiles) {
  // Neither a nor b exists yet, so saving has to create both levels.
  std::string const folder = dir + "/a/b";
  ASSERT_TRUE(g.saveMatrices(folder, kFrames, kWidth, kHeight, "", ConeBeamGeometry::All));
  for (char const* name : {"P_CV.txt", "P_GL.txt", "IsoMatrices.txt"})
    EXPECT_TRUE(Filesystem::isFile(folder + "/" + name)) << name;
  EXPECT_EQ(Filesystem::listFiles(folder).size(), 3u) << "no temporary file is left";
}

TEST_F(ProjectionMatrixFilesTest, RefusedSavesTouchNoFile) {
  write("IsoMatrices.txt", "previous");
  g.frameIsoMatrices.assign(2, Eigen::Matrix4d::Identity());
  Log::ScopedCapture log;
  // Two matrices for three frames are refused before the file is opened for writing, so the
  // earlier content survives.
  EXPECT_FALSE(Files::save(g, dir, 3, kWidth, kHeight, "", Files::IsoMatrices));
  EXPECT_TRUE(log->containsText("The number of iso-matrices does not match with the number of frames!"));
  EXPECT_EQ(Filesystem::readText(dir + "/IsoMatrices.txt").value_or(""), "previous");
  // The Ini format can be loaded but not saved.
  EXPECT_FALSE(Files::save(g, dir, 3, kWidth, kHeight, "x.dat", Files::Ini));
  EXPECT_FALSE(Filesystem::exists(dir + "/x.dat"));
}

TEST_F(ProjectionMatrixFilesTest, ReaderLayout) {
  // 16 numbers over four lines, then an incomplete matrix.
  write("iso.txt", "1 0 0 5\n0 1 0\n6 0 0 1 7\n0 0 0 1\n1 2 3");
  ConeBeamGeometry loaded;
  ASSERT_TRUE(Files::load(loaded, dir + "/iso.txt", kWidth, kHeight, Files::IsoMatrices));
  ASSERT_EQ(loaded.frameIsoMatrices.size(), 1u);
  EXPECT_EQ(loaded.frameIsoMatrices[0](0, 3), 5);
  EXPECT_EQ(loaded.frameIsoMatrices[0](1, 3), 6);
  EXPECT_EQ(loaded.frameIsoMatrices[0](2, 3), 7);
}

TEST_F(ProjectionMatrixFilesTest, FailedLoadsLeaveTheGeometryUntouched) {
  // Gives the geometry recognisable content in each place a load writes to, so that a partial
  // overwrite shows in the checks below.
  g.frameIsoMatrices.assign(kFrames, Eigen::Matrix4d::Identity());
  g.projectionMatrices.assign(2, Eigen::Matrix4d::Identity() * 2);
  g.useMotion = true;
  write("one.txt", " 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n");
  write("bad.txt", " 1 0 0 0 0 1 x 0 0 0 1 0 0 0 0 1\n");
  struct Case {
    std::string file;
    int format;
    std::string message;
  };
  // A single matrix is refused in both projection formats, while the same file is a valid
  // iso-matrix file at the end of this test. All is an option for saving only.
  for (Case const& c : {Case{"one.txt", Files::OpenGL, "Loaded file was empty!"},
                        Case{"one.txt", Files::OpenCV, "Loaded file was empty!"},
                        Case{"bad.txt", Files::IsoMatrices, "I/O error occurred: "},
                        Case{"missing.txt", Files::OpenGL, "Could not open "},
                        Case{"one.txt", Files::All, "not supported"}}) {
    ConeBeamGeometry loaded = g;
    Log::ScopedCapture log;
    EXPECT_FALSE(Files::load(loaded, dir + "/" + c.file, kWidth, kHeight, c.format)) << c.file;
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamGeometry", c.message)) << c.file;
    EXPECT_EQ(loaded.frameIsoMatrices.size(), size_t(kFrames));
    EXPECT_EQ(loaded.projectionMatrices, g.projectionMatrices);
    EXPECT_EQ(loaded.reconRotX, 3);
    EXPECT_TRUE(loaded.useMotion);
  }
  // One matrix is a valid iso-matrix file.
  ConeBeamGeometry loaded = g;
  EXPECT_TRUE(Files::load(loaded, dir + "/one.txt", kWidth, kHeight, Files::IsoMatrices));
  // The 12 matrices from before are replaced, not extended.
  EXPECT_EQ(loaded.frameIsoMatrices.size(), 1u);
}

TEST_F(ProjectionMatrixFilesTest, ProjectionLoadNeedsAPixelSize) {
  ASSERT_TRUE(Files::save(g, dir, kFrames, kWidth, kHeight, "", Files::OpenGL));
  // A default geometry has a detector size of 0, so no pixel size can be derived from it and the
  // otherwise valid file is refused.
  ConeBeamGeometry loaded;
  Log::ScopedCapture log;
  EXPECT_FALSE(Files::load(loaded, dir + "/P_GL.txt", kWidth, kHeight, Files::OpenGL));
  EXPECT_TRUE(loaded.projectionMatrices.empty());
}

TEST_F(ProjectionMatrixFilesTest, IniGeometry) {
  // Tracker = camera, image frame 100 mm in front of the camera: the source sits at the camera origin.
  std::string const identity = "1\t\t0\t\t0\t\t0,0\t\t1\t\t0\t\t0,0\t\t0\t\t1\t\t0,0\t\t0\t\t0\t\t1";
  // Commas separate the columns of the matrix and tabs the numbers within one, so the last group
  // holds the translation (0, 0, -100).
  std::string const toImage = "1\t\t0\t\t0\t\t0,0\t\t1\t\t0\t\t0,0\t\t0\t\t1\t\t0,0\t\t0\t\t-100\t\t1";
  std::string const text = "[General]\nCArmTrackerToCamTrafo=" + identity + "\nCArmTrackerToImageTrafo=" + toImage +
                           "\nPatientTrackerToCamTrafo=" + identity + "\nFocalPoint=0, 0, -100\nSensorPixelSize=0.5\n";
  write("frame.dat", text);
  ConeBeamGeometry loaded;
  ASSERT_TRUE(Files::load(loaded, dir + "/frame.dat", kWidth, kHeight, Files::Ini));
  ASSERT_EQ(loaded.projectionMatrices.size(), 1u);
  // The detector size comes from the file's pixel size and the image size passed in: 64 * 0.5 = 32
  // and 48 * 0.5 = 24.
  EXPECT_DOUBLE_EQ(loaded.detSizeX, 32);
  EXPECT_DOUBLE_EQ(loaded.detSizeY, 24);
  EXPECT_LT((loaded.isoMatRotCtr - Eigen::Vector3d(0, 0, 50)).norm(), 1e-12);
  // A second file appends the next frame.
  ASSERT_TRUE(Files::load(loaded, dir + "/frame.dat", kWidth, kHeight, Files::Ini));
  EXPECT_EQ(loaded.modelViewMatrices.size(), 2u);

  // The first matrix has 2 numbers instead of 16, while the other entries are complete.
  write("short.dat", "[General]\nCArmTrackerToCamTrafo=1\t\t0\nCArmTrackerToImageTrafo=" + toImage +
                         "\nPatientTrackerToCamTrafo=" + identity + "\nFocalPoint=0, 0, -100\nSensorPixelSize=0.5\n");
  // Same content as the accepted frame.dat, so only the upper-case extension can cause the
  // refusal.
  write("upper.DAT", text);
  write(".dat", text);
  for (std::string name : {"short.dat", "upper.DAT", ".dat"}) {
    ConeBeamGeometry other;
    Log::ScopedCapture log;
    EXPECT_FALSE(Files::load(other, name == ".dat" ? std::string(".dat") : dir + "/" + name, kWidth, kHeight,
                             Files::Ini))
        << name;
    EXPECT_TRUE(other.projectionMatrices.empty());
    EXPECT_EQ(other.detSizeX, 0);
  }
}

}  // namespace
