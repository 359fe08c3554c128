/*
 * Checks how a per-frame parameter object turns a list of zones into one matrix per frame. A zone
 * runs from its start frame up to the next start, and frames before the first zone get the
 * identity. Tests edit the zones, then overlay a reference zone and tracked poses, derive zones
 * from motion tags, and write parameter vectors back. In block mode the parameters cover chosen
 * blocks, and the zones around them have to follow.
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
  ~InfoLogs() { Tessarin::Log::setCategoryLevel("CT", 0); }
};

namespace {

// A shift along x and a turn about z are enough to get distinct matrices whose order of
// multiplication matters.
Matrix4d pose(double tx, double rz) { return Pose::eulerToMat(Vector3d(tx, 0, 0), Vector3d(0, 0, rz)); }

// Largest absolute difference of any entry, for results that pass through products or inverses and
// so need a tolerance.
double maxDiff(Matrix4d const& a, Matrix4d const& b) { return (a - b).cwiseAbs().maxCoeff(); }

}  // namespace

TEST(IsoZones, SetIsoMatrixGivesExactlyOneFrame) {
  Matrix4d const I = Matrix4d::Identity(), m = pose(1, 10), m2 = pose(2, 20), m3 = pose(3, 30);
  ConeBeamFramePars fp;
  // Setting one frame writes its zone and opens another at the next frame with the matrix that
  // held there before, here the identity. Without that second zone, m would run on to all later
  // frames.
  fp.setIsoMatrix(5, m);
  EXPECT_EQ(fp.isoZoneStarts, (std::vector<int>{5, 6}));
  EXPECT_EQ(fp.isoMatrices, (std::vector<Matrix4d>{m, I}));
  EXPECT_EQ(fp.isoMatrix(4), I);
  EXPECT_EQ(fp.isoMatrix(5), m);
  EXPECT_EQ(fp.isoMatrix(6), I);
  fp.setIsoMatrix(6, m2);
  EXPECT_EQ(fp.isoZoneStarts, (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(fp.isoMatrices, (std::vector<Matrix4d>{m, m2, I}));
  fp.setIsoMatrix(5, m3);
  EXPECT_EQ(fp.isoMatrices, (std::vector<Matrix4d>{m3, m2, I}));

  Matrix4d const A = pose(10, 0), B = pose(20, 0);
  ConeBeamFramePars two;
  two.isoZoneStarts = {10, 20};
  two.isoMatrices = {A, B};
  // Frame 14 splits the zone from 10 to 19: A holds for 10 to 13, m for 14 alone, and A again from
  // 15 until B starts at 20.
  two.setIsoMatrix(14, m);
  EXPECT_EQ(two.isoZoneStarts, (std::vector<int>{10, 14, 15, 20}));
  EXPECT_EQ(two.isoMatrices, (std::vector<Matrix4d>{A, m, A, B}));
  // Every other frame keeps its matrix.
  for (int f : {9, 10, 13, 15, 19, 20, 25})
    EXPECT_EQ(two.isoMat(f), f < 10 ? I : (f < 20 ? A : B)) << f;
}

TEST(IsoZones, AddAndRemove) {
  Matrix4d const m0 = pose(1, 5), m1 = pose(2, 10), m2 = pose(3, 15), m = pose(0.5, 1);
  ConeBeamFramePars fp;
  fp.addIsoMatrix(0, m0);
  fp.addIsoMatrix(10, m1);
  fp.addIsoMatrix(20, m2);
  // With the flag set, the new matrix multiplies the existing one from the right instead of
  // replacing it.
  fp.addIsoMatrix(10, m, true);
  EXPECT_EQ(fp.isoMatrices[1], m1 * m);
  fp.addIsoMatrix(5, m);  // appended although out of order
  EXPECT_EQ(fp.isoZoneStarts, (std::vector<int>{0, 10, 20, 5}));
  fp.removeIsoMatrix(5);
  // Without the flag this replaces the accumulated m1 * m at frame 10, so the removals below start
  // from m0, m1 and m2.
  fp.addIsoMatrix(10, m1);

  ConeBeamFramePars middle = fp;
  // Removing a zone keeps the steps between the later ones. The step m2 * m1.inverse() now follows
  // directly on m0.
  middle.removeIsoMatrix(10);
  EXPECT_EQ(middle.isoZoneStarts, (std::vector<int>{0, 20}));
  EXPECT_LT(maxDiff(middle.isoMatrices[1], m2 * m1.inverse() * m0), 1e-12);

  ConeBeamFramePars first = fp;
  // Once the first zone is gone, the chain starts from the identity, so the inverse of m0 drops
  // out of the later zones from the right.
  first.removeIsoMatrix(0);
  EXPECT_LT(maxDiff(first.isoMatrices[0], m1 * m0.inverse()), 1e-12);
  EXPECT_LT(maxDiff(first.isoMatrices[1], m2 * m0.inverse()), 1e-12);

  ConeBeamFramePars none = fp;
  // No zone starts at frame 3, so nothing may change.
  none.removeIsoMatrix(3);
  EXPECT_EQ(none.isoMatrices, fp.isoMatrices);
}

TEST(IsoZones, ReferenceZoneTrackingAndSwitch) {
  Matrix4d const z = pose(1, 10), tracked = pose(-4, 3);
  ConeBeamFramePars fp;
  fp.addIsoMatrix(0, z);
  // The arguments are start and length, while the stored pair is first and last frame, both
  // included: 3 and 2 become {3, 4}. A length of zero clears the zone, as checked at the end.
  fp.setIsoReferenceZone(3, 2);
  EXPECT_EQ(fp.isoReferenceZone, (std::vector<int>{3, 4}));
  EXPECT_EQ(fp.isoMatrix(3), Matrix4d::Identity());
  EXPECT_EQ(fp.isoMatrix(5), z);
  EXPECT_EQ(fp.isoMatrix(-1), Matrix4d::Identity());

  // Tracked poses multiply the zone matrix; slot 1 covers the frames from 2 on.
  fp.setTrackingSequence(std::make_unique<TrackingSequence>(std::vector<Matrix4d>(10, Matrix4d::Identity())), 0, 0);
  std::vector<Matrix4d> second(10, Matrix4d::Identity());
  second[3] = tracked;  // sample 3 of slot 1 is frame 5
  fp.setTrackingSequence(std::make_unique<TrackingSequence>(second), 1, 2);
  EXPECT_TRUE(fp.isoMatrix(5).isApprox(tracked * z));
  EXPECT_EQ(fp.isoMatrix(3), Matrix4d::Identity());  // reference zone: tracked pose alone

  // Switching the zone matrices off leaves the tracked pose in effect, so frame 5 loses just the
  // factor z.
  fp.useIsoMatrices = false;
  EXPECT_TRUE(fp.isoMatrix(5).isApprox(tracked));
  fp.useIsoMatrices = true;

  // An empty slot tracks nothing.
  fp.trackingSequences[1].reset();
  EXPECT_EQ(fp.isoMatrix(5), z);

  fp.setIsoReferenceZone(0, 0);
  EXPECT_TRUE(fp.isoReferenceZone.empty());
}

TEST(IsoZones, DefineBlocksWithLargestFirst) {
  // This has to be alive while defineBlocks runs, or the information lines checked below would not
  // reach the capture.
  InfoLogs info;
  ConeBeamFramePars fp;
  fp.motionTags = {false, false, false, true, false, true, true, false};
  Log::ScopedCapture log;
  // A tagged frame can open a block if the next one is untagged. That gives 0 to 2, 3 to 4 and 6
  // to 7, and the return value counts all three. Just the first is longer than 2, so frames 3 to 7
  // end up tagged. As the largest block starts at frame 0, no reference zone is set.
  EXPECT_EQ(fp.defineBlocks(2), 3);
  EXPECT_TRUE(fp.isoZoneStarts.empty());
  EXPECT_TRUE(fp.isoReferenceZone.empty());
  EXPECT_EQ(fp.motionTags, (std::vector<bool>{false, false, false, true, true, true, true, true}));
  EXPECT_TRUE(log->contains(Log::Info, "CT.ConeBeamFramePars", "All blocks without motion > 2:"));
  EXPECT_TRUE(log->containsText("0 - 2, size 3"));
  EXPECT_TRUE(log->containsText("Largest block without motion starting at 0, size 3"));
  EXPECT_TRUE(log->containsText("5 of 8 are not in blocks."));
}

TEST(IsoZones, DefineBlocksWithReferenceZone) {
  InfoLogs info;
  ConeBeamFramePars fp;
  fp.motionTags = std::vector<bool>(7, false);
  fp.motionTags[2] = true;
  Log::ScopedCapture log;
  // The blocks are 0 to 1 and 2 to 6, both longer than 1, so the tag at frame 2 is cleared. The
  // larger one does not start at frame 0, so it becomes the reference zone and an identity zone is
  // added at 0.
  EXPECT_EQ(fp.defineBlocks(1), 2);
  EXPECT_EQ(fp.isoZoneStarts, std::vector<int>{0});
  EXPECT_EQ(fp.isoMatrices, std::vector<Matrix4d>{Matrix4d::Identity()});
  EXPECT_EQ(fp.isoReferenceZone, (std::vector<int>{2, 6}));
  EXPECT_EQ(fp.motionTags, std::vector<bool>(7, false));
  EXPECT_TRUE(log->containsText("0 of 7 are not in blocks."));

  ConeBeamFramePars none;
  EXPECT_EQ(none.defineBlocks(1), 0);

  // Frame 0 always opens a block, even when frame 1 is tagged.
  ConeBeamFramePars single;
  single.motionTags = {false, true, true, false};
  Log::ScopedCapture quiet;
  EXPECT_EQ(single.defineBlocks(0), 2);  // (0, 1) and (2, 2)
  EXPECT_TRUE(quiet->containsText("0 - 0, size 1"));
  EXPECT_TRUE(quiet->containsText("2 - 3, size 2"));
}

TEST(IsoZones, ParameterSetsSimpleAndAffine) {
  ConeBeamFramePars fp;
  fp.addIsoMatrix(0, pose(1, 2));
  fp.addIsoMatrix(4, pose(3, 4));
  fp.addIsoMatrix(8, pose(5, 6));
  // Each zone takes six values, so the buffer must hold 18 here, and slot 6 is the x shift of zone
  // 1.
  std::vector<double> v(6 * fp.isoMatrixCount());
  fp.isoMatrixParsAll(v.data());
  v[6] += 1.0;  // move zone 1 by 1 mm in x
  fp.setIsoPars(int(v.size()), v.data());
  EXPECT_LT(maxDiff(fp.isoMatrices[1], pose(4, 4)), 1e-12);
  EXPECT_LT(maxDiff(fp.isoMatrices[2], pose(5, 6)), 1e-12);

  fp.resize(1);
  fp.setAffineMode(true);
  // Zero parameters mean the identity in affine mode, so the values act as deviations from it.
  std::vector<double> a(24, 0.0);  // two affine sets of twelve
  fp.setIsoPars(24, a.data());
  EXPECT_EQ(fp.isoMatrices[0], Matrix4d::Identity());
  EXPECT_EQ(fp.isoMatrices[1], Matrix4d::Identity());
  EXPECT_LT(maxDiff(fp.isoMatrices[2], pose(5, 6)), 1e-12);  // a third set was not given
}

TEST(IsoZones, BlockModePinsBlocksAndFollowsTheChain) {
  // Zones 0..5 from relative steps; blocks start at zones 2 and 4.
  ConeBeamFramePars fp;
  Matrix4d cur = Matrix4d::Identity();
  for (int z = 0; z < 6; ++z) {
    Matrix4d const rel = pose(1, 2);
    // Each matrix is the step times its predecessor, and the step is passed along so that zones
    // without parameters of their own can be rebuilt from it.
    cur = rel * cur;
    fp.addIsoMatrix(z * 10, cur, false, &rel);
  }
  // With zones starting every ten frames, these ranges are exactly zones 2 and 4. The parameter
  // count falls from six zones to two blocks, hence twelve values.
  fp.isoBlockRanges = {{20, 29}, {40, 49}};
  ASSERT_TRUE(fp.blockIsoMode());
  EXPECT_EQ(fp.isoMatrixCount(), 2);
  std::vector<double> v(12);
  fp.isoMatrixParsAll(v.data());
  Matrix4d const before1 = fp.isoMatrices[1];
  v[0] += 3.0;  // move the first block
  // The target is computed from the changed vector before it is applied, so the check does not
  // depend on the updated zones.
  Matrix4d const target = fp.computeMat(v.data(), 0);
  fp.setIsoPars(12, v.data());
  EXPECT_LT(maxDiff(fp.isoMatrices[2], target), 1e-12);
  // The second block keeps its own parameters and must stay there, although the zones before it
  // have moved.
  EXPECT_LT(maxDiff(fp.isoMatrices[4], fp.computeMat(v.data(), 1)), 1e-12);
  // The correction is spread over the zones before the pinned one...
  EXPECT_GT(maxDiff(fp.isoMatrices[1], before1), 1e-6);
  // ...and zones after the last pin follow the relative chain.
  EXPECT_LT(maxDiff(fp.isoMatrices[5], pose(1, 2) * fp.isoMatrices[4]), 1e-12);
}
