/*
 * Checks the simulated patient motion: computeMotion fills one 4x4 matrix per frame and, on
 * request, the scalar displacement behind each. The tests cover ramps between three positions,
 * rejected input that leaves both outputs untouched, rotation about a pivot given in a reference
 * frame, and random jitter driven by a seed.
 */
#include <gtest/gtest.h>

#include <Eigen/LU>

#include "Core/Log.h"
#include "Lib/Geometry/Pose.h"
#include "geometry/SimulatedMotion.h"

using namespace Tessarin;
using namespace Tessarin::CT::Utils;

TEST(SimulatedMotion, RampShapes) {
  std::vector<Eigen::Matrix4d> out;
  std::vector<double> moving;
  Motion::computeMotion(out, Eigen::Matrix4d::Identity(), 5, 2, {1, 2, 4}, {0, 10, 20}, {0, 0, 0}, false, std::nullopt,
                        &moving);
  // Positions 1, 2, 4 carry the values 0, 10, 20. Frame 0 holds the first value, and frame 3,
  // halfway between 2 and 4, gets 15.
  std::vector<double> const expected{0, 0, 10, 15, 20};
  EXPECT_EQ(moving, expected);
  ASSERT_EQ(out.size(), 5u);
  for (int j = 0; j < 5; ++j) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Parameter 2 ends up as the translation along y.
    m(1, 3) = expected[static_cast<size_t>(j)];
    EXPECT_EQ(out[static_cast<size_t>(j)], m) << j;
  }
  // Over the whole acquisition: starts at a1, rises, never reaches a2.
  Motion::computeMotion(out, Eigen::Matrix4d::Identity(), 5, 2, {0, 0, 5}, {0, 10, 20}, {0, 0, 0}, false, std::nullopt,
                        &moving);
  EXPECT_EQ(moving.front(), 10);
  for (int j = 1; j < 5; ++j)
    EXPECT_GT(moving[static_cast<size_t>(j)], moving[static_cast<size_t>(j - 1)]);
  // The end position 5 lies one past the last frame, 4, which is why 20 is not reached.
  EXPECT_LT(moving.back(), 20);
  // A direct call with a list that is too short raises.
  std::vector<double> shortList(6);
  EXPECT_THROW(Motion::ramp(2, 1, {0, 1, 2}, {0, 1, 2}, shortList), std::out_of_range);
}

TEST(SimulatedMotion, InvalidConfigurationsLeaveOutputs) {
  struct Case {
    int par;
    Eigen::Vector3i pos;
    size_t lines;
  };
  // Parameters 0 and 7 lie outside 1 to 6; position 6 exceeds the five frames, and 2, 1, 3 is not
  // ascending. Bad positions log two lines, a bad parameter one.
  for (Case c : {Case{0, {0, 1, 2}, 1}, Case{7, {0, 1, 2}, 1}, Case{2, {0, 1, 6}, 2}, Case{2, {2, 1, 3}, 2}}) {
    // Recognisable old contents: two matrices and the value 7 have to survive the rejected call.
    std::vector<Eigen::Matrix4d> out(2, Eigen::Matrix4d::Constant(3));
    std::vector<double> moving{7};
    Log::ScopedCapture capture;
    Motion::computeMotion(out, Eigen::Matrix4d::Identity(), 5, c.par, c.pos, {0, 10, 20}, {0, 0, 0}, false,
                          std::nullopt, &moving);
    EXPECT_EQ(capture->records().size(), c.lines) << c.par;
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(moving, std::vector<double>{7});
  }
  // Zero amplitudes change nothing either.
  std::vector<Eigen::Matrix4d> out(1, Eigen::Matrix4d::Zero());
  // An amplitude of 1e-13 counts as zero, so the list stays at one entry and does not grow to
  // three.
  Motion::computeMotion(out, Eigen::Matrix4d::Identity(), 3, 4, {0, 1, 2}, {0, 1e-13, 0}, {0, 0, 0}, false);
  EXPECT_EQ(out.size(), 1u);
}

TEST(SimulatedMotion, RotationAboutOffsetInReferenceFrame) {
  Eigen::Matrix4d const reference = Pose::eulerToMat(Eigen::Vector3d(10, -5, 3), Eigen::Vector3d(0, 20, 0));
  Eigen::Vector3d const ofs(30, 40, 50);
  std::vector<Eigen::Matrix4d> out;
  Motion::computeMotion(out, reference, 4, 6, {0, 1, 3}, {0, 15, 30}, ofs, false);
  ASSERT_EQ(out.size(), 4u);
  // ofs in the reference's inner frame stays where it is.
  Eigen::Vector4d const fixed = reference * ofs.homogeneous();
  for (auto const& m : out)
    EXPECT_TRUE((m * fixed).isApprox(fixed, 1e-12));
  // Without this check a list of identity matrices would pass the loop above.
  EXPECT_FALSE(out[3].isApprox(Eigen::Matrix4d::Identity()));
}

TEST(SimulatedMotion, JitterIsSeededAndUnbiased) {
  auto run = [](std::optional<std::uint64_t> seed, double probability) {
    std::vector<Eigen::Matrix4d> out;
    std::vector<double> moving;
    Motion::computeMotion(out, Eigen::Matrix4d::Identity(), 400, 1, {0, 0, 0}, {probability, 1, 2}, {0, 0, 0}, true,
                          seed, &moving);
    return moving;
  };
  // The same seed repeats the sequence exactly; another seed changes it.
  EXPECT_EQ(run(42, 30), run(42, 30));
  EXPECT_NE(run(42, 30), run(43, 30));
  auto const values = run(7, 30);
  int positive = 0, negative = 0, moved = 0;
  for (double v : values) {
    if (v != 0) {
      ++moved;
      EXPECT_GE(std::abs(v), 1);
      EXPECT_LE(std::abs(v), 2);
    }
    positive += v > 0;
    negative += v < 0;
  }
  // About 120 of 400 move, with both signs (the single-draw scheme made every one negative).
  EXPECT_GT(moved, 80);
  EXPECT_LT(moved, 160);
  EXPECT_GT(positive, 30);
  EXPECT_GT(negative, 30);
  // Probability 0 moves no frame, whatever the amplitudes.
  for (double v : run(1, 0))
    EXPECT_EQ(v, 0);
}
