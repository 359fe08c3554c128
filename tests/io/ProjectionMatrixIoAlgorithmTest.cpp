// The matrix I/O algorithm on its three targets: a 36-frame circular scan saved in every format and loaded
// back into legacy and generator-based targets, the INI shot, the refusals and what they leave behind, the
// configuration keys.
#include "geometry/ProjectionMatrixIoAlgorithm.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryUtils.h"
#include "plugin/CTAlgorithmFactory.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using Io = CT::ProjectionMatrixIoAlgorithm;
using Matrix34d = ProjectiveGeometry::Matrix34d;

namespace projection_matrix_io_algorithm_test {

// The round-trip tests build a scan from device parameters, save its matrices as text and load
// them into fresh targets, then compare frame by frame with what the source geometry computes.
// Targets are a bare ConeBeamGeometry, a set with legacy geometry, or a set with generator-based
// geometry. These constants tie the images, the algorithm's parameters and the conversions to one
// detector: 64 x 48 pixels at 0.8 give 51.2 x 38.4. The refusal tests use the same calls and check
// that the earlier geometry or files survive.
constexpr int kFrames = 36, kWidth = 64, kHeight = 48;
constexpr double kSpacing = 0.8;

/// The OpenCV form scaled to unit norm with a positive last entry: equal for equal projections.
Matrix34d normalized(Matrix34d const& P) {
  // A last entry of -500 and one of 500 both end up positive, so a matrix and its negation compare
  // equal. An all-zero matrix must not be passed, since its norm is 0.
  double const sign = P(2, 3) < 0 ? -1.0 : 1.0;
  return sign * P / P.norm();
}

// The pixel form depends on the image size, so this holds only for matrices of the 64 x 48
// detector.
Matrix34d cvOf(Eigen::Matrix4d const& gl) {
  return ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(gl, kWidth, kHeight);
}

class ProjectionMatrixIoAlgorithmTest : public ::testing::Test {
protected:
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("matrixio"); }
  void TearDown() override { Filesystem::removeAll(dir); }

  /// A circular legacy scan with a source offset, a detector offset and a tilted iso-matrix.
  static void circular(ConeBeamGeometry& g) {
    // The offset, shear and tilt are all non-zero, so a save or load that lost one of them would
    // miss the expected matrices. With useMatrices off, the scan is described by these parameters
    // and not by stored matrices.
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 600;
    g.detSizeX = kWidth * kSpacing;
    g.detSizeY = kHeight * kSpacing;
    g.angleRange = 350;
    g.detOffsetX = 5;
    g.detShearX = 3;
    g.reconRotX = 4;
    g.useMatrices = false;
  }
  // Builds 36 single-slice images of the common size and spacing. Pixel values are never set,
  // because the tests look only at the geometry. Without withGeometry the metadata stays as
  // makeConeBeamData made it, so whatever a test finds there afterwards came from the load.
  static std::unique_ptr<SharedImageSet> makeSet(bool withGeometry) {
    auto set = CT::Utils::makeConeBeamData();
    for (int i = 0; i < kFrames; ++i) {
      auto mem = TypedImage<float>::create(Eigen::Vector3i(kWidth, kHeight, 1), 1);
      mem->setSpacing(Eigen::Vector3d(kSpacing, kSpacing, 1), true);
      set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    }
    if (withGeometry) circular(ConeBeamMetadata::get(*set)->geometry());
    return set;
  }
  // Makes a set whose frames are described by generator-based geometry. The legacy parameters have
  // to be filled in first, since syncToModernGeometry converts what it finds. The half turn at
  // 700/400 differs from the 350 degree scan at 1000/600, so a load that left the frames alone
  // could not pass.
  static std::unique_ptr<SharedImageSet> makeModernSet() {
    auto set = makeSet(false);
    ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
    g.sourceDetDistance = 700;  // some other circle, replaced by the load
    g.sourcePatDistance = 400;
    g.detSizeX = kWidth * kSpacing;
    g.detSizeY = kHeight * kSpacing;
    g.angleRange = 180;
    g.useMatrices = false;
    ConeBeamMetadata::get(*set)->syncToModernGeometry();
    return set;
  }
  // Sets the four parameters common to every run, computes and returns the status. Frame count,
  // image size and spacing are not touched, so callers set those beforehand and they persist over
  // several runs. The output name is overwritten each time, with an empty one by default. Mode and
  // format are plain ints so that case tables and loops can pass them.
  static int run(Io& io, int mode, int format, std::string const& path, std::string const& name = {}) {
    io.p_mode.setValue(static_cast<Io::Mode>(mode));
    io.p_matrixFormat.setValue(static_cast<Io::MatrixSerializationFormat>(format));
    io.p_path.setValue(Filesystem::Path(path));
    io.p_outputFilename.setValue(name);
    io.compute();
    return io.status();
  }
  std::string write(std::string const& name, std::string const& text) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is returned.
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }

  std::string dir;
};

TEST_F(ProjectionMatrixIoAlgorithmTest, EveryFormatRoundTripsIntoLegacyAndGeneratorTargets) {
  auto source = makeSet(true);
  // A reference into the source set's metadata, so the source has to live until the last
  // comparison.
  ConeBeamGeometry const& original = ConeBeamMetadata::get(*source)->geometry();
  {
    Io io(*source);
    io.p_outputFilename.setValue("ignored");
    // The nested folder does not exist yet, so the save has to create it. When all formats are
    // saved, the given output name is not used and each file gets its standard name.
    ASSERT_EQ(run(io, Io::Save, Io::All, dir + "/out/deeper", "ignored"), 0);
  }
  std::string const out = dir + "/out/deeper/";
  for (char const* name : {"P_CV.txt", "P_GL.txt", "IsoMatrices.txt"}) EXPECT_TRUE(Filesystem::isFile(out + name));
  EXPECT_EQ(Filesystem::listFiles(dir + "/out/deeper").size(), 3u) << "no temporary file is left";

  // OpenGL into a fresh legacy set: the product of the stored matrices is the saved matrix.
  {
    auto target = makeSet(false);
    Io io(*target);
    io.p_frames.setValue(3);  // a set target works on its own frame count
    ASSERT_EQ(run(io, Io::Load, Io::OpenGL, out + "P_GL.txt"), 0);
    ConeBeamGeometry const& g = ConeBeamMetadata::get(*target)->geometry();
    EXPECT_EQ(io.p_frames.value(), kFrames);
    ASSERT_EQ(g.projectionMatrices.size(), size_t(kFrames));
    EXPECT_TRUE(g.useMatrices);
    for (int i = 0; i < kFrames; ++i) {
      // The OpenGL form keeps its scale through the file, so the matrices are compared directly,
      // with an error relative to their size.
      Eigen::Matrix4d const want = original.matrix(i, kFrames);
      EXPECT_LT((g.matrix(i, kFrames) - want).norm() / want.norm(), 1e-12) << "frame " << i;
    }
    // The refitted device parameters describe the same circle.
    EXPECT_NEAR(g.sourceDetDistance, 1000, 1e-6);
    EXPECT_NEAR(g.sourcePatDistance, 600, 1e-6);
    // Only the size of the range is checked, so the refit may describe the turn in either
    // direction.
    EXPECT_NEAR(std::abs(g.angleRange), 350, 1e-6);
  }
  // OpenCV (known up to scale) into a legacy set and into a geometry target.
  {
    auto target = makeSet(false);
    Io io(*target);
    ASSERT_EQ(run(io, Io::Load, Io::OpenCV, out + "P_CV.txt"), 0);
    // A bare geometry has no images to take sizes from, so frame count, image size and spacing
    // must be supplied through the parameters before the load.
    ConeBeamGeometry geometry;
    geometry.detSizeX = kWidth * kSpacing;
    Io onGeometry(&geometry);
    onGeometry.p_frames.setValue(kFrames);
    onGeometry.p_width.setValue(kWidth);
    onGeometry.p_height.setValue(kHeight);
    onGeometry.p_pixelSpacing.setValue(Eigen::Vector2d(kSpacing, kSpacing));
    ASSERT_EQ(run(onGeometry, Io::Load, Io::OpenCV, out + "P_CV.txt"), 0);
    for (ConeBeamGeometry const* g : {&ConeBeamMetadata::get(*target)->geometry(), &geometry})
      for (int i = 0; i < kFrames; ++i)
        EXPECT_LT((normalized(cvOf(g->matrix(i, kFrames))) - normalized(cvOf(original.matrix(i, kFrames)))).norm(),
                  1e-12)
            << "frame " << i;
  }
  // Both projection formats into a generator-based set: its frames take the saved projections.
  for (int format : {Io::OpenCV, Io::OpenGL}) {
    // Each format gets a fresh set, so the second load cannot pass on the result of the first.
    auto target = makeModernSet();
    ASSERT_FALSE(ConeBeamMetadata::get(*target)->usingLegacyGeometry);
    Io io(*target);
    ASSERT_EQ(run(io, Io::Load, format, out + (format == Io::OpenCV ? "P_CV.txt" : "P_GL.txt")), 0);
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_LT((normalized(GeometryUtils::matrixOpenCVToPixel(*target, i)) -
                 normalized(cvOf(original.matrix(i, kFrames))))
                    .norm(),
                1e-9)
          << "format " << format << " frame " << i;
      // Every frame has to know its place in the whole scan, for instance (35, 36) for the last
      // one.
      EXPECT_EQ(GeometryUtils::frameGeometry(*target, i)->persistentIndexAndRange, Eigen::Vector2i(i, kFrames));
    }
  }
  // Iso-matrices: a legacy target takes the per-frame products bit for bit.
  {
    ConeBeamGeometry geometry;
    Io io(&geometry);
    io.p_frames.setValue(kFrames);
    io.p_width.setValue(kWidth);
    io.p_height.setValue(kHeight);
    ASSERT_EQ(run(io, Io::Load, Io::IsoMatrices, out + "IsoMatrices.txt"), 0);
    ASSERT_EQ(geometry.frameIsoMatrices.size(), size_t(kFrames));
    // Exact equality is intended: the text must carry enough digits to restore each double. The
    // source has one iso-matrix for the whole scan, so all 36 lines hold the same values.
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(geometry.frameIsoMatrices[i], original.isoMatrix()) << i;
    // The tilt now lives in the per-frame matrices alone. If isoMatrix() carried it too, it would
    // be applied twice.
    EXPECT_TRUE(geometry.isoMatrix().isIdentity(1e-15));
  }
}

TEST_F(ProjectionMatrixIoAlgorithmTest, IsoMatricesMultiplyIntoGeneratorFrames) {
  auto target = makeModernSet();
  std::vector<Eigen::Matrix4d> before, iso;
  std::string text;
  for (int i = 0; i < kFrames; ++i) {
    // Taken before the load, which replaces the frames.
    before.push_back(GeometryUtils::matrixGlToImage(*target, i));
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The shift along x grows by 0.5 per frame, so matrices assigned to the wrong frame would be
    // noticed.
    m.topRightCorner<3, 1>() = Eigen::Vector3d(i * 0.5, -1.25, 2);
    iso.push_back(m);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) text += " " + std::to_string(m(r, c));
    text += "\n";
  }
  Io io(*target);
  ASSERT_EQ(run(io, Io::Load, Io::IsoMatrices, write("iso.txt", text)), 0);
  for (int i = 0; i < kFrames; ++i) {
    // The iso-matrix stands on the right, so it moves the world point before the frame's earlier
    // projection is applied.
    Matrix34d const want = cvOf(before[i] * iso[i]);
    EXPECT_LT((normalized(GeometryUtils::matrixOpenCVToPixel(*target, i)) - normalized(want)).norm(), 1e-9) << i;
  }
}

TEST_F(ProjectionMatrixIoAlgorithmTest, IniShotAppendsOneFrame) {
  // Tracker = camera = image frame, focal spot 1000 mm in front of the detector.
  std::string const identity = "1\t\t0\t\t0\t\t0\t\t0\t\t1\t\t0\t\t0\t\t0\t\t0\t\t1\t\t0\t\t0\t\t0\t\t0\t\t1";
  // With all three transforms set to the identity, the focal point and the detector share one
  // coordinate frame, and the expected numbers can be worked out by hand.
  std::string const text = "[General]\nCArmTrackerToCamTrafo=" + identity + "\nCArmTrackerToImageTrafo=" + identity +
                           "\nPatientTrackerToCamTrafo=" + identity +
                           "\nFocalPoint=0, 0, 1000\nSensorPixelSize=0.2\n";
  std::string const path = write("shot_data_0007.dat", text);
  ConeBeamGeometry g;
  Io io(&g);
  io.p_width.setValue(1000);
  io.p_height.setValue(800);
  ASSERT_EQ(run(io, Io::Load, Io::Ini, path), 0);
  ASSERT_EQ(g.projectionMatrices.size(), 1u);
  // 1000 columns at 0.2 mm give 200, and 800 rows give 160.
  EXPECT_DOUBLE_EQ(g.detSizeX, 200);
  EXPECT_DOUBLE_EQ(g.detSizeY, 160);
  // The rotation centre lies halfway between the focal spot at z = 1000 and the detector plane at
  // z = 0.
  EXPECT_LT((g.isoMatRotCtr - Eigen::Vector3d(0, 0, 500)).norm(), 1e-12);
  Matrix34d const P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(
      g.projectionMatrices[0] * g.modelViewMatrices[0], 1000, 800);
  EXPECT_LT((ProjectiveGeometry::cameraCenter(P) - Eigen::Vector3d(0, 0, 1000)).norm(), 1e-9);
  // The detector corners land on the outer corners of the image.
  EXPECT_LT((ProjectiveGeometry::project(P, Eigen::Vector3d(-100, 80, 0)) - Eigen::Vector2d(-0.5, -0.5)).norm(), 1e-9);
  // Pixel centres have integer coordinates, so the image reaches from -0.5 to 999.5. The point x =
  // 100 lies 100 / 0.2 = 500 pixels right of the centre 499.5, and y = -80 lies 400 pixels below
  // 399.5, because rows count downwards.
  EXPECT_LT((ProjectiveGeometry::project(P, Eigen::Vector3d(100, -80, 0)) - Eigen::Vector2d(999.5, 799.5)).norm(),
            1e-9);

  ASSERT_EQ(run(io, Io::Load, Io::Ini, path), 0);
  EXPECT_EQ(g.modelViewMatrices.size(), 2u) << "a second shot appends a second frame";

  Log::ScopedCapture log;
  // A fixed frame count is not met by a single shot, so the load is refused and the two frames
  // gathered so far stay.
  io.p_frames.setValue(1);
  EXPECT_EQ(run(io, Io::Load, Io::Ini, path), 1);
  EXPECT_TRUE(log->containsText("Loaded 0 matrices for 1 frames. Abort setting geometry."));
  EXPECT_EQ(g.projectionMatrices.size(), 2u);

  auto modern = makeModernSet();
  Io onModern(*modern);
  // Only legacy geometry can take an appended shot; a generator-based set refuses the format.
  EXPECT_EQ(run(onModern, Io::Load, Io::Ini, path), 1);
}

TEST_F(ProjectionMatrixIoAlgorithmTest, RefusalsNameTheProblemAndChangeNothing) {
  // A camera 500 mm in front of the origin (the identity would be no projection).
  std::string const good = write("P_GL.txt", " 1 0 0 0 0 1 0 0 0 0 1 0 0 0 -1 500\n");
  std::string const notFinite = write("nan.txt", " 1000 0 32 0 0 1000 24 0 0 0 1 nan\n");
  std::string const infinite = write("inf.txt", " 1000 0 32 0 0 1000 24 0 0 0 1 500\n 1000 0 32 inf 0 1000 24 0 0 0 1 500\n");
  std::string const zeros = write("zero.txt", " 0 0 0 0 0 0 0 0 0 0 0 0\n");
  // The second row is twice the first, which leaves the matrix without full rank.
  std::string const singular = write("singular.txt", " 1 2 3 4 2 4 6 8 0 0 1 500\n");
  // The last entry is the depth of the world origin, and 0 puts the origin on the plane through
  // the source.
  std::string const onPlane = write("onplane.txt", " 1000 0 32 0 0 1000 24 0 0 0 1 0\n");
  std::string const fifo = dir + "/fifo.txt";
  // Opening a FIFO for reading blocks until a writer appears, so the algorithm has to refuse it
  // before opening it; otherwise this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write("shot.txt", "CArmTrackerToCamTrafo=1\n");
  // The extension is right this time, but the transform has two numbers where a 4x4 matrix needs
  // sixteen.
  write("bad.dat", "[General]\nCArmTrackerToCamTrafo=1\t\t0\nSensorPixelSize=0.2\n");
  // One refused run: the parameters that provoke it and the error text that has to be logged.
  // Width and frame count vary by case, while the height is 48 throughout.
  struct Case {
    char const* name;
    int mode, format;
    std::string path;
    int width, frames;
    std::string message;
  };
  Case const cases[] = {
      {"no path", Io::Load, Io::OpenGL, "", 64, 1, "Input file was not provided."},
      {"missing file", Io::Load, Io::OpenGL, dir + "/nothing.txt", 64, 1, "This input file does not exist: "},
      {"count", Io::Load, Io::OpenGL, good, 64, 0, "Loaded 1 matrices for 0 frames. Abort setting geometry."},
      {"zero width", Io::Load, Io::OpenGL, good, 0, 1,
       "Width and height values in pixels cannot be 0 while loading projection matrices."},
      {"ini extension", Io::Load, Io::Ini, dir + "/shot.txt", 64, 0, "Incompatible file extension with the INI format: "},
      {"ini content", Io::Load, Io::Ini, dir + "/bad.dat", 64, 0, "lacks a valid value of CArmTrackerToCamTrafo"},
      {"no directory", Io::Save, Io::OpenGL, "", 64, 1, "Output directory was not provided."},
      {"ini save", Io::Save, Io::Ini, dir, 64, 1, "INI files cannot be used to save matrices."},
      {"nan", Io::Load, Io::OpenCV, notFinite, 64, 1, "frame 0 in " + notFinite + " (line 1) holds a value that is not finite"},
      {"inf", Io::Load, Io::OpenCV, infinite, 64, 2, "frame 1 in " + infinite + " (line 2) holds a value that is not finite"},
      {"all zero", Io::Load, Io::OpenCV, zeros, 64, 1, "frame 0 in " + zeros + " (line 1) is all zero"},
      {"singular", Io::Load, Io::OpenCV, singular, 64, 1, "frame 0 in " + singular + " is degenerate"},
      {"scan on the source's plane", Io::Load, Io::OpenCV, onPlane, 64, 1,
       "frame 0 in " + onPlane + " puts the scan's centre (the world origin) on the source's plane"},
      {"fifo", Io::Load, Io::OpenCV, fifo, 64, 1, "This input file is not a regular file: " + fifo},
  };
  for (Case const& c : cases) {
    ConeBeamGeometry g;
    circular(g);
    // Two recognisable matrices stand for an earlier result, so clearing, replacing or appending
    // would all break the comparison with the copy below.
    g.projectionMatrices.assign(2, Eigen::Matrix4d::Identity() * 3);
    ConeBeamGeometry const before = g;
    Io io(&g);
    io.p_width.setValue(c.width);
    io.p_height.setValue(48);
    io.p_frames.setValue(c.frames);
    int changes = 0;
    // Connected after width, height and frame count are set, so the counter covers only what
    // happens inside run().
    io.signalChanged.connect(&io, [&] { ++changes; });
    // A new capture for each case keeps a message of an earlier case from satisfying the check.
    Log::ScopedCapture log;
    EXPECT_EQ(run(io, c.mode, c.format, c.path), 1) << c.name;
    EXPECT_TRUE(log->contains(Log::Error, "CT.ProjectionMatrixIoAlgorithm", c.message)) << c.name;
    EXPECT_EQ(g.projectionMatrices, before.projectionMatrices) << c.name;
    EXPECT_EQ(g.detSizeX, before.detSizeX) << c.name;
    EXPECT_EQ(g.reconRotX, before.reconRotX) << c.name;
    if (c.mode == Io::Load && !c.path.empty() && Filesystem::isFile(c.path)) {
      // A refused load of an existing file still signals exactly once, although the geometry is
      // unchanged.
      EXPECT_EQ(changes, 1) << c.name;
    }
  }
  Log::ScopedCapture log;
  // The cast selects the constructor that takes a geometry pointer. A null target must end in an
  // error status, not in a crash.
  Io nothing(static_cast<ConeBeamGeometry*>(nullptr));
  EXPECT_EQ(run(nothing, Io::Load, Io::OpenGL, good), 1);
  EXPECT_TRUE(log->containsText("Input does not exist"));
}

TEST_F(ProjectionMatrixIoAlgorithmTest, FailedSavesKeepExistingFiles) {
  ConeBeamGeometry g;
  circular(g);
  write("P_CV.txt", "previous");
  Io io(&g);
  io.p_frames.setValue(kFrames);
  io.p_height.setValue(kHeight);
  Log::ScopedCapture log;
  // The width was never set. The refusal has to come before the output file is opened for writing,
  // or the previous content would be lost.
  EXPECT_EQ(run(io, Io::Save, Io::OpenCV, dir), 1) << "width 0";
  EXPECT_TRUE(log->containsText("Width and height values in pixels cannot be 0 while saving OpenCV projection"));
  EXPECT_EQ(Filesystem::readText(dir + "/P_CV.txt").value_or(""), "previous");

  // Two iso-matrices cannot describe 36 frames.
  g.frameIsoMatrices.assign(2, Eigen::Matrix4d::Identity());
  write("IsoMatrices.txt", "previous");
  EXPECT_EQ(run(io, Io::Save, Io::IsoMatrices, dir), 1);
  EXPECT_TRUE(log->containsText("The number of iso-matrices does not match with the number of frames!"));
  EXPECT_EQ(Filesystem::readText(dir + "/IsoMatrices.txt").value_or(""), "previous");

  // All formats on a generator-based set: the iso-matrix part is refused, the other two are written.
  auto modern = makeModernSet();
  Io onModern(*modern);
  std::string const folder = dir + "/modern";
  // Saving all formats is not all or nothing: the status reports the refused part, while the two
  // projection files are still written.
  EXPECT_EQ(run(onModern, Io::Save, Io::All, folder), 1);
  EXPECT_TRUE(log->containsText("Iso-matrices cannot be saved."));
  EXPECT_TRUE(Filesystem::isFile(folder + "/P_CV.txt"));
  EXPECT_TRUE(Filesystem::isFile(folder + "/P_GL.txt"));
  EXPECT_FALSE(Filesystem::exists(folder + "/IsoMatrices.txt"));
}

TEST_F(ProjectionMatrixIoAlgorithmTest, ConfigurationKeysAndAttributes) {
  auto set = makeSet(true);
  Io a(*set);
  std::vector<std::string> names;
  for (ParameterBase const* p : a.parameters()) names.push_back(p->name());
  // The order of the names is compared too, so adding, renaming or moving a parameter means
  // updating this list.
  EXPECT_EQ(names, (std::vector<std::string>{"mode", "path", "outputFilename", "matrixFormat", "frames", "width",
                                             "height", "pixelSpacing", "projectionCoordinateSpace",
                                             "flipDirection"}));
  // A set brings its own frame count, so the user may see the value but not edit it.
  EXPECT_EQ(a.p_frames.attribute("read-only"), "true");
  EXPECT_EQ(a.p_outputFilename.attribute("hidden"), "true");
  a.p_mode.setValue(Io::Save);
  // Switching the mode updates the attributes of other parameters at once: a save asks for a
  // folder and limits the formats on offer.
  EXPECT_EQ(a.p_path.attribute("type"), "OpenDirectory");
  EXPECT_EQ(a.p_matrixFormat.attribute("keys"), "0, 1, 2, 4");
  a.p_matrixFormat.setValue(Io::OpenGL);
  EXPECT_EQ(a.p_flipDirection.attribute("hidden"), "true");
  a.p_path.setValue(Filesystem::Path("/data/m"));
  a.p_outputFilename.setValue("geom");
  a.p_pixelSpacing.setValue(Eigen::Vector2d(0.25, 0.5));
  a.p_projectionCoordinateSpace.setValue(Io::Image);
  // The flip direction is hidden at this point because of the OpenGL format, but its value must
  // still be stored and restored.
  a.p_flipDirection.setValue(Io::Y);
  Properties written;
  a.configuration(&written);
  EXPECT_EQ(written.paramType("mode"), 8);
  EXPECT_EQ(written.paramText("path"), "/data/m");

  Io b(*set);
  b.configure(&written);
  Properties again;
  b.configuration(&again);
  // Writing, reading into a second instance and writing again must change nothing.
  EXPECT_EQ(again, written);
  // The comparison above would also hold if a parameter were missing from both configurations, so
  // two values are checked directly.
  EXPECT_EQ(b.p_flipDirection.value(), Io::Y);
  EXPECT_EQ(b.p_pixelSpacing.value(), Eigen::Vector2d(0.25, 0.5));
}

TEST_F(ProjectionMatrixIoAlgorithmTest, OfferedForOneConeBeamSet) {
  auto set = makeSet(true);
  SharedImageSet plain;
  // Two ordinary images without cone-beam metadata: being a set of images is not enough to be
  // offered the algorithm.
  plain.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({8, 8, 1}, 1))));
  plain.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({8, 8, 1}, 1))));
  EXPECT_TRUE(Io::createCompatible(DataList{set.get()}, nullptr));
  EXPECT_FALSE(Io::createCompatible(DataList{&plain}, nullptr));
  // Exactly one set is accepted, so the same valid set given twice is refused, as is an empty
  // list.
  EXPECT_FALSE(Io::createCompatible(DataList{set.get(), set.get()}, nullptr));
  EXPECT_FALSE(Io::createCompatible(DataList{}, nullptr));

  CTAlgorithmFactory factory;
  // The factory creates the algorithm from its registered name, and the cast below proves that the
  // name leads to this class.
  auto created = factory.instantiateAlgorithm("CT.ProjectionMatrixIoAlgorithm", DataList{set.get()});
  ASSERT_NE(dynamic_cast<Io*>(created.get()), nullptr);
  EXPECT_EQ(created->factoryInfo().name, "Projection Matrix IO Algorithm");
}

}  // namespace projection_matrix_io_algorithm_test
