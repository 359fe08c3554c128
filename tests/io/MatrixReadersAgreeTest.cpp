// The three readers of 3x4 projection matrices -- the pipeline's matrix I/O algorithm, the acquisition
// folder's "Geometry"/"matrices" file and the NRRD matrices file -- give the same cameras: a scan written for a
// right-handed detector, for a detector whose rows count upwards (mirrored) and for one whose columns count
// leftwards, each as P and as -P (the same camera), projects every world point where the analytic camera puts
// it, in front of the source (clip w > 0, so nothing is clipped away on the GPU).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/IO/Nrrd.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "io/ConeBeamReconLoader.h"
#include "io/NrrdImageIoAlgorithm.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using Matrix34d = ProjectiveGeometry::Matrix34d;

namespace matrix_readers_agree {

constexpr int kW = 64, kH = 48, kFrames = 4;
constexpr double kPitch = 0.8;

enum class Axes { Proper, RowsUp, ColumnsLeft };

/// The analytic camera of frame f: source 600 mm from the axis, detector 1000 mm from the source, turning
/// about z, with the detector axes as given.
Matrix34d camera(int f, Axes axes) {
  double const a = 0.7 * f;
  // Camera axes x (columns), y (rows) and z (towards the detector), source on a circle of radius 600.
  Eigen::Vector3d const z(-std::sin(a), std::cos(a), 0), x(std::cos(a), std::sin(a), 0), y(0, 0, -1);
  Eigen::Matrix3d R;
  R.row(0) = x;
  R.row(1) = y;
  R.row(2) = z;
  Eigen::Vector3d const source = -600 * z;
  Eigen::Matrix3d K;
  K << 1000 / kPitch, 0, 0.5 * (kW - 1) + 3, 0, 1000 / kPitch, 0.5 * (kH - 1) - 2, 0, 0, 1;
  Matrix34d Rt;
  Rt << R, -R * source;
  Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
  if (axes == Axes::RowsUp) F.row(1) << 0, -1, kH - 1;
  if (axes == Axes::ColumnsLeft) F.row(0) << -1, 0, kW - 1;
  return F * K * Rt;
}

Eigen::Vector3d const kPoints[] = {{0, 0, 0}, {30, -20, 15}, {-25, 10, -12}, {5, 35, 20}};

/// Pixel of a world point through the legacy geometry's OpenGL matrix, by the pixel convention of the
/// OpenGL form; the clip w is returned too.
Eigen::Vector2d pixelThroughGl(Eigen::Matrix4d const& G, Eigen::Vector3d const& p, double& clipW) {
  Eigen::Vector4d const c = G * p.homogeneous();
  clipW = c.w();
  return {(c.x() / c.w() + 1) * kW / 2 - 0.5, (1 - c.y() / c.w()) * kH / 2 - 0.5};
}

void expectCameras(ConeBeamGeometry const& g, Axes axes, double sign, std::string const& what) {
  for (int f = 0; f < kFrames; ++f) {
    Eigen::Matrix4d const G = g.matrix(f, kFrames);
    for (auto const& p : kPoints) {
      double w = 0;
      Eigen::Vector2d const got = pixelThroughGl(G, p, w);
      Eigen::Vector2d const want = ProjectiveGeometry::project(camera(f, axes), p);
      EXPECT_LT((got - want).norm(), 1e-6) << what << " sign " << sign << " frame " << f << " point "
                                           << p.transpose() << ": " << got.transpose() << " vs " << want.transpose();
      EXPECT_GT(w, 0) << what << " sign " << sign << " frame " << f << ": the point is clipped";
    }
  }
}

std::vector<double> rowMajor(Axes axes, double sign) {
  std::vector<double> v;
  for (int f = 0; f < kFrames; ++f) {
    Matrix34d const P = sign * camera(f, axes);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) v.push_back(P(r, c));
  }
  return v;
}

void writeText(std::string const& path, std::vector<double> const& v, int perLine) {
  std::ofstream out(path);
  out.precision(17);
  for (std::size_t i = 0; i < v.size(); ++i) out << ' ' << v[i] << ((i + 1) % std::size_t(perLine) == 0 ? "\n" : "");
}

class MatrixReadersAgree : public ::testing::Test {
protected:
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("matrixreaders"); }
  void TearDown() override { Filesystem::removeAll(dir); }
  std::string dir;
};

ConeBeamGeometry viaPipeline(std::string const& dir, Axes axes, double sign) {
  auto set = CT::Utils::makeConeBeamData();
  for (int i = 0; i < kFrames; ++i) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(kW, kH, 1), 1);
    mem->setSpacing(Eigen::Vector3d(kPitch, kPitch, 1), true);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  std::string const path = dir + "/P_CV.txt";
  writeText(path, rowMajor(axes, sign), 12);
  ProjectionMatrixIoAlgorithm io(*set);
  io.p_mode.setValue(ProjectionMatrixIoAlgorithm::Load);
  io.p_matrixFormat.setValue(ProjectionMatrixIoAlgorithm::OpenCV);
  io.p_path.setValue(Filesystem::Path(path));
  io.compute();
  EXPECT_EQ(io.status(), 0);
  return ConeBeamMetadata::get(*set)->geometry();
}

ConeBeamGeometry viaAcquisitionFolder(std::string const& dir, Axes axes, double sign) {
  std::string const folder = dir + "/scan";
  Filesystem::createDirectories(folder);
  for (int f = 0; f < kFrames; ++f) {
    std::ofstream out(folder + "/img" + std::to_string(f) + ".raw", std::ios::binary);
    for (int i = 0; i < kW * kH; ++i) out.put(char(0xA0)).put(char(0x0F));  // 4000 of 12 bits
  }
  writeText(folder + "/cameras.txt", rowMajor(axes, sign), 12);
  Properties p("parameters");
  Properties* g = p.addSubProperties("Geometry");
  g->setParam("matrices", std::string("cameras.txt"));
  g->setParam("resProjX", kW);
  g->setParam("resProjY", kH);
  g->setParam("detSizeX", kW * kPitch);
  g->setParam("detSizeY", kH * kPitch);
  EXPECT_TRUE(PropertiesIO::save(p, folder + "/parameters.xml"));
  ConeBeamReconLoaderExtra loader;
  loader.setLocation(folder);
  loader.compute();
  EXPECT_EQ(loader.status(), 0);
  OwningDataList out = loader.takeOutput();
  auto* set = out.size() == 1 ? dynamic_cast<SharedImageSet*>(out[0]) : nullptr;
  if (!set) return {};
  EXPECT_EQ(set->size(), kFrames);
  return ConeBeamMetadata::get(*set)->geometry();
}

ConeBeamGeometry viaNrrd(std::string const& dir, Axes axes, double sign) {
  IO::ImageLayout frames;
  frames.type = IO::ElementType::Float;
  frames.size = {kW, kH, 1};
  frames.spatialDims = 2;
  frames.frames = kFrames;
  frames.spacing = Eigen::Vector3d(kPitch, kPitch, 1);
  std::vector<float> pixels(std::size_t(kW) * kH, 1.0f);
  EXPECT_TRUE(IO::Nrrd::write(dir + "/images_s.nrrd", frames, [&](int) -> void const* { return pixels.data(); }));
  IO::ImageLayout matrices;
  matrices.type = IO::ElementType::Double;
  matrices.size = {4, 3, 1};
  matrices.spatialDims = 2;
  matrices.frames = kFrames;
  matrices.spacing = Eigen::Vector3d::Ones();
  std::vector<double> const v = rowMajor(axes, sign);
  EXPECT_TRUE(IO::Nrrd::write(dir + "/matrices_s.nrrd", matrices, [&](int f) -> void const* { return v.data() + 12 * f; }));
  NrrdImageIoAlgorithm reader;
  reader.setLocation(dir + "/images_s.nrrd");
  reader.compute();
  EXPECT_EQ(reader.status(), 0);
  auto set = reader.takeOutput().extractFirstImage();
  if (!set) return {};
  return ConeBeamMetadata::get(*set)->geometry();
}

TEST_F(MatrixReadersAgree, EveryReaderKeepsTheCameraOfEitherHandednessAndSign) {
  struct Reader {
    char const* name;
    ConeBeamGeometry (*read)(std::string const&, Axes, double);
  };
  Reader const readers[] = {{"pipeline", viaPipeline}, {"acquisition folder", viaAcquisitionFolder}, {"NRRD", viaNrrd}};
  struct Orientation {
    char const* name;
    Axes axes;
  };
  Orientation const orientations[] = {{"right-handed", Axes::Proper}, {"rows up", Axes::RowsUp},
                                      {"columns left", Axes::ColumnsLeft}};
  Log::ScopedCapture quiet;
  for (auto const& r : readers)
    for (auto const& o : orientations)
      for (double sign : {1.0, -1.0}) {
        std::string const sub = dir + "/" + std::to_string(&r - readers) + std::to_string(&o - orientations) +
                                (sign > 0 ? "p" : "n");
        Filesystem::createDirectories(sub);
        ConeBeamGeometry const g = r.read(sub, o.axes, sign);
        ASSERT_EQ(g.projectionMatrices.size(), std::size_t(kFrames)) << r.name << ", " << o.name << ", sign " << sign;
        expectCameras(g, o.axes, sign, std::string(r.name) + ", " + o.name);
      }
}

}  // namespace matrix_readers_agree
