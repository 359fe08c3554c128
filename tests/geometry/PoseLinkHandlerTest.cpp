/*
 * Checks the handler that lets LinkPose move a whole cone-beam sweep as one rigid body. The pose
 * of a set is the matrix of its frame 0; setting it carries the other frames along so that their
 * relation to frame 0 stays the same. The first tests call the handler's accept, getPose and
 * setPose directly, with SignalCounter recording which frames report a change. The last one
 * registers the handler and lets a LinkPose pass a movement from one set to another.
 */
#include "geometry/PoseLinkHandler.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include "Core/Log.h"
#include "Lib/LinkPose.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

Eigen::Matrix4d pose(double angle, Eigen::Vector3d const& axis, Eigen::Vector3d const& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // AngleAxisd expects a unit axis, so callers may pass any non-zero direction.
  m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  m.block<3, 1>(0, 3) = t;
  return m;
}

std::unique_ptr<SharedImageSet> modernSet(std::vector<Eigen::Matrix4d> const& matrices) {
  auto set = CT::Utils::makeConeBeamData();
  set->setName("sweep");
  // The handler refuses sets that still use the legacy geometry, so the flag has to be cleared for
  // the poses to be accepted.
  ConeBeamMetadata::get(*set)->usingLegacyGeometry = false;
  for (size_t i = 0; i < matrices.size(); ++i) {
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 2, 2))));
    DetectorDataComponent::getOrCreate(*set, static_cast<int>(i)).matrixWorldToDetector.setValue(matrices[i]);
  }
  return set;
}

struct SignalCounter : SignalReceiver {
  std::vector<int> counts;
  // The counts are sized before connecting, and the slots keep a pointer to this object, so it
  // must stay where it was built. Frames need their detector component already; changes made
  // before construction are not counted.
  explicit SignalCounter(SharedImageSet& set) : counts(set.size(), 0) {
    for (int i = 0; i < set.size(); ++i)
      DetectorDataComponent::get(set, i)->matrixWorldToDetector.signalValueChanged.connect(this,
                                                                                          [this, i] { ++counts[i]; });
  }
};

}  // namespace

TEST(PoseLinkHandler, Acceptance) {
  LinkPose::LinkHandler const h = coneBeamPoseLinkHandler();
  auto legacy = CT::Utils::makeConeBeamData();
  Log::ScopedCapture log;
  EXPECT_FALSE(h.accept(legacy.get()));
  EXPECT_FALSE(h.accept(legacy.get()));
  // A copy, so it survives the clear() further down, which gives the silent refusals an empty log
  // to be checked against.
  auto const records = log->records();
  int refusals = 0;
  for (auto const& r : records)
    refusals += r.level == Log::Error && r.category == "LinkPose" &&
                r.message ==
                    "LinkPose does not support legacy cone beam geometry. Please update the geometry to the new format.";
  EXPECT_EQ(refusals, 2) << "one line per call";

  log->clear();
  SharedImageSet plain;
  EXPECT_FALSE(h.accept(&plain));
  EXPECT_FALSE(h.accept(nullptr));
  EXPECT_TRUE(log->records().empty()) << "refused silently";
  // The temporary set lives until the end of the full expression, long enough for the raw pointer
  // handed to accept.
  EXPECT_TRUE(h.accept(modernSet({Eigen::Matrix4d::Identity()}).get()));
}

TEST(PoseLinkHandler, SetPoseKeepsEveryFrameRelativeToFrameZero) {
  std::vector<Eigen::Matrix4d> const before = {pose(0.3, {0, 0, 1}, {10, 0, 5}), pose(0.5, {0, 1, 1}, {-3, 8, 2}),
                                               pose(-1.2, {1, 0, 0}, {0, 100, -7})};
  auto set = modernSet(before);
  LinkPose::LinkHandler const h = coneBeamPoseLinkHandler();
  EXPECT_EQ(h.getPose(set.get()), before[0]);

  Eigen::Matrix4d const P = pose(2.0, {1, 2, 3}, {40, -20, 11});
  SignalCounter counter(*set);
  h.setPose(set.get(), P);
  // Exact equality holds because frame 0 receives P itself; M0 * M0^-1 * P would generally be off
  // by rounding.
  EXPECT_EQ(h.getPose(set.get()), P) << "frame 0 ends exactly at P";
  for (int i = 1; i < 3; ++i) {
    Eigen::Matrix4d const now = DetectorDataComponent::get(*set, i)->matrixWorldToDetector.value();
    // Frame i becomes Mi * M0^-1 * P. Multiplying by P^-1 has to give back Mi * M0^-1, the
    // relation from before the call.
    Eigen::Matrix4d const relativeBefore = before[i] * before[0].inverse();
    Eigen::Matrix4d const relativeAfter = now * P.inverse();
    EXPECT_LT((relativeAfter - relativeBefore).norm(), 1e-12 * relativeBefore.norm()) << "frame " << i;
  }
  EXPECT_EQ(counter.counts, (std::vector<int>{1, 1, 1}));
}

TEST(PoseLinkHandler, OnlyChangedFramesSignal) {
  // A zero matrix does not move; with P = M0 = identity nothing moves at all.
  auto set = modernSet({Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Zero(), pose(0.1, {0, 0, 1}, {1, 2, 3})});
  LinkPose::LinkHandler const h = coneBeamPoseLinkHandler();
  SignalCounter counter(*set);
  h.setPose(set.get(), Eigen::Matrix4d::Identity());
  // For P = M0 = identity, each product reproduces its old matrix exactly, and an unchanged value
  // raises no signal.
  EXPECT_EQ(counter.counts, (std::vector<int>{0, 0, 0}));
  h.setPose(set.get(), pose(0.2, {0, 1, 0}, {0, 0, 9}));
  // The counts add up over both calls. Frame 1 stays at zero because any product with a zero
  // matrix is zero again.
  EXPECT_EQ(counter.counts, (std::vector<int>{1, 0, 1}));
}

TEST(PoseLinkHandler, SingularFrameZeroIsRefused) {
  Eigen::Matrix4d const other = pose(0.4, {1, 0, 0}, {5, 5, 5});
  auto set = modernSet({Eigen::Matrix4d::Zero(), other});
  Log::ScopedCapture log;
  // The other frames are moved through the inverse of frame 0. Without one the call logs an error
  // and leaves both frames as they were, instead of moving only some.
  coneBeamPoseLinkHandler().setPose(set.get(), Eigen::Matrix4d::Identity());
  EXPECT_TRUE(log->contains(Log::Error, "LinkPose", "cannot be inverted"));
  EXPECT_EQ(DetectorDataComponent::get(*set, 0)->matrixWorldToDetector.value(), Eigen::Matrix4d::Zero());
  EXPECT_EQ(DetectorDataComponent::get(*set, 1)->matrixWorldToDetector.value(), other);
}

TEST(PoseLinkHandler, LinkedSetsFollowEachOther) {
  // Handlers are shared by the whole process, so the test starts from an empty list and clears it
  // again at the end.
  LinkPose::clearHandlers();
  LinkPose::registerHandler(coneBeamPoseLinkHandler());
  Eigen::Matrix4d const a0 = pose(0.2, {0, 0, 1}, {1, 0, 0});
  Eigen::Matrix4d const b0 = pose(-0.7, {1, 1, 0}, {0, 30, 0});
  auto a = modernSet({a0});
  auto b = modernSet({b0, pose(0.1, {0, 1, 0}, {2, 2, 2})});
  SharedImageSet plain;
  {
    LinkPose link;
    EXPECT_TRUE(link.add(a.get()));
    EXPECT_TRUE(link.add(b.get()));
    // Refused because no registered handler accepts a set without cone-beam data; the next call
    // fails because the set is already linked.
    EXPECT_FALSE(link.add(&plain));
    EXPECT_FALSE(link.add(a.get()));

    Eigen::Matrix4d const change = pose(0.9, {0, 1, 1}, {-4, 6, 8});
    // The link passes on the movement, not the pose: a goes from a0 to change * a0, so b has to go
    // from b0 to change * b0, the factor applied from the left.
    DetectorDataComponent::get(*a, 0)->matrixWorldToDetector.setValue((change * a0).eval());
    Eigen::Matrix4d const b0now = DetectorDataComponent::get(*b, 0)->matrixWorldToDetector.value();
    EXPECT_LT((b0now - change * b0).norm(), 1e-9);
  }
  // The link is gone: moving a no longer moves b.
  Eigen::Matrix4d const bBefore = DetectorDataComponent::get(*b, 0)->matrixWorldToDetector.value();
  DetectorDataComponent::get(*a, 0)->matrixWorldToDetector.setValue(Eigen::Matrix4d::Identity());
  EXPECT_EQ(DetectorDataComponent::get(*b, 0)->matrixWorldToDetector.value(), bBefore);
  LinkPose::clearHandlers();
}
