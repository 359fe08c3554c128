// Sequential motion analysis: the stored similarity ratios and moving decisions (a table of cases), frame
// thinning by stored ratios, and the pose error against ground truth.
#include "registration/SequentialMotion.h"

#include "Lib/Geometry/Pose.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

std::unique_ptr<SharedImageSet> shots(int n) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < n; ++i)
    set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(4, 4, 1), 1))));
  CT::Utils::makeConeBeamData(*set);
  return set;
}

ConeBeamFramePars& pars(SharedImageSet& s) { return ConeBeamMetadata::get(s)->geometry().framePars; }

}  // namespace

TEST(SequentialMotion, SimilarityRatios) {
  auto s = shots(5);
  SequentialMotion m(*s);
  struct Case {
    int frame;
    double before, after;
    int mode;
    double stored;
    bool moving;
  };
  Case const cases[] = {
      {3, 0.80, 0.81, 0, 1.25, true},
      {3, 0.80, 0.802, 0, 0.25, false},
      {3, 0.0, 0.5, 0, 0.0, false},                // no ratio without a positive start
      {2, 0.5, 0.75, 1, 27.5, true},                // (0.75 - 0.5) * 2.2 * (0.75 / 0.5 - 1)
      {1, std::nan(""), 0.9, 0, 0.0, false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(m.setSimRatio(c.frame, c.before, c.after, c.mode), c.moving) << c.frame << " " << c.after;
    ASSERT_EQ(m.similarityTable().size(), 3u);
    EXPECT_NEAR(m.similarityTable()[0][std::size_t(c.frame)], c.stored, 1e-9);
  }
  EXPECT_FALSE(m.setSimRatio(-1, 0.5, 0.9, 0));
  EXPECT_FALSE(m.setSimRatio(5, 0.5, 0.9, 0));
  m.setMotionThreshold(0);
  EXPECT_TRUE(m.setSimRatio(0, 0.9, 0.5, 0));  // a threshold of 0 counts every frame as moving
}

TEST(SequentialMotion, ChooseFramesKeepsMovingAndUnratedCountAsStill) {
  auto s = shots(6);
  SequentialMotion m(*s);
  m.setSimRatio(1, 0.5, 0.6, 0);   // moved
  m.setSimRatio(2, 0.5, 0.5, 0);   // still
  std::vector<int> frames{1, 2};
  std::vector<Eigen::Matrix4d> mats(2, Eigen::Matrix4d::Identity());
  mats[0](0, 3) = 7;
  m.chooseFramesToUse(frames, mats);
  EXPECT_EQ(frames, std::vector<int>{1});
  ASSERT_EQ(mats.size(), 1u);
  EXPECT_EQ(mats[0](0, 3), 7);
  EXPECT_TRUE(pars(*s).hasMotion(1));
  EXPECT_FALSE(pars(*s).hasMotion(2));

  // Frames never rated, even past the stored table, are not moved (and nothing is read out of range).
  SequentialMotion fresh(*s);
  std::vector<int> unrated{0, 4, 5};
  std::vector<Eigen::Matrix4d> none(3, Eigen::Matrix4d::Identity());
  fresh.chooseFramesToUse(unrated, none);
  EXPECT_TRUE(unrated.empty());
}

TEST(SequentialMotion, GroundTruthAndError) {
  auto s = shots(4);
  {
    SequentialMotion still(*s);
    EXPECT_TRUE(still.groundTruth().empty());
    EXPECT_TRUE(still.analyzeGroundTruth(nullptr, nullptr, nullptr).empty());
    EXPECT_DOUBLE_EQ(still.computeError(-1, false, false), 0.0);
  }
  // Frame 2 shifted 4 mm in x at construction: the ground truth.
  double const shifted[6] = {4, 0, 0, 0, 0, 0};
  pars(*s).setIsoMatrix(2, Pose::eulerToMat(shifted));
  SequentialMotion m(*s);
  ASSERT_EQ(m.groundTruth().size(), 24u);
  std::vector<bool> absMotion;
  std::vector<double> relSum, absSum;
  std::vector<bool> const rel = m.analyzeGroundTruth(&absMotion, &relSum, &absSum);
  EXPECT_EQ(rel, (std::vector<bool>{false, false, true, true}));  // frame 3 differs from frame 2
  EXPECT_EQ(absMotion, (std::vector<bool>{false, false, true, false}));
  EXPECT_DOUBLE_EQ(relSum[3], 4.0);

  // Now the registration has moved frame 2 to 1 mm and frame 0 by 0.6 mm in y.
  double const found[6] = {1, 0, 0, 0, 0, 0};
  double const wrong[6] = {0, 0.6, 0, 0, 0, 0};
  pars(*s).setIsoMatrix(2, Pose::eulerToMat(found));
  pars(*s).setIsoMatrix(0, Pose::eulerToMat(wrong));
  // parameter 0: mean |x - truth| over 4 frames = 3 / 4; all six: (3 + 0.6) / (6 * 4).
  EXPECT_NEAR(m.computeError(0, false, false), 0.75, 1e-9);
  EXPECT_NEAR(m.computeError(1, false, false), 0.15, 1e-9);
  EXPECT_NEAR(m.computeError(-1, false, true), 3.6 / 24, 1e-9);
  EXPECT_NEAR(m.computeError(6, false, true), 3.6 / 24, 1e-9);
}
