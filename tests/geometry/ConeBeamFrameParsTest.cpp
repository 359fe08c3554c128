/*
 * Checks the per-frame store of a cone-beam geometry: detector pose and affine values, split
 * angles, motion tags, iso matrices and tracking sequences. The tests write through the setters,
 * then read back either the raw vectors or the matrices built from them, so both the storage
 * layout and the conversion are covered. Two rules recur: writing past the end grows the storage,
 * while reading outside it yields a neutral value and leaves the size alone. Each test builds its
 * own object; the log level changed by InfoLogs is the one piece of shared state.
 */
#include <gtest/gtest.h>

#include "Core/Log.h"
#include "Lib/Geometry/Pose.h"
#include "geometry/ConeBeamFramePars.h"

using namespace Tessarin;
using CT::ConeBeamFramePars;
using Eigen::Matrix4d;
using Eigen::Vector3d;

// Lets information lines of the CT categories through to the capture for the test's lifetime.
struct InfoLogs {
  InfoLogs() { Tessarin::Log::setCategoryLevel("CT", Tessarin::Log::Info); }
  // The level is global to the process, so it is put back here; otherwise tests that run later
  // would also see the information lines.
  ~InfoLogs() { Tessarin::Log::setCategoryLevel("CT", 0); }
};

// What clear() does to the tags depends on what it finds: existing tags are dropped, whereas
// missing tags are replaced by one true entry per frame, with a log line. Calling it twice
// therefore shows both directions.
TEST(ConeBeamFramePars, ClearTogglesTheMotionTags) {
  InfoLogs info;
  ConeBeamFramePars fp;
  fp.resize(4);
  fp.setDetPar(1, 2, 5.0);
  fp.setSplitAngle(2, 7.0);
  fp.setMotionTag(1, true);
  fp.setIsoMatrix(1, Pose::eulerToMat(Vector3d(1, 0, 0), Vector3d::Zero()));
  {
    Log::ScopedCapture log;
    fp.clear();
    EXPECT_TRUE(fp.motionTags.empty());
    EXPECT_FALSE(log->containsText("Marked all frames."));
  }
  // Values are zeroed but the frames stay: 4 frames with 6 pose values make 24.
  EXPECT_EQ(fp.detMotionPars, std::vector<double>(24, 0.0));
  // The split angles have their own length. resize(4) does not size them; writing frame 2 grew
  // them to 3 entries, and clear() keeps that length.
  EXPECT_EQ(fp.splitAngles, std::vector<double>(3, 0.0));
  EXPECT_TRUE(fp.isoZoneStarts.empty());
  {
    Log::ScopedCapture log;
    fp.clear();
    EXPECT_EQ(fp.motionTags, std::vector<bool>(4, true));
    EXPECT_TRUE(log->contains(Log::Info, "CT.ConeBeamFramePars", "Marked all frames."));
  }
  // Without frames there is nothing to mark, so the tags stay empty and no message appears.
  ConeBeamFramePars empty;
  Log::ScopedCapture log;
  empty.clear();
  EXPECT_TRUE(empty.motionTags.empty());
  EXPECT_TRUE(log->records().empty());
}

TEST(ConeBeamFramePars, MotionTags) {
  ConeBeamFramePars fp;
  fp.resizeMotion(4);
  // Tagging frame 9 grows the list from 4 to 10 entries, the new ones in between being false, as
  // motionFrames() confirms.
  fp.setMotionTag(9, true);
  EXPECT_EQ(fp.motionTags.size(), 10u);
  EXPECT_EQ(fp.motionFrames(), std::vector<int>{9});
  EXPECT_TRUE(fp.hasMotion(9));
  EXPECT_FALSE(fp.hasMotion(10));
  EXPECT_FALSE(fp.hasMotion(-1));
  fp.setMotionTag(-3, true);  // ignored
  EXPECT_EQ(fp.motionTags.size(), 10u);
}

// A frame has six pose values at indices 0 to 5 and, in affine mode, six more at 6 to 11. The
// affine values live in a vector of their own that exists just while the mode is on.
TEST(ConeBeamFramePars, DetectorParametersAndAffineMode) {
  ConeBeamFramePars fp;
  fp.resize(3);
  fp.setDetPar(0, 7, 1.0);  // affine index outside affine mode: nothing
  EXPECT_FALSE(fp.affineMode());
  fp.setAffineMode(true);
  // Switching the mode on leaves the pose values at 3 * 6 = 18 and adds 18 affine zeros, which
  // stand for no scaling and no shear.
  EXPECT_EQ(fp.detMotionPars.size(), 18u);
  EXPECT_EQ(fp.detAffinePars, std::vector<double>(18, 0.0));

  std::vector<int> frames;
  std::vector<Matrix4d> matrices;
  // detMatrixAll() returns the number of moved frames and rewrites the motion tags as it goes, so
  // a query changes the object.
  EXPECT_EQ(fp.detMatrixAll(frames, matrices), 0);
  EXPECT_EQ(fp.motionTags, std::vector<bool>(3, false));

  fp.setDetPar(2, 9, 0.1);  // only an affine value: the frame moves
  EXPECT_EQ(fp.detMatrixAll(frames, matrices), 1);
  EXPECT_EQ(frames, std::vector<int>{2});
  EXPECT_EQ(fp.motionTags, (std::vector<bool>{false, false, true}));
  EXPECT_NEAR(matrices[0](0, 1), 0.1, 1e-15);  // shear hxy

  // Order of the twelve values: translation, angles in degrees, scaling, shear.
  double in[12] = {1, 2, 3, 10, 20, 30, 0.1, 0.2, 0.3, 0.01, 0.02, 0.03};
  fp.setDetPars(1, in, 12);
  double out[12] = {};
  fp.detPars(1, out, 12);
  for (int k = 0; k < 12; ++k)
    EXPECT_EQ(out[k], in[k]);
  Vector3d t, a, s, h;
  Pose::matToAffine(fp.detMatrix(1), t, a, s, h);
  EXPECT_LT((a - Vector3d(10, 20, 30)).norm(), 1e-9);
  EXPECT_LT((s - Vector3d(0.1, 0.2, 0.3)).norm(), 1e-12);

  // Frames not covered: identity, zeros; writing grows the pose values.
  EXPECT_EQ(fp.detMatrix(5), Matrix4d::Identity());
  EXPECT_EQ(fp.detMatrix(-1), Matrix4d::Identity());
  // Filled with nines so that the zeros must have been written by detPars().
  double zeros[6] = {9, 9, 9, 9, 9, 9};
  fp.detPars(7, zeros, 6);
  EXPECT_EQ(zeros[0], 0.0);
  fp.setDetPars(5, in, 6);
  // Writing frame 5 grows the poses to 6 * 6 = 36. Had the reads of frames 5 and 7 above grown
  // them, the count would be 48.
  EXPECT_EQ(fp.detMotionPars.size(), 36u);
  fp.setAffineMode(false);
  EXPECT_TRUE(fp.detAffinePars.empty());
  // With the affine part gone, frame 1 falls back to the rigid pose given by the first six values
  // of the input.
  EXPECT_TRUE(fp.detMatrix(1).isApprox(Pose::eulerToMat(in)));
}

TEST(ConeBeamFramePars, SetDetMatrixRoundTrip) {
  ConeBeamFramePars fp;
  Matrix4d const m = Pose::eulerToMat(Vector3d(4, -5, 6), Vector3d(12, -30, 75));
  // Starts from an object without frames, so writing frame 2 has to create frames 0 to 2.
  fp.setDetMatrix(2, m);
  EXPECT_EQ(fp.detFrameCount(), 3);
  EXPECT_LT((fp.detMatrix(2) - m).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(ConeBeamFramePars, ParameterSetsRoundTrip) {
  ConeBeamFramePars fp;
  Matrix4d const m = Pose::eulerToMat(Vector3d(1, 2, 3), Vector3d(5, 6, 7));
  double v[24] = {};
  // Both conversions work on the caller's array and need no frames in the object. They follow the
  // current affine mode, so it must not change between computing the values and turning them back
  // into a matrix.
  fp.computePars(m, v, 1);
  EXPECT_LT((fp.computeMat(v, 1) - m).cwiseAbs().maxCoeff(), 1e-12);
  fp.resize(1);
  fp.setAffineMode(true);
  Matrix4d const aff = Pose::affineToMat(Vector3d(1, 2, 3), Vector3d(5, 6, 7), Vector3d(0.1, 0, -0.1),
                                         Vector3d(0, 0.05, 0));
  fp.computePars(aff, v, 1);
  EXPECT_LT((fp.computeMat(v, 1) - aff).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(ConeBeamFramePars, SplitRotation) {
  ConeBeamFramePars fp;
  EXPECT_EQ(fp.splitCenter, Vector3d::Zero());
  fp.splitCenter = Vector3d(10, 0, 0);
  // No angle and angle 0 agree: the identity.
  EXPECT_LT((fp.detMatrix2(3) - Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-15);
  // Stores a real zero and grows the angles to four entries, so the next check takes the path of a
  // stored angle instead of a missing one.
  fp.setSplitAngle(3, 0.0);
  EXPECT_LT((fp.detMatrix2(3) - Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-15);
  // A rotation about x through the centre leaves points on the x axis where they are.
  fp.setSplitAngle(1, 90.0);
  Matrix4d const m = fp.detMatrix2(1);
  Eigen::Vector4d const p = m * Eigen::Vector4d(-10, 0, 0, 1);
  EXPECT_LT((p - Eigen::Vector4d(-10, 0, 0, 1)).norm(), 1e-12);
  // Fixes the direction of the turn: at +90 degrees a point one unit along +y from the axis lands
  // one unit along +z.
  Eigen::Vector4d const q = m * Eigen::Vector4d(-10, 1, 0, 1);
  EXPECT_LT((q - Eigen::Vector4d(-10, 0, 1, 1)).norm(), 1e-12);
  EXPECT_EQ(fp.splitAngle(-1), 0.0);
  EXPECT_EQ(fp.splitAngle(7), 0.0);
}

// The object owns its tracking sequences through unique pointers, so a copy needs sequences of its
// own.
TEST(ConeBeamFramePars, CopiesAreIndependent) {
  auto original = std::make_unique<ConeBeamFramePars>();
  original->setTrackingSequence(std::make_unique<TrackingSequence>(std::vector<Matrix4d>{Matrix4d::Identity()}), 0, 0);
  // Stored at index 1 and valid from frame 5. The doubled identity tells this sequence apart from
  // the first.
  original->setTrackingSequence(std::make_unique<TrackingSequence>(std::vector<Matrix4d>{2 * Matrix4d::Identity()}), 1,
                                5);
  original->useIsoMatrices = false;
  ConeBeamFramePars copy(*original);
  EXPECT_TRUE(copy.useIsoMatrices);  // a copy always starts with iso-matrices on
  ASSERT_EQ(copy.trackingCount(), 2);
  EXPECT_NE(copy.tracking(0), original->tracking(0));
  EXPECT_NE(copy.tracking(1), original->tracking(1));
  ConeBeamFramePars assigned;
  assigned.useIsoMatrices = false;
  assigned = *original;
  EXPECT_FALSE(assigned.useIsoMatrices);  // assignment keeps the target's switch
  // Destroying the source first means that a copy sharing its sequences would read freed memory in
  // the next check.
  original.reset();
  EXPECT_EQ(copy.tracking(1)->rawMatrix(0), 2 * Matrix4d::Identity());
  EXPECT_EQ(copy.trackingFirstFrames, (std::vector<int>{0, 5}));
  // An assignment that released its own sequences before cloning the source's would lose them
  // here.
  copy = copy;  // self-assignment keeps everything
  EXPECT_EQ(copy.trackingCount(), 2);
}
