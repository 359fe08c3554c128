// The GPU identity operator: plain copies, masks, expressions and selections.
#include "reconstruction/IdentityOperator.h"

#include "ReconFixtures.h"

#include "Core/Log.h"
#include "Core/Resource.h"
#include "GL/ProgramCache.h"
#include "Lib/SharedImageSet.h"
#include "plugin/Repository_TessarinCT.h"
#include "support/GlContext.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

namespace Tessarin::CT {
namespace identity_operator_test {

using test::flatten;
using test::floatSet;

// Admits the pixels left of column `limit`.
class ColumnMask : public Mask {
public:
  explicit ColumnMask(int limit) : m_limit(limit) {}
  // The comparison yields 1 or 0, so a limit of 2 admits x = 0 and x = 1 in every row and slice.
  // The second argument plays no part.
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const&) const override { return p.x() < m_limit; }

private:
  int m_limit;
};

class IdentityOperatorTest : public Tessarin::Test::ShaderRepositoryTest {
protected:

  // Twelve values fill two 3x2x1 frames with x running fastest: 1 to 6 in frame 0, 7 to 12 in
  // frame 1. The tests with a single frame expect only the first six.
  std::vector<float> const input{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
};

TEST_F(IdentityOperatorTest, CopiesForwardsAndBackwards) {
  TESSARIN_REQUIRE_GL();
  auto in = floatSet({{3, 2, 1}, {3, 2, 1}}, input);
  auto out = floatSet({{3, 2, 1}, {3, 2, 1}});
  auto back = floatSet({{3, 2, 1}, {3, 2, 1}});
  IdentityOperator op(*in);
  ASSERT_EQ(op.apply(*in, *out, nullptr), Success);
  // The adjoint also reads `in`, not `out`, so a wrong forward pass cannot hide or cause a failure
  // here.
  ASSERT_EQ(op.applyAdjoint(*in, *back, nullptr), Success);
  EXPECT_TRUE(flatten(*out).isApprox(flatten(*in)));
  EXPECT_TRUE(flatten(*back).isApprox(flatten(*in)));
  EXPECT_TRUE(op.extractApplyMatrix().isIdentity());
}

TEST_F(IdentityOperatorTest, CopiesOnlyMaskedPixels) {
  TESSARIN_REQUIRE_GL();
  auto in = floatSet({{3, 2, 1}, {3, 2, 1}}, input);
  // The fill of -1 occurs nowhere in the input, so each pixel the operator leaves alone stays
  // recognisable.
  auto out = floatSet({{3, 2, 1}, {3, 2, 1}}, std::vector<float>(12, -1.f));
  // Frame 0: an output mask of 2 columns; frame 1: an input mask of 1 column. Each frame uses its own.
  out->get(0)->setMask(std::make_shared<ColumnMask>(2));
  in->get(1)->setMask(std::make_shared<ColumnMask>(1));
  IdentityOperator op(*in);
  ASSERT_EQ(op.apply(*in, *out, nullptr), Success);
  // Frame 0 keeps columns 0 and 1 of its rows (1, 2, 3) and (4, 5, 6); frame 1 keeps only column
  // 0, which holds 7 and 10.
  std::vector<float> const expected{1, 2, -1, 4, 5, -1, 7, -1, -1, 10, -1, -1};
  Eigen::VectorXf const got = flatten(*out);
  for (int e = 0; e < 12; ++e) EXPECT_FLOAT_EQ(got[e], expected[e]) << e;
}

TEST_F(IdentityOperatorTest, AppliesExpressionsInsideTheMask) {
  TESSARIN_REQUIRE_GL();
  auto in = floatSet({{3, 2, 1}}, input);
  auto out = floatSet({{3, 2, 1}}, std::vector<float>(6, 10.f));
  out->get(0)->setMask(std::make_shared<ColumnMask>(2));
  IdentityOperator op(*in);
  auto inExpr = (3.0 * ImageMath::Array<SharedImageSet const>(*in)).uniquePolyWrapper();
  // Variable(1) stands for the value of the input expression, so the result adds to what the
  // output already holds instead of replacing it.
  auto outExpr = (ImageMath::Array<SharedImageSet>(*out) + ImageMath::Variable(1)).uniquePolyWrapper();
  ASSERT_EQ(op.apply(*inExpr, *in, *out, outExpr.get()), Success);
  // The first pixel gives 3 * 1 + 10 = 13 and the fifth 3 * 5 + 10 = 25. Column 2 lies outside the
  // mask and keeps its 10.
  std::vector<float> const expected{13, 16, 10, 22, 25, 10};
  Eigen::VectorXf const got = flatten(*out);
  for (int e = 0; e < 6; ++e) EXPECT_FLOAT_EQ(got[e], expected[e]) << e;
}

TEST_F(IdentityOperatorTest, WritesOnlyFramesSelectedInBothSets) {
  TESSARIN_REQUIRE_GL();
  auto in = floatSet({{2, 1, 1}, {2, 1, 1}, {2, 1, 1}}, {1, 2, 3, 4, 5, 6});
  auto out = floatSet({{2, 1, 1}, {2, 1, 1}, {2, 1, 1}}, std::vector<float>(6, 0.f));
  // The selections overlap in frame 1 alone, so only its values 3 and 4 may arrive; frames 0 and 2
  // keep their zeros.
  in->setSelection(Selection({0, 1}));
  out->setSelection(Selection({1, 2}));
  IdentityOperator op(*in);
  ASSERT_EQ(op.apply(*in, *out, nullptr), Success);
  std::vector<float> const expected{0, 0, 3, 4, 0, 0};
  Eigen::VectorXf const got = flatten(*out);
  for (int e = 0; e < 6; ++e) EXPECT_FLOAT_EQ(got[e], expected[e]) << e;
}

TEST_F(IdentityOperatorTest, RefusesMismatchedSets) {
  TESSARIN_REQUIRE_GL();
  auto in = floatSet({{3, 2, 1}, {3, 2, 1}}, input);
  auto oneFrame = floatSet({{3, 2, 1}}, {9, 9, 9, 9, 9, 9});
  IdentityOperator op(*in);
  {
    // A differing frame count is refused through the status alone, without a log record. The block
    // ends this capture before the next one starts.
    Log::ScopedCapture capture;
    EXPECT_EQ(op.apply(*in, *oneFrame, nullptr), WrongInput);
    EXPECT_TRUE(capture->records().empty());
  }
  // The refusal must come before any write, so all the nines survive.
  EXPECT_TRUE((flatten(*oneFrame).array() == 9.f).all());
  Log::ScopedCapture capture;
  // The frame counts agree here and only the size of frame 1 differs; this refusal does leave a
  // log record.
  auto otherSize = floatSet({{3, 2, 1}, {2, 2, 1}});
  EXPECT_EQ(op.apply(*in, *otherSize, nullptr), WrongInput);
  EXPECT_FALSE(capture->records().empty());
  // Two sets without frames match, and having nothing to copy counts as success.
  auto empty = floatSet({});
  auto emptyOut = floatSet({});
  EXPECT_EQ(op.apply(*empty, *emptyOut, nullptr), Success);
}

TEST_F(IdentityOperatorTest, ReusesCompiledVariants) {
  TESSARIN_REQUIRE_GL();
  auto in = floatSet({{3, 2, 1}}, input);
  auto out = floatSet({{3, 2, 1}});
  IdentityOperator op(*in);
  ASSERT_EQ(op.apply(*in, *out, nullptr), Success);
  ASSERT_EQ(op.apply(*in, *out, nullptr), Success);
  EXPECT_EQ(op.programCache().builds(), 1);
  // A mask on the output needs another program variant, so the count rises from 1 to 2.
  out->get(0)->setMask(std::make_shared<ColumnMask>(1));
  ASSERT_EQ(op.apply(*in, *out, nullptr), Success);
  EXPECT_EQ(op.programCache().builds(), 2);
  auto copy = op.clone();
  ASSERT_EQ(copy->apply(*in, *out, nullptr), Success);
  // Running the clone with the same sets and mask must not add a build to the original's cache.
  EXPECT_EQ(op.programCache().builds(), 2);
}

}  // namespace
}  // namespace Tessarin::CT
