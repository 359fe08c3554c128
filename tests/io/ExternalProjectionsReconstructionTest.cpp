// Data produced by another toolkit: a projection stack (NRRD volume or MetaImage frames) and a "P_CV.txt"
// beside it become a cone-beam set through ConvertToConeBeamData and ProjectionMatrixIoAlgorithm, and its FDK
// reconstruction matches the one of the same projections and geometry built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "Core/Filesystem.h"
#include "Core/Properties.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/IO/Nrrd.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "io/ConvertToConeBeamData.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "plugin/CTAlgorithmFactory.h"
#include "plugin/Registration.h"
#include "support/ShaderRepositoryTest.h"
#include "support/FdkReconstruction.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using Matrix34d = ProjectiveGeometry::Matrix34d;

namespace {

// Checks that a scan loaded from disk reconstructs to the same volume as the scan held in memory.
// The analytic chord lengths of two balls, projected with each view's pixel-space matrix, serve
// both as the in-memory frames and as the files written to a temporary directory. The in-memory
// set carries the parametric geometry, while the loaded sets get theirs from the text file of
// matrices. Each loaded set is converted first, then given its matrices, then reconstructed on the
// same grid as the reference, so voxels compare by index.
constexpr int kViews = 60, kDetector = 64, kVolume = 32;
constexpr double kPixel = 1.0;

struct Ball {
  Eigen::Vector3d centre;
  double radius;
  double density;
};
// The centres are about 12.9 apart and the radii sum to 12, so the balls don't overlap and the
// densities never add up at a point.
Ball const kBalls[] = {{{2, -1, 3}, 9, 1.0}, {{-7, 5, -4}, 3, 0.5}};

/// A circular scan with the source and detector shifted sideways (detOffsetX) and the detector shifted on
/// its own (detShearX).
ConeBeamGeometry scanGeometry() {
  ConeBeamGeometry g;
  g.sourceDetDistance = 500;
  g.sourcePatDistance = 300;
  g.detSizeX = g.detSizeY = kDetector * kPixel;
  // With both shifts nonzero the geometry is not symmetric about the central ray, so losing or
  // mirroring a shift changes the volume.
  g.detOffsetX = 4;
  g.detShearX = 6;
  // 354 degrees for 60 views, which is 59 steps of 6 degrees; a full 360 would make the last view
  // repeat the first.
  g.angleRange = 360.0 * (kViews - 1) / kViews;
  g.reconSize = kVolume;
  g.useMatrices = false;
  return g;
}

/// Line integrals through the balls along the ray of each pixel centre of the pixel-space matrix P.
std::vector<float> project(Matrix34d const& P) {
  Eigen::Matrix3d const M = P.leftCols<3>();
  Eigen::Matrix3d const Minv = M.inverse();
  // The source position is the point that P maps to zero: M * C + p4 = 0, with p4 the last column.
  Eigen::Vector3d const C = -Minv * P.col(3);
  std::vector<float> out(kDetector * kDetector);
  for (int v = 0; v < kDetector; ++v)
    for (int u = 0; u < kDetector; ++u) {
      // Normalising is required, since the distance formula below assumes a unit direction. Its
      // sign doesn't matter because the dot product is squared.
      Eigen::Vector3d const d = (Minv * Eigen::Vector3d(u, v, 1)).normalized();
      double sum = 0;
      for (Ball const& b : kBalls) {
        Eigen::Vector3d const oc = b.centre - C;
        double const dist2 = oc.squaredNorm() - std::pow(oc.dot(d), 2);
        // Chord length 2 * sqrt(r^2 - dist^2) times density: through the centre of the large ball
        // this gives 18, at distance 5 from it about 14.97. Rays that miss or just touch add
        // nothing, which also keeps the root's argument positive.
        if (dist2 < b.radius * b.radius) sum += b.density * 2 * std::sqrt(b.radius * b.radius - dist2);
      }
      out[v * kDetector + u] = static_cast<float>(sum);
    }
  return out;
}

std::unique_ptr<SharedImageSet> volumeGrid() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(kVolume, kVolume, kVolume), 1);
  mem->setSpacing(Eigen::Vector3d::Ones(), true);
  return std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
}

class ExternalProjectionsReconstructionTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  static void SetUpTestSuite() {
    // This function hides the base class's static one, so the base setup runs only through this
    // explicit call.
    ShaderRepositoryTest::SetUpTestSuite();
    Registration::registerCTFrameworkComponents();
  }
  void SetUp() override { dir = Filesystem::createTemporaryDirectory("external"); }
  // Runs after a failed ASSERT in the test body too, so the directory doesn't stay behind.
  void TearDown() override { Filesystem::removeAll(dir); }

  static std::unique_ptr<SharedImageSet> fdk(CTAlgorithmFactory const& factory, SharedImageSet& projections) {
    auto grid = volumeGrid();
    return Tessarin::Test::reconstructFdk(factory, projections, *grid);
  }

  std::string dir;
};

TEST_F(ExternalProjectionsReconstructionTest, StackAndMatrixFileReconstructLikeTheScanInMemory) {
  TESSARIN_REQUIRE_GL();
  CTAlgorithmFactory factory;
  ConeBeamGeometry const geometry = scanGeometry();

  // The scan in memory, and what another toolkit would have written of it.
  auto reference = CT::Utils::makeConeBeamData();
  // Frames lie one after another, view by view, which is the x, y, view order that the volume
  // layout below declares.
  std::vector<float> stack;
  std::string matrixFile;
  for (int i = 0; i < kViews; ++i) {
    Matrix34d const P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(geometry.matrix(i, kViews),
                                                                                        kDetector, kDetector);
    std::vector<float> const pixels = project(P);
    stack.insert(stack.end(), pixels.begin(), pixels.end());
    auto mem = TypedImage<float>::create(Eigen::Vector3i(kDetector, kDetector, 1), 1);
    mem->setSpacing(Eigen::Vector3d(kPixel, kPixel, 1), true);
    std::copy(pixels.begin(), pixels.end(), mem->pointer());
    reference->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
    char value[32];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) {
        // 17 significant digits bring a double back exactly. Each view becomes one line of 12
        // values, row by row, with a tab before every value but the first.
        std::snprintf(value, sizeof(value), "%s%.17g", (r || c) ? "\t" : "", P(r, c));
        matrixFile += value;
      }
    matrixFile += "\r\n";
  }
  ConeBeamMetadata::get(*reference)->geometry() = geometry;
  auto expected = fdk(factory, *reference);
  ASSERT_TRUE(expected);

  // Two stacks: a NRRD volume of 64 x 64 x 60 and MetaImage frames.
  IO::ImageLayout layout;
  layout.type = IO::ElementType::Float;
  layout.size = {kDetector, kDetector, kViews};
  layout.spatialDims = 3;
  layout.spacing = Eigen::Vector3d(kPixel, kPixel, 1);
  // The callback ignores its argument and hands over the start of the whole contiguous stack.
  ASSERT_TRUE(IO::Nrrd::write(dir + "/stack.nrrd", layout, [&](int) -> void const* { return stack.data(); }));
  // Clearing the components happens on the clone, so the reference keeps its geometry.
  auto plain = reference->clone(SharedImageSet::CloneAll);
  plain->components().clear();
  ASSERT_TRUE(IO::saveImageSet(*plain, dir + "/frames.mhd"));
  // Binary mode keeps the "\r\n" endings as they are; text mode on Windows would expand them to
  // "\r\r\n".
  std::FILE* f = std::fopen((dir + "/P_CV.txt").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(matrixFile.c_str(), f);
  std::fclose(f);

  MemImage const& want = *expected->mem(0);
  double norm = 0;
  for (std::size_t k = 0; k < want.elementCount(); ++k) norm += std::pow(want.elementAsDouble(k), 2);
  norm = std::sqrt(norm / want.elementCount());
  // The norm is a divisor below, so an empty or nearly empty reference must stop the test here.
  // The two balls alone give an RMS of about 0.3.
  ASSERT_GT(norm, 0.05);
  // The reconstruction sees the large ball.
  EXPECT_NEAR(want.valueAt(kVolume / 2 + 2, kVolume / 2 - 1, kVolume / 2 + 3), 1.0, 0.2);

  for (char const* name : {"stack.nrrd", "frames.mhd"}) {
    IO::IoResult result;
    auto loaded = IO::loadImageSet(dir + "/" + name, &result);
    ASSERT_TRUE(loaded) << result.message;
    auto convert = factory.instantiateAlgorithm("CT.ConvertToConeBeamData", DataList{loaded.get()});
    ASSERT_TRUE(convert) << name;
    convert->compute();
    ASSERT_EQ(convert->status(), 0) << name;
    auto converted = convert->takeOutput().extractFirstImage();
    ASSERT_TRUE(converted);
    // Both inputs must arrive as one image per view, including the NRRD file that stores all 60 in
    // a single volume.
    ASSERT_EQ(converted->size(), kViews) << name;

    auto io = factory.instantiateAlgorithm("CT.ProjectionMatrixIoAlgorithm", DataList{converted.get()});
    ASSERT_TRUE(io);
    Properties config;
    config.setParam("mode", 0);
    config.setParam("matrixFormat", 0);
    config.setParam("path", std::string("P_CV.txt"));  // beside the stack
    io->configure(&config);
    // The matrices go into the converted set itself: no output is taken, and that same set is
    // reconstructed next.
    io->compute();
    ASSERT_EQ(io->status(), 0) << name;

    auto got = fdk(factory, *converted);
    ASSERT_TRUE(got) << name;
    MemImage const& have = *got->mem(0);
    ASSERT_EQ(have.elementCount(), want.elementCount());
    double err = 0;
    for (std::size_t k = 0; k < want.elementCount(); ++k)
      err += std::pow(have.elementAsDouble(k) - want.elementAsDouble(k), 2);
    // The voxel count cancels out, leaving |have - want| / |want|. At a norm of 0.3 the limit of
    // 1e-4 allows an RMSE of 3e-5.
    double const relative = std::sqrt(err / want.elementCount()) / norm;
    EXPECT_LT(relative, 1e-4) << name;  // NaN fails too
    std::printf("%s: relative RMSE against the in-memory scan %.3g\n", name, relative);
  }
}

}  // namespace
