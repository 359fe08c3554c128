// The legacy geometry editor: configuration forwarded to the geometry, a matrix file loaded between the two
// configurations, the factory's legacy geometry rule; and the standard EOS geometry.
#include "geometry/ConeBeamGeometryAlgorithm.h"

#include <gtest/gtest.h>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/StandardProjectionGeometries.h"
#include "plugin/CTAlgorithmFactory.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using Matrix34d = ProjectiveGeometry::Matrix34d;

namespace cone_beam_geometry_algorithm_test {

// With the 0.5 mm pixels set below, the detector measures 20 x 15 mm.
constexpr int kFrames = 20, kWidth = 40, kHeight = 30;

// Builds a cone-beam set whose frames carry a size and a spacing; the pixel contents play no part
// in these tests. Zero frames are allowed and give an empty set that still has its cone-beam
// metadata.
std::unique_ptr<SharedImageSet> coneBeamSet(int frames) {
  auto set = CT::Utils::makeConeBeamData();
  for (int i = 0; i < frames; ++i) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(kWidth, kHeight, 1), 1);
    mem->setSpacing(Eigen::Vector3d(0.5, 0.5, 1), true);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  return set;
}

// A projection matrix is defined up to a factor, so both sides are scaled to norm 1 and given a
// non-negative entry (2, 3) before they are compared: P and -2 * P yield the same result.
Matrix34d normalized(Matrix34d const& P) { return (P(2, 3) < 0 ? -1.0 : 1.0) * P / P.norm(); }

// Order of steps inside configure(): apply the tree, load the matrix file and refit the parameters
// to it, then apply the tree again. The tree holds one value that contradicts the file and leaves
// out another, which makes both passes visible.
TEST(ConeBeamGeometryAlgorithmTest, MatricesLoadBetweenTheTwoConfigurations) {
  std::string const dir = Filesystem::createTemporaryDirectory("legacyeditor");
  ConeBeamGeometry source;
  source.sourceDetDistance = 900;
  source.sourcePatDistance = 500;
  source.detSizeX = kWidth * 0.5;
  source.detSizeY = kHeight * 0.5;
  source.angleRange = 200;
  source.detShearX = 1.5;
  // Has the saved matrices computed from the parameters above.
  source.useMatrices = false;
  ASSERT_TRUE(source.saveMatrices(dir, kFrames, kWidth, kHeight, "", ConeBeamGeometry::OpenCV));

  auto set = coneBeamSet(kFrames);
  ConeBeamGeometryAlgorithm editor(*set);
  Properties p;
  p.setParam("reconSize", 77.0);
  // Contradicts the 500 behind the saved matrices on purpose. The refit brings in the file's
  // value, and the second pass puts 123 back; sourceDetDistance is missing from the tree, so its
  // refitted 900 remains.
  p.setParam("sourcePatDistance", 123.0);
  p.setParam("detSizeX", kWidth * 0.5);
  p.setParam("matrices", dir + "/P_CV.txt");
  editor.configure(&p);
  ConeBeamGeometry const& g = ConeBeamMetadata::get(*set)->geometry();
  ASSERT_EQ(g.projectionMatrices.size(), size_t(kFrames));
  EXPECT_TRUE(g.useMatrices);
  EXPECT_EQ(g.reconSize, 77.0);
  EXPECT_EQ(g.sourcePatDistance, 123.0) << "the second configuration overrides the refitted value";
  EXPECT_NEAR(g.sourceDetDistance, 900, 1e-6) << "the refit of a key the tree does not hold stays";
  for (int i = 0; i < kFrames; ++i) {
    // Compared as 3x4 pixel matrices, which have no OpenGL depth row. That row depends on the
    // clipping planes, and the two geometries differ in reconSize.
    auto cv = [&](ConeBeamGeometry const& x) {
      return normalized(
          ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(x.matrix(i, kFrames), kWidth, kHeight));
    };
    EXPECT_LT((cv(g) - cv(source)).norm(), 1e-12) << i;
  }
  Properties written;
  // The path is written back along with the geometry, so a saved configuration can load the same
  // file again.
  editor.configuration(&written);
  EXPECT_EQ(written.get<std::string>("matrices"), dir + "/P_CV.txt");
  EXPECT_EQ(written.get<double>("reconSize"), 77.0);
  EXPECT_FALSE(written.hasParam("width")) << "the size parameters are not part of the configuration";
  editor.compute();
  EXPECT_EQ(editor.status(), 0);

  // A matrix file that does not load makes the editor fail, and the geometry keeps its matrices.
  {
    std::string text;
    // The file has the right number of rows with twelve entries each; the nan in row 3 is the one
    // thing that can make the load fail.
    for (int i = 0; i < kFrames; ++i) text += i == 3 ? " 1 0 0 0 0 1 0 0 0 0 1 nan\n" : " 1000 0 20 0 0 1000 15 0 0 0 1 500\n";
    ASSERT_TRUE(Filesystem::writeFileAtomic(dir + "/broken.txt", text));
    // A copy, not a reference, so it still holds the old matrices if the failed load touches the
    // geometry.
    auto const before = ConeBeamMetadata::get(*set)->geometry().projectionMatrices;
    Properties broken;
    broken.setParam("matrices", dir + "/broken.txt");
    Log::ScopedCapture log;
    editor.configure(&broken);
    editor.compute();
    // The failure shows in the status, in the flag and in two log lines, one naming the file and
    // one the offending frame.
    EXPECT_EQ(editor.status(), 1);
    EXPECT_TRUE(editor.matrixLoadFailed());
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamGeometryAlgorithm", "broken.txt"));
    EXPECT_TRUE(log->contains(Log::Error, "CT.ProjectionMatrixIoAlgorithm", "frame 3 in"));
    EXPECT_EQ(ConeBeamMetadata::get(*set)->geometry().projectionMatrices, before);
  }

  // A set without frames has no size to load the matrices for: a warning, nothing loaded.
  auto empty = coneBeamSet(0);
  ConeBeamGeometryAlgorithm onEmpty(*empty);
  Log::ScopedCapture log;
  // Uses the same tree as the successful load, and the file still exists because the directory is
  // removed at the very end; the missing frames are thus the reason nothing is loaded.
  onEmpty.configure(&p);
  EXPECT_TRUE(log->contains(Log::Warning, "CT.ConeBeamGeometryAlgorithm", "No frames"));
  EXPECT_TRUE(ConeBeamMetadata::get(*empty)->geometry().projectionMatrices.empty());
  Filesystem::removeAll(dir);
}

// The legacy editor is created for exactly one cone-beam set, whose frame count may be as low as
// 1. Two sets are refused, and so is an X-ray set that was not made as cone-beam data.
TEST(ConeBeamGeometryAlgorithmTest, FactoryAppliesTheLegacyGeometryRule) {
  CTAlgorithmFactory factory;
  auto set = coneBeamSet(3);
  auto single = coneBeamSet(1);
  SharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create({8, 8, 1}, 1))));
  plain.setModalityOverride(Data::XRAY);
  auto created = factory.instantiateAlgorithm("CT.ConeBeamGeometry", DataList{set.get()});
  // The cast checks the type and also gives null for a null result, so the test stops before
  // created is dereferenced.
  ASSERT_NE(dynamic_cast<ConeBeamGeometryAlgorithm*>(created.get()), nullptr);
  EXPECT_EQ(created->factoryInfo().id, "CT.ConeBeamGeometry");
  EXPECT_EQ(created->factoryInfo().name, "Cone-beam Geometry");
  EXPECT_NE(factory.instantiateAlgorithm("CT.ConeBeamGeometry", DataList{single.get()}), nullptr);
  EXPECT_EQ(factory.instantiateAlgorithm("CT.ConeBeamGeometry", DataList{set.get(), single.get()}), nullptr);
  EXPECT_EQ(factory.instantiateAlgorithm("CT.ConeBeamGeometry", DataList{&plain}), nullptr);
}

TEST(SpecificProjectionGeometriesTest, StandardEosGeometry) {
  ConeBeamGeometry const g = SpecificProjectionGeometries::EOS::standardGeometry(1000, 0.1);
  // The detector height is a product, 1000 rows * 0.1 = 100, hence the comparison with rounding
  // tolerance; the fixed values below are compared exactly.
  EXPECT_DOUBLE_EQ(g.detSizeY, 100);
  EXPECT_EQ(g.detSizeX, 448.056);
  EXPECT_EQ(g.sourceDetDistance, 1300);
  EXPECT_EQ(g.sourcePatDistance, 952.5);
  EXPECT_TRUE(g.useFanBeam);
  // Two views a quarter turn apart. The offsets have the same length, 34.5, and change axis with
  // the view: -y for the first, -x for the second.
  EXPECT_EQ(g.angles, (std::vector<double>{0, -90}));
  ASSERT_EQ(g.offsets.size(), 2u);
  EXPECT_EQ(g.offsets[0], Eigen::Vector3d(0, -34.5, 0));
  EXPECT_EQ(g.offsets[1], Eigen::Vector3d(-34.5, 0, 0));
  EXPECT_TRUE(g.projectionMatrices.empty());
  // A half turn about z.
  Eigen::Matrix4d const iso = g.isoMatrix();
  // Negating x and y while keeping z is a rotation by 180 degrees, not a mirroring, as the
  // determinant is +1.
  Eigen::Matrix3d const halfTurn = Eigen::Vector3d(-1, -1, 1).asDiagonal();
  EXPECT_LT((iso.topLeftCorner<3, 3>() - halfTurn).norm(), 1e-12);
  EXPECT_LT((iso.topRightCorner<3, 1>().norm()), 1e-12);
}

}  // namespace cone_beam_geometry_algorithm_test
