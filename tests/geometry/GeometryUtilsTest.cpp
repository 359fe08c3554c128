/*
 * Checks the conversions between projection matrices, the legacy circular geometry and the
 * per-frame source and detector components. Most tests go one way and back, then compare the
 * result with the input up to the free scale of a projection matrix. Others write representations
 * into an image set and read them from its components, covering frame alignment, refused sizes and
 * silent rewrites. The last test covers the marks that make a set count as cone-beam data.
 */
#include <gtest/gtest.h>

#include <Eigen/LU>

#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "geometry/SourceDataComponent.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using namespace Tessarin::CT::GeometryUtils;

namespace {

// The frames hold images only: no cone-beam metadata and no geometry components, which tests add
// as they need them. Width and height differ by default, so mixing them up changes the result.
std::unique_ptr<SharedImageSet> setOf(int frames, int w = 4, int h = 3) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < frames; ++i)
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, w, h))));
  return set;
}

// Shear, detector offset, volume offset and rotation are all nonzero, so a term dropped in a
// conversion changes the matrices. With useMatrices off, the geometry comes from these parameters
// rather than from stored matrices.
ConeBeamGeometry circularLegacy() {
  ConeBeamGeometry g;
  g.sourceDetDistance = 1000;
  g.sourcePatDistance = 600;
  g.detSizeX = 400;
  g.detSizeY = 300;
  g.angleRange = 200;
  g.detShearX = 5;
  g.detShearY = -3;
  g.detOffsetX = 7;
  g.reconSize = 100;
  g.reconOffsetX = 10;
  g.reconRotX = 4;
  g.useMatrices = false;
  return g;
}

// The Frobenius norm of the difference is measured against b, so b is the reference and must not
// be zero.
double relativeError(Eigen::MatrixXd const& a, Eigen::MatrixXd const& b) { return (a - b).norm() / b.norm(); }

}  // namespace

TEST(GeometryUtils, OpenCVComponentFormulas) {
  struct Case {
    double f, cx, cy;
    Eigen::Vector2d spacing;
    int w, h;
    Eigen::Vector3d source;
  };
  Case const cases[] = {
      {2000, 50, 50, {0.5, 0.25}, 101, 101, {0, 0, -1000}},  // principal point at the centre: source over the origin
      {2000, 10, 20, {0.5, 0.5}, 101, 101, {0.5 * (10 - 50), 0.5 * (20 - 50), -1000}},
      {2000, 0, 0, {0.2, 0.2}, 1, 1, {0, 0, -400}},
  };
  for (auto const& c : cases) {
    Eigen::Matrix3d K;
    K << c.f, 0, c.cx, 0, c.f, c.cy, 0, 0, 1;
    // With the identity as rotation, the translation column is just t plus the source; in the
    // second case (1 - 20, 2 - 15, 3 - 1000) = (-19, -13, -997).
    Eigen::Vector3d const t(1, 2, 3);
    auto rep = frameGeometryFromOpenCVMatrixComponents(K, Eigen::Matrix3d::Identity(), t, c.spacing, {c.w, c.h});
    EXPECT_TRUE(rep.locationSourceInDetectorSpace.isApprox(c.source, 1e-12)) << rep.locationSourceInDetectorSpace.transpose();
    EXPECT_TRUE((rep.matrixWorldToDetector.topRightCorner<3, 1>().isApprox(t + c.source, 1e-12)));
    // A single matrix says nothing about a place in a sequence, so index and range both stay at
    // -1.
    EXPECT_EQ(rep.persistentIndexAndRange, Eigen::Vector2i(-1, -1));
    ASSERT_TRUE(rep.imageDescriptor);
    EXPECT_EQ(rep.imageDescriptor->width(), c.w);
    EXPECT_DOUBLE_EQ(rep.imageDescriptor->spacing().x(), c.spacing.x());
    EXPECT_DOUBLE_EQ(sourceToDetectorDistance(rep), -c.source.z());
  }
}

TEST(GeometryUtils, SpacingFollowsPixelAspect) {
  // The y spacing is the x spacing times the ratio of the focal lengths, so a ratio of 2 gives 2.
  // A deviation of 1e-7 has to be treated as square pixels: the result must be 1 within 1e-9,
  // which the plain ratio would miss.
  for (double ratio : {2.0, 1.0 + 1e-7}) {
    Matrix34d P = Matrix34d::Zero();
    P(0, 0) = 1000 * ratio;
    P(1, 1) = 1000;
    P(0, 2) = 5;
    P(1, 2) = 5;
    P(2, 2) = 1;
    P(2, 3) = 10;
    auto rep = frameGeometryFromOpenCVMatrix(P, 11, 11, Eigen::Vector2d(1, 1));
    double const expected = ratio == 2.0 ? 2.0 : 1.0;
    EXPECT_NEAR(rep.imageDescriptor->spacing().y(), expected, 1e-9) << ratio;
    EXPECT_DOUBLE_EQ(rep.imageDescriptor->spacing().x(), 1.0);
  }
}

TEST(GeometryUtils, OpenCVMatrixRoundTripIsProportional) {
  Eigen::Matrix3d K, R, Kd;
  K << 1500, 0, 60, 0, 1500, 40, 0, 0, 1;
  R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  Eigen::Vector3d const t(10, -20, 800);
  Matrix34d P;
  P << R, t;
  // The factor 3 leaves the projected points alone but scales the matrix, so the input does not
  // arrive in normalized form.
  P = 3.0 * K * P;
  auto rep = frameGeometryFromOpenCVMatrix(P, 128, 96, Eigen::Vector2d(0.3, 0.3));
  Matrix34d const back = matrixOpenCVToPixel(rep);
  // Dividing by entry (2, 3) removes the free scale. The entry is 3 * 800 = 2400 in P, well away
  // from zero.
  EXPECT_LT(relativeError(back / back(2, 3), P / P(2, 3)), 1e-10);
  // The same central projection in the OpenGL form.
  Eigen::Vector3d const x(30, 40, 50);
  Eigen::Vector2d const pixel = ProjectiveGeometry::project(P, x);
  Eigen::Vector4d clip = matrixGlToImage(rep) * x.homogeneous();
  Eigen::Vector2d const ndc = clip.head<2>() / clip.w();
  // Pixel centres sit at whole numbers, so normalized x from -1 to 1 covers -0.5 to 127.5. The y
  // axis is flipped: +1 is the top edge, at pixel -0.5.
  EXPECT_NEAR((ndc.x() + 1) * 128 / 2 - 0.5, pixel.x(), 1e-7);
  EXPECT_NEAR((1 - ndc.y()) * 96 / 2 - 0.5, pixel.y(), 1e-7);
  // The two OpenGL forms differ in the sign of the y row, while the x row is the same.
  Eigen::Matrix4d const a = matrixGlToImage(rep), b = matrixGlToImageTopLeft(rep);
  EXPECT_TRUE(a.row(1).isApprox(-b.row(1)));
  EXPECT_TRUE(a.row(0).isApprox(b.row(0)));
  // The world source is the camera centre.
  EXPECT_TRUE(sourcePositionWorld(rep).isApprox(ProjectiveGeometry::cameraCenter(P), 1e-9));
}

// Both handedness of the same camera: u counting leftwards, v upwards, or both. The frame geometry keeps the
// matrix as given, depth included: the saved matrix, the OpenGL form and the world source are the file's.
TEST(GeometryUtils, MirroredDetectorsKeepTheirMatrix) {
  Eigen::Matrix3d K;
  K << 1500, 0, 60, 0, 1500, 40, 0, 0, 1;
  Eigen::Matrix3d const R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  Matrix34d Rt;
  Rt << R, Eigen::Vector3d(10, -20, 800);
  Matrix34d const proper = K * Rt;
  struct Case {
    char const* name;
    bool uLeft, vUp;
  };
  for (Case const& c : {Case{"u left", true, false}, Case{"v up", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
    // The mirrored coordinate is 127 - u, because the last of 128 columns is 127; for the rows
    // below it is 95 - v. One flip changes the handedness, and both together restore it.
    if (c.uLeft) F.row(0) << -1, 0, 127;
    if (c.vUp) F.row(1) << 0, -1, 95;
    Matrix34d const P = 2.0 * F * proper;
    auto rep = frameGeometryFromOpenCVMatrix(P, 128, 96, Eigen::Vector2d(0.3, 0.3));
    Matrix34d const back = matrixOpenCVToPixel(rep);
    // Proportional with a positive factor: the depth keeps its sign.
    EXPECT_GT(back(2, 3) / P(2, 3), 0);
    EXPECT_LT(relativeError(back / back(2, 3), P / P(2, 3)), 1e-10);
    // The distance is focal length times spacing, 1500 * 0.3 = 450, and depends neither on the
    // flips nor on the factor 2 in P.
    EXPECT_NEAR(sourceToDetectorDistance(rep), 1500 * 0.3, 1e-9);
    EXPECT_TRUE(sourcePositionWorld(rep).isApprox(ProjectiveGeometry::cameraCenter(P), 1e-9));
    for (Eigen::Vector3d const& x : {Eigen::Vector3d(30, 40, 50), Eigen::Vector3d(-20, 5, -10)}) {
      Eigen::Vector2d const pixel = ProjectiveGeometry::project(P, x);
      Eigen::Vector4d const clip = matrixGlToImage(rep) * x.homogeneous();
      EXPECT_GT(clip.w(), 0) << "points in front stay in front";
      EXPECT_NEAR((clip.x() / clip.w() + 1) * 128 / 2 - 0.5, pixel.x(), 1e-7);
      EXPECT_NEAR((1 - clip.y() / clip.w()) * 96 / 2 - 0.5, pixel.y(), 1e-7);
    }
  }
}

// Converting the legacy geometry, writing it into the frames and reading the OpenGL matrix back gives the
// legacy matrix of every frame. The depth row follows the per-frame near/far convention, so only the rows
// that decide where a point lands on the detector are compared.
TEST(GeometryUtils, LegacyToPerFrameReproducesLegacyMatrices) {
  ConeBeamGeometry const g = circularLegacy();
  int const n = 5;
  auto set = setOf(n);
  auto reps = convertConeBeamGeometryToPerFrameGeometry(g, n);
  ASSERT_EQ(reps.size(), 5u);
  // This creates the source and detector components that the loop reads back, since the set starts
  // without any.
  ASSERT_TRUE(applyFullGeometryRepresentation(*set, reps));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(DetectorDataComponent::get(*set, i)->persistentIndexAndRange.value(), Eigen::Vector2i(i, n));
    Eigen::Matrix4d const legacy = g.matrix(i, n);
    Eigen::Matrix4d const modern = matrixGlToImage(*set, i);
    for (int row : {0, 1, 3})
      EXPECT_LT(relativeError(modern.row(row), legacy.row(row)), 1e-9) << "frame " << i << " row " << row;
  }
}

// The pixel size must come from the detector size and the images in the set: 400 over 40 columns
// gives 10.
TEST(GeometryUtils, PerFrameGeometryOfLegacySetUsesRealImageSize) {
  auto set = setOf(3, 40, 30);
  ConeBeamMetadata& m = CT::Utils::makeConeBeamData(*set);
  m.geometry() = circularLegacy();
  auto reps = perFrameGeometry(*set);
  ASSERT_EQ(reps.size(), 3u);
  for (auto const& rep : reps) {
    ASSERT_TRUE(rep && rep->imageDescriptor);
    EXPECT_EQ(rep->imageDescriptor->width(), 40);
    EXPECT_NEAR(rep->imageDescriptor->spacing().x(), 400.0 / 40, 1e-9);
  }
}

TEST(GeometryUtils, ApplyingOwnGeometryChangesNothing) {
  auto set = setOf(3);
  ASSERT_TRUE(applyFullGeometryRepresentation(*set, convertConeBeamGeometryToPerFrameGeometry(circularLegacy(), 3)));
  // The counter starts after the first apply, so it sees just the second one. Both components of
  // all three frames are watched.
  int emitted = 0;
  std::vector<std::shared_ptr<SignalConnection>> links;
  for (int i = 0; i < 3; ++i) {
    links.push_back(SourceDataComponent::get(*set, i)->signalParametersChanged.connect(nullptr, [&] { ++emitted; }));
    links.push_back(DetectorDataComponent::get(*set, i)->signalParametersChanged.connect(nullptr, [&] { ++emitted; }));
  }
  ConeBeamMetadata& m = CT::Utils::makeConeBeamData(*set);
  // With the legacy flag off, the geometry is read from the frame components, so the values
  // written back equal those already there and no signal may fire.
  m.usingLegacyGeometry = false;
  ASSERT_TRUE(applyFullGeometryRepresentation(*set, perFrameGeometry(*set)));
  EXPECT_EQ(emitted, 0);
  for (auto& l : links)
    l->disconnect();
}

TEST(GeometryUtils, PerFrameGeometryStaysAlignedAndSizesAreChecked) {
  auto set = setOf(3);
  ConeBeamMetadata& m = CT::Utils::makeConeBeamData(*set);
  m.usingLegacyGeometry = false;
  // Frames 0 and 2 get both components and frame 1 gets none. Its entry must come back empty
  // rather than be dropped, or frame 2 would move to index 1.
  SourceDataComponent::getOrCreate(*set, 0);
  DetectorDataComponent::getOrCreate(*set, 0);
  SourceDataComponent::getOrCreate(*set, 2).locationSourceInDetectorSpace.setValue({0, 0, -7});
  DetectorDataComponent::getOrCreate(*set, 2);
  Log::ScopedCapture capture;
  auto reps = perFrameGeometry(*set);
  ASSERT_EQ(reps.size(), 3u);
  EXPECT_TRUE(reps[0] && !reps[1] && reps[2]);
  EXPECT_DOUBLE_EQ(reps[2]->locationSourceInDetectorSpace.z(), -7);
  // Two representations do not fit three frames. The call has to refuse before it writes, which
  // the still missing source component of frame 1 confirms.
  std::vector<FullGeometryRepresentation> tooShort(2);
  EXPECT_FALSE(applyFullGeometryRepresentation(*set, tooShort));
  EXPECT_FALSE(SourceDataComponent::get(*set, 1));
  // One frame: a frame outside the set is refused, and says so to its caller.
  for (int frame : {-1, 3}) EXPECT_FALSE(applyFullGeometryRepresentation(*set, FullGeometryRepresentation{}, frame)) << frame;
  // Writing to a single valid frame creates the components it lacked, and the -7 of frame 2 shows
  // up in frame 1.
  EXPECT_TRUE(applyFullGeometryRepresentation(*set, *reps[2], 1));
  EXPECT_DOUBLE_EQ(SourceDataComponent::get(*set, 1)->locationSourceInDetectorSpace.value().z(), -7);
}

TEST(GeometryUtils, ResetPersistentIndexAndRange) {
  auto set = setOf(3);
  for (int i = 0; i < 3; ++i)
    DetectorDataComponent::getOrCreate(*set, i);
  resetPersistentIndexAndRange(*set);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(DetectorDataComponent::get(*set, i)->persistentIndexAndRange.value(), Eigen::Vector2i(i, 3));
}

TEST(ConeBeamUtils, ConeBeamDataMarks) {
  auto set = setOf(1);
  EXPECT_FALSE(CT::Utils::isConeBeamData(*set));
  ConeBeamMetadata& m = CT::Utils::makeConeBeamData(*set);
  EXPECT_TRUE(CT::Utils::isConeBeamData(*set));
  // A second call returns the metadata already attached instead of replacing it, so references
  // held by callers stay valid.
  EXPECT_EQ(&CT::Utils::makeConeBeamData(*set), &m);
  // The top-down flag and the modality are both required. Each is broken in turn, with the flag
  // restored before the modality changes.
  set->properties()->setParam("topDown", false);
  EXPECT_FALSE(CT::Utils::isConeBeamData(*set));
  set->properties()->setParam("topDown", true);
  set->setModalityOverride(Data::CT);
  EXPECT_FALSE(CT::Utils::isConeBeamData(*set));
  auto empty = CT::Utils::makeConeBeamData();
  EXPECT_EQ(empty->size(), 0);
  EXPECT_TRUE(CT::Utils::isConeBeamData(*empty));
}
