// One analytic scan (exact chord lengths through a few ellipsoids, no projector involved) handed over the way
// other toolkits write it: frames and a "P_CV.txt" for each of the four detector-axis orientations (u right
// or left, v down or up), loaded through ConvertToConeBeamData and ProjectionMatrixIoAlgorithm and
// reconstructed with FDK. Every orientation, and "flipDirection" X and Y on them, gives the same volume; the
// same scan as parametric geometry, as generator-based frames and as matrices gives the same FDK volume, with
// a centred and with a displaced detector (offset-detector weights), and over a short scan (short-scan weights).
#include <gtest/gtest.h>

#include "support/EllipsoidPhantom.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryUtils.h"
#include "plugin/CTAlgorithmFactory.h"
#include "plugin/Registration.h"
#include "reconstruction/solvers/FDK.h"
#include "support/ShaderRepositoryTest.h"
#include "support/FdkReconstruction.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using Matrix34d = ProjectiveGeometry::Matrix34d;

namespace handedness {

constexpr int kScanViews = 96, kDetWidth = 80, kDetHeight = 64, kGrid = 48;
constexpr double kPitch = 1.5;  // mm at the detector, 0.9 mm at the axis

using Tessarin::phantom::Ellipsoid;
std::vector<Ellipsoid> const kBodies = {{{0, 0, 0}, {20, 18, 15}, 1.0},
                                         {{5, -3, 2}, {5, 4, 6}, 0.5},
                                         {{-6, 5, -3}, {4, 4, 4}, -0.3}};
constexpr double kPhantomRange = 1.5;  // the phantom's values span -0.3 + 1 ... 1.5

double phantomValue(Eigen::Vector3d const& p) { return Tessarin::phantom::phantomValue(kBodies, p); }

/// The frame of the pixel-space matrix P as stored: row v, column u holds the line integral along the ray
/// through pixel centre (u, v).
std::vector<float> lineIntegrals(Matrix34d const& P) {
  Eigen::Matrix3d const Minv = P.leftCols<3>().inverse();
  Eigen::Vector3d const C = -Minv * P.col(3);
  std::vector<float> out(kDetWidth * kDetHeight);
  for (int v = 0; v < kDetHeight; ++v)
    for (int u = 0; u < kDetWidth; ++u) {
      Eigen::Vector3d const d = Minv * Eigen::Vector3d(u, v, 1);
      double sum = 0;
      sum += Tessarin::phantom::lineIntegral(kBodies, C, d);
      out[v * kDetWidth + u] = float(sum);
    }
  return out;
}

ConeBeamGeometry circularScan(double detShearX, double range = 360.0 * (kScanViews - 1) / kScanViews) {
  ConeBeamGeometry g;
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 600;
  g.detSizeX = kDetWidth * kPitch;
  g.detSizeY = kDetHeight * kPitch;
  g.detShearX = detShearX;
  g.angleRange = range;
  g.useMatrices = false;
  return g;
}

/// Pixel-space matrix of view i, with the detector's axes as the orientation says.
Matrix34d viewMatrix(ConeBeamGeometry const& g, int i, bool uLeft, bool vUp) {
  Matrix34d const P =
      ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, kScanViews), kDetWidth, kDetHeight);
  Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
  if (uLeft) F.row(0) << -1, 0, kDetWidth - 1;
  if (vUp) F.row(1) << 0, -1, kDetHeight - 1;
  return F * P;
}

std::shared_ptr<SharedImage> frameImage(std::vector<float> const& pixels) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kDetWidth, kDetHeight, 1), 1);
  mem->setSpacing(Eigen::Vector3d(kPitch, kPitch, 1), true);
  std::copy(pixels.begin(), pixels.end(), mem->pointer());
  return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
}

std::unique_ptr<SharedImageSet> reconGrid() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kGrid, kGrid, kGrid), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  return std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
}

double largestDifference(SharedImageSet const& a, SharedImageSet const& b) {
  MemImage const& x = *a.mem(0);
  MemImage const& y = *b.mem(0);
  if (x.elementCount() != y.elementCount()) return 1e9;
  double m = 0;
  for (std::size_t k = 0; k < x.elementCount(); ++k)
    m = std::max(m, std::abs(x.elementAsDouble(k) - y.elementAsDouble(k)));
  return std::isfinite(m) ? m : 1e9;
}

/// Relative RMSE against the phantom inside 85% of the body and |z| <= 10 mm.
double interiorRmse(SharedImageSet const& x) {
  MemImage const& m = *x.mem(0);
  double err = 0, ref = 0;
  for (int z = 0; z < kGrid; ++z)
    for (int y = 0; y < kGrid; ++y)
      for (int i = 0; i < kGrid; ++i) {
        Eigen::Vector3d const c = Eigen::Vector3d(i, y, z) - Eigen::Vector3d::Constant((kGrid - 1) / 2.0);
        if ((c.cwiseQuotient(kBodies[0].radii * 0.85)).squaredNorm() > 1.0 || std::abs(c.z()) > 10) continue;
        double const tv = phantomValue(c);
        err += std::pow(m.valueAt(i, y, z) - tv, 2);
        ref += tv * tv;
      }
  return std::sqrt(err / ref);
}

class MatrixHandednessReconstructionTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("handedness"); }
  void TearDown() override { Filesystem::removeAll(dir); }

  std::unique_ptr<SharedImageSet> fdk(SharedImageSet& projections, int weights) {
    auto grid = reconGrid();
    Properties solver;
    solver.setParam("additionalWeights", weights);
    return Tessarin::Test::reconstructFdk(factory, projections, *grid, solver);
  }

  /// The frames and "P_CV.txt" of one orientation, through the conversion and the matrix load.
  std::unique_ptr<SharedImageSet> loadFromFiles(ConeBeamGeometry const& g, bool uLeft, bool vUp, int flip,
                                                bool frameComponents = false) {
    auto plain = std::make_unique<SharedImageSet>();
    std::vector<Matrix34d> matrices;
    for (int i = 0; i < kScanViews; ++i) {
      matrices.push_back(viewMatrix(g, i, uLeft, vUp));
      plain->add(frameImage(lineIntegrals(matrices.back())));
    }
    return Tessarin::Test::loadWithMatrixFile(factory, std::move(plain), matrices, dir, flip, frameComponents);
  }

  /// The same scan with its parametric geometry, in memory.
  static std::unique_ptr<SharedImageSet> parametricScan(ConeBeamGeometry const& g) {
    auto set = CT::Utils::makeConeBeamData();
    for (int i = 0; i < kScanViews; ++i) set->add(frameImage(lineIntegrals(viewMatrix(g, i, false, false))));
    ConeBeamMetadata::get(*set)->geometry() = g;
    return set;
  }

  CTAlgorithmFactory factory;
  std::string dir;
};

}  // namespace handedness

using namespace handedness;

TEST_F(MatrixHandednessReconstructionTest, EveryDetectorOrientationReconstructsTheSameVolume) {
  TESSARIN_REQUIRE_GL();
  ConeBeamGeometry const g = circularScan(0);
  auto reference = loadFromFiles(g, false, false, 0);
  ASSERT_TRUE(reference);
  auto expected = fdk(*reference, FDK::None);
  ASSERT_TRUE(expected);
  double const error = interiorRmse(*expected);
  std::printf("u right, v down: interior error %.4f\n", error);
  EXPECT_LE(error, 0.1);

  struct Case {
    char const* name;
    bool uLeft, vUp;
    int flip;
    bool frameComponents = false;
  };
  Case const cases[] = {
      {"u left, v down", true, false, 0},   {"u right, v up", false, true, 0},   {"u left, v up", true, true, 0},
      {"u left, v down, flip X", true, false, 1}, {"u left, v down, flip Y", true, false, 2},
      {"u right, v up, flip X", false, true, 1},  {"u right, v up, flip Y", false, true, 2},
      {"u right, v down, flip X", false, false, 1},
      {"u left, v down, frame components", true, false, 0, true},
      {"u right, v up, frame components", false, true, 0, true},
      {"u left, v up, flip Y, frame components", true, true, 2, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Log::ScopedCapture log;
    Log::setCategoryLevel("CT.ProjectionMatrixIoAlgorithm", Log::Info);  // what a load did is informational
    auto scan = loadFromFiles(g, c.uLeft, c.vUp, c.flip, c.frameComponents);
    Log::setCategoryLevel("CT.ProjectionMatrixIoAlgorithm", 0);
    ASSERT_TRUE(scan);
    // A mirrored file is no fault: it is said to be used as given, or mirrored with its frames when asked.
    bool const mirrored = c.uLeft != c.vUp;
    if (mirrored && c.flip == 0) {
      EXPECT_TRUE(log->containsText("describe a mirrored detector; they are used as given"));
    } else if (mirrored) {
      EXPECT_TRUE(log->containsText(c.flip == 1 ? "their frames are mirrored along x" : "their frames are mirrored along y"));
    } else {
      EXPECT_FALSE(log->containsText("mirrored detector"));
    }
    auto got = fdk(*scan, FDK::None);
    ASSERT_TRUE(got);
    double const diff = largestDifference(*got, *expected);
    std::printf("%s: largest difference to u right, v down %.3g\n", c.name, diff);
    EXPECT_LE(diff, 1e-4 * kPhantomRange);
  }
}

TEST_F(MatrixHandednessReconstructionTest, ParametricGeneratorAndMatrixFormsAgree) {
  TESSARIN_REQUIRE_GL();
  struct Case {
    char const* name;
    double detShearX;
    int weights;
    double range = 360.0 * (kScanViews - 1) / kScanViews;
  };
  // Short: half a turn plus the fan plus 10 degrees, with short-scan weights.
  double const fan = std::atan(0.5 * kDetWidth * kPitch / 1000.0) * 180.0 / 3.141592653589793;
  // Displaced: the principal point at a third of the width, so a band around the axis is seen twice.
  for (Case const& c : {Case{"centred", 0.0, FDK::None}, Case{"displaced", kDetWidth * kPitch / 6.0, FDK::Wang},
                        Case{"short", 0.0, FDK::Parker, 180.0 + 2.0 * fan + 10.0}}) {
    SCOPED_TRACE(c.name);
    ConeBeamGeometry const g = circularScan(c.detShearX, c.range);
    auto parametric = parametricScan(g);
    auto expected = fdk(*parametric, c.weights);
    ASSERT_TRUE(expected);
    double const error = interiorRmse(*expected);
    std::printf("%s parametric: interior error %.4f\n", c.name, error);
    EXPECT_LE(error, 0.1);

    // Frame components: converted frame by frame from the legacy geometry, and through the parametric
    // generator. Each frame's camera first maps points in and around the volume to the pixels the parametric
    // camera gives them.
    for (bool viaGenerator : {false, true}) {
      auto frames = parametricScan(g);
      ConeBeamMetadata& meta = *ConeBeamMetadata::get(*frames);
      if (viaGenerator) {
        meta.syncToModernGeometry();
        ASSERT_TRUE(meta.p_selectedGenerator.value());
      } else {
        meta.enableModernGeometry();
        ASSERT_TRUE(GeometryUtils::applyFullGeometryRepresentation(
            *frames, GeometryUtils::convertConeBeamGeometryToPerFrameGeometry(g, kScanViews)));
      }
      ASSERT_FALSE(meta.usingLegacyGeometry);
      double worstPixel = 0;
      for (int i = 0; i < kScanViews; ++i) {
        Matrix34d const expectedCamera = viewMatrix(g, i, false, false);
        Matrix34d const camera = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(
            GeometryUtils::matrixGlToImage(*frames, i), kDetWidth, kDetHeight);
        for (double x : {-30.0, 0.0, 25.0})
          for (double y : {-28.0, 0.0, 20.0})
            for (double z : {-22.0, 0.0, 18.0}) {
              Eigen::Vector3d const a = expectedCamera * Eigen::Vector4d(x, y, z, 1);
              Eigen::Vector3d const b = camera * Eigen::Vector4d(x, y, z, 1);
              double const d = (a.head<2>() / a.z() - b.head<2>() / b.z()).norm();
              worstPixel = std::isfinite(d) ? std::max(worstPixel, d) : 1e9;
            }
      }
      EXPECT_LT(worstPixel, 1e-6) << (viaGenerator ? "generator" : "frame components");
      auto fromFrames = fdk(*frames, c.weights);
      ASSERT_TRUE(fromFrames);
      double const diff = largestDifference(*fromFrames, *expected);
      std::printf("%s %s: largest difference %.3g\n", c.name, viaGenerator ? "generator" : "frame components", diff);
      EXPECT_LE(diff, 1e-4 * kPhantomRange);
    }

    auto matrices = loadFromFiles(g, false, false, 0);
    ASSERT_TRUE(matrices);
    auto fromMatrices = fdk(*matrices, c.weights);
    ASSERT_TRUE(fromMatrices);
    double const matrixDiff = largestDifference(*fromMatrices, *expected);
    std::printf("%s matrices: largest difference %.3g\n", c.name, matrixDiff);
    EXPECT_LE(matrixDiff, 1e-4 * kPhantomRange);

    // A displaced detector without offset-detector weights is named, with the key that asks for them.
    if (c.weights == FDK::Wang) {
      Log::ScopedCapture log;
      auto plain = fdk(*matrices, FDK::None);
      EXPECT_TRUE(log->contains(Log::Warning, "CT.Solver.FDK", "\"additionalWeights\""));
    }
  }
}

// The same scan as an acquisition folder of raw detector frames (16-bit intensities I0 exp(-a p) of the exact
// line integrals p of the phantom in units of a = 1/50 per mm, a flat field I0 at the 16-bit maximum) with its parametric geometry in parameters.xml, through
// the extended acquisition loader: FDK gives the phantom's values (line integrals in physical units), as the
// in-memory scan does; the frames' copy says their real pixel pitch.
TEST_F(MatrixHandednessReconstructionTest, RawAcquisitionFolderReconstructsInPhysicalUnits) {
  TESSARIN_REQUIRE_GL();
  constexpr double kUnit = 0.02;  // keeps the longest chord's attenuation within 16 bits
  ConeBeamGeometry const g = circularScan(0);
  std::string const folder = dir + "/raw";
  Filesystem::createDirectories(folder);
  for (int i = 0; i < kScanViews; ++i) {
    std::vector<float> const p = lineIntegrals(viewMatrix(g, i, false, false));
    char name[32];
    std::snprintf(name, sizeof(name), "/f%03d.raw", i);
    std::FILE* out = std::fopen((folder + name).c_str(), "wb");
    ASSERT_TRUE(out);
    for (float v : p) {
      auto const s = static_cast<std::uint16_t>(std::lround(65535.0 * std::exp(-kUnit * double(v))));
      unsigned char const bytes[2] = {static_cast<unsigned char>(s & 0xFF), static_cast<unsigned char>(s >> 8)};
      std::fwrite(bytes, 1, 2, out);
    }
    std::fclose(out);
  }
  Properties p("parameters");
  Properties* geometry = p.addSubProperties("Geometry");
  ConeBeamGeometry copy = g;
  copy.configuration(geometry);
  geometry->setParam("resProjX", kDetWidth);
  geometry->setParam("resProjY", kDetHeight);
  p.addSubProperties("Calibration")->setParam("depth", 16);
  ASSERT_TRUE(PropertiesIO::save(p, folder + "/parameters.xml"));

  auto loader = factory.instantiateAlgorithm("CT.ConeBeamReconLoaderExtra", DataList{});
  ASSERT_TRUE(loader);
  Properties location;
  location.setParam("location", folder);
  loader->configure(&location);
  loader->compute();
  ASSERT_EQ(loader->status(), 0);
  auto raw = loader->takeOutput().extractFirstImage();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), kScanViews);
  EXPECT_NEAR(raw->get(0)->descriptor().spacing().x(), kPitch, 1e-9);
  EXPECT_NEAR(raw->get(0)->descriptor().spacing().y(), kPitch, 1e-9);

  auto volume = fdk(*raw, FDK::None);
  ASSERT_TRUE(volume);
  MemImage& values = *volume->mem(0);
  for (std::size_t k = 0; k < values.elementCount(); ++k) values.setElementFromDouble(k, values.elementAsDouble(k) / kUnit);
  double const error = interiorRmse(*volume);
  std::printf("raw acquisition folder: interior error %.4f\n", error);
  EXPECT_LE(error, 0.1);
}
