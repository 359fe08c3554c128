// The NRRD cone-beam reader: the device layout's conditioning, other layouts read as they are, the pairing of
// images and matrices files, and the files it refuses.
#include "io/NrrdImageIoAlgorithm.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/IO/Nrrd.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using Matrix34d = ProjectiveGeometry::Matrix34d;

namespace {

// Writes a test file through the NRRD writer. The vector holds the frames back to back, and the
// lambda hands the writer a pointer to where frame f begins. T has to be the C++ type that matches
// the element type, because the step from frame to frame is counted in units of T. A failed write
// records a fatal failure but returns only from this helper, so the calling test goes on.
template <typename T>
void writeNrrd(std::string const& path, IO::ElementType type, std::array<std::int64_t, 3> size, int spatialDims,
               int frames, std::vector<T> const& data, double spacing = 1.0) {
  IO::ImageLayout layout;
  layout.type = type;
  layout.size = size;
  layout.spatialDims = spatialDims;
  layout.frames = frames;
  layout.spacing = Eigen::Vector3d::Constant(spacing);
  // For 616 x 480 floats a frame has 295680 elements, so frame 2 starts at element 591360.
  std::size_t const frameElements = layout.frameBytes() / sizeof(T);
  ASSERT_TRUE(IO::Nrrd::write(path, layout, [&](int f) -> void const* { return data.data() + f * frameElements; }));
}

/// Frame f's 3x4 pixel projection of a 616 x 480 detector turning about z.
Matrix34d deviceMatrix(int f) {
  // K has a small skew and two different focal lengths, so swapped axes or a dropped entry would
  // show in the comparison. Its last row is 0 0 1, which makes P(2, 3) the translation's 800 in
  // every frame.
  Eigen::Matrix3d K;
  K << 1500, 0.5, 300, 0, 1490, 250, 0, 0, 1;
  double const a = f * 0.3;
  Eigen::Matrix3d R;
  R << std::cos(a), 0, -std::sin(a), 0, 1, 0, std::sin(a), 0, std::cos(a);
  Matrix34d Rt;
  Rt << R, Eigen::Vector3d(2, -1, 800);
  return K * Rt;
}

// Removes the free scale and sign of a projection matrix, so P and -2 * P give the same result.
Matrix34d normalized(Matrix34d const& P) { return (P(2, 3) < 0 ? -1.0 : 1.0) * P / P.norm(); }

class NrrdImageIoAlgorithmTest : public ::testing::Test {
protected:
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("nrrdcb"); }
  void TearDown() override { Filesystem::removeAll(dir); }

  // Values go out row by row, with the four columns as the fastest axis, which is why the size is
  // {4, 3, 1}.
  void writeMatrices(std::string const& name, int count) {
    std::vector<double> values;
    for (int f = 0; f < count; ++f) {
      Matrix34d const P = deviceMatrix(f);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) values.push_back(P(r, c));
    }
    writeNrrd(dir + "/" + name, IO::ElementType::Double, {4, 3, 1}, 2, count, values);
  }
  // Runs a fresh reader on one file of the temporary directory. The status is checked without
  // aborting, so refusal tests can go on to look at the returned pointer, which is null when no
  // set came out.
  std::unique_ptr<SharedImageSet> read(std::string const& name, int expectedStatus = 0) {
    NrrdImageIoAlgorithm reader;
    reader.setLocation(dir + "/" + name);
    reader.compute();
    EXPECT_EQ(reader.status(), expectedStatus) << name;
    return reader.takeOutput().extractFirstImage();
  }

  std::string dir;
};

TEST_F(NrrdImageIoAlgorithmTest, DeviceLayoutIsConditioned) {
  int const w = 616, h = 480, frames = 3;
  std::vector<float> pixels(std::size_t(w) * h * frames, 1.0f);
  auto at = [&](int f, int x, int y) -> float& { return pixels[(std::size_t(f) * h + y) * w + x]; };
  // Row 10 of frame 1 probes the value mapping: 1.0 becomes 0.05 and 4.0 becomes 0.2, a factor of
  // 1/20. That factor alone would turn 0.12 into 0.006, yet 0 is expected, so low values are cut
  // off.
  at(1, 0, 10) = 0.12f;
  at(1, 1, 10) = 1.0f;
  at(1, 2, 10) = 4.0f;
  at(2, 5, 3) = 9.0f;    // cleared row
  at(2, 5, 476) = 9.0f;  // cleared row
  writeNrrd(dir + "/images_run7.nrrd", IO::ElementType::Float, {w, h, 1}, 2, frames, pixels);
  writeMatrices("matrices_run7.nrrd", frames);

  auto set = read("images_run7.nrrd");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), frames);
  EXPECT_TRUE(CT::Utils::isConeBeamData(*set));
  MemImage const* m = set->mem(1);
  EXPECT_EQ(m->valueAt(0, 10), 0.0);
  EXPECT_FLOAT_EQ(m->valueAt(1, 10), 0.05f);
  EXPECT_FLOAT_EQ(m->valueAt(2, 10), 0.2f);
  // The probed rows bound a band of six at each end, 0 to 5 and 474 to 479. Row 6 is the first one
  // that keeps its value.
  for (int y : {0, 5, 474, 479}) EXPECT_EQ(set->mem(0)->valueAt(100, y), 0.0) << "row " << y;
  EXPECT_FLOAT_EQ(set->mem(0)->valueAt(100, 6), 0.05f);
  EXPECT_EQ(set->mem(2)->valueAt(5, 3), 0.0);
  EXPECT_EQ(set->mem(2)->valueAt(5, 476), 0.0);

  ConeBeamMetadata const& meta = *ConeBeamMetadata::get(*set);
  ConeBeamGeometry const& g = meta.geometry();
  EXPECT_EQ(g.detSizeX, 616);
  // The height is expected to equal the width of 616, although the image has only 480 rows at
  // spacing 1.
  EXPECT_EQ(g.detSizeY, 616);
  EXPECT_EQ(g.reconSize, 250);
  EXPECT_EQ(meta.p_globalScaling.value(), 0.4);
  ASSERT_EQ(g.projectionMatrices.size(), size_t(frames));
  for (int f = 0; f < frames; ++f) {
    // The conversion back to pixels needs the image size of 616 x 480, not the square detector
    // size checked above.
    Matrix34d const P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(f, frames), w, h);
    EXPECT_LT((normalized(P) - normalized(deviceMatrix(f))).norm(), 1e-12) << f;
  }
  EXPECT_EQ(set->properties()->get<std::string>("name"), "images_run7");
  EXPECT_EQ(set->properties()->get<std::string>("filename"), Filesystem::absolute(dir + "/images_run7.nrrd"));
}

TEST_F(NrrdImageIoAlgorithmTest, OtherLayoutsKeepTheirValues) {
  // A 3-D uint16 image: its slices are the frames.
  std::vector<std::uint16_t> pixels(20 * 10 * 4);
  // Each pixel holds its own index (at most 799, so the cast loses nothing), and any rescaling or
  // clearing of rows would show.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>(i);
  writeNrrd(dir + "/images_small.nrrd", IO::ElementType::UInt16, {20, 10, 4}, 3, 1, pixels, 0.5);
  auto set = read("images_small.nrrd");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->size(), 4);
  EXPECT_EQ(set->get(0)->descriptor().pixelType(), PixelType::Float);
  EXPECT_EQ(set->mem(3)->valueAt(7, 2), 3 * 200 + 2 * 20 + 7);
  // 20 columns at a spacing of 0.5 give a width of 10.
  EXPECT_DOUBLE_EQ(ConeBeamMetadata::get(*set)->geometry().detSizeX, 10);
  EXPECT_TRUE(ConeBeamMetadata::get(*set)->geometry().projectionMatrices.empty());
}

TEST_F(NrrdImageIoAlgorithmTest, RefusedFiles) {
  std::vector<float> pixels(30 * 20 * 3, 1.0f);
  writeNrrd(dir + "/images_a.nrrd", IO::ElementType::Float, {30, 20, 1}, 2, 3, pixels);
  // Two matrices against three frames make the pair inconsistent.
  writeMatrices("matrices_a.nrrd", 2);
  writeNrrd(dir + "/Images_a.nrrd", IO::ElementType::Float, {30, 20, 1}, 2, 3, pixels);
  writeNrrd(dir + "/images_cut.nrrd", IO::ElementType::Float, {30, 20, 1}, 2, 3, pixels);
  // Cuts the last 100 bytes, 25 floats, off the pixel data and leaves the header whole.
  std::filesystem::resize_file(dir + "/images_cut.nrrd", *Filesystem::fileSize(dir + "/images_cut.nrrd") - 100);

  Log::ScopedCapture log;
  EXPECT_FALSE(read("images_a.nrrd", 1));
  EXPECT_TRUE(log->contains(Log::Error, "CT.NrrdImageIoAlgorithm", "holds 2 matrices but"));
  EXPECT_FALSE(read("images_cut.nrrd", 1));
  EXPECT_TRUE(log->containsText("data is truncated"));
  EXPECT_FALSE(read("nothing.nrrd", 1));

  // The prefix is case-sensitive: no matrices, a warning, the frames.
  auto set = read("Images_a.nrrd");
  // Pairing this file with matrices_a.nrrd would fail on the count of 2 against 3, so getting a
  // set shows that no pairing took place.
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 3);
  EXPECT_TRUE(log->contains(Log::Warning, "CT.NrrdImageIoAlgorithm", "no matrices file"));

  // The reader refuses to run in save mode, even on a file name that exists.
  NrrdImageIoAlgorithm saving(nullptr, IoAlgorithm::Save);
  saving.setLocation(dir + "/images_a.nrrd");
  saving.compute();
  EXPECT_EQ(saving.status(), 1);
  EXPECT_TRUE(saving.takeOutput().empty());
  EXPECT_EQ(NrrdImageIoAlgorithm::matricesFileName("/x/images_run7.nrrd"), "/x/matrices_run7.nrrd");
}

}  // namespace
