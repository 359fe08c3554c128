// Diagonal operators: weighting, selections, surplus images, in-place scaling, layout checks.
#include "ReconFixtures.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

namespace Tessarin::CT::test {
namespace {

using ScalarDiagonal = DiagonalOperatorTpl<ImageMath::Scalar<double>>;

TEST(DiagonalOperator, WeightsSelectedImages) {
  auto in = floatSet({{2, 1, 1}, {2, 1, 1}}, {1, 2, 3, 4});
  auto out = floatSet({{2, 1, 1}, {2, 1, 1}}, {9, 9, 9, 9});
  ScalarDiagonal identity(ImageMath::Scalar<double>(1.0), *in);
  ASSERT_EQ(identity.apply(*in, *out, nullptr), Success);
  EXPECT_TRUE(flatten(*out).isApprox(Eigen::Vector4f(1, 2, 3, 4)));

  ScalarDiagonal twice(ImageMath::Scalar<double>(2.0), *in);
  // The selection of the input decides which images are weighted.
  in->setSelection(Selection({1}));
  ASSERT_EQ(twice.applyAdjoint(*in, *out, nullptr), Success);
  // Image 1 becomes 2 * (3, 4). Image 0 is not selected and turns to 0, although it held 1 and 2
  // from the first call: without an output expression, unselected images are cleared.
  EXPECT_TRUE(flatten(*out).isApprox(Eigen::Vector4f(0, 0, 6, 8)));
}

TEST(DiagonalOperator, AccumulatingExpressionKeepsUnselectedAndSurplusImages) {
  auto in = floatSet({{2, 1, 1}, {2, 1, 1}}, {1, 2, 3, 4});
  in->setSelection(Selection({0}));
  auto out = floatSet({{2, 1, 1}, {2, 1, 1}, {2, 1, 1}}, {1, 1, 1, 1, 1, 1});
  ScalarDiagonal twice(ImageMath::Scalar<double>(2.0), *in);
  // Variable(1) is the weighted input, so the result is added to the output.
  auto e = (ImageMath::Array<SharedImageSet>(*out) + ImageMath::Variable(1)).uniquePolyWrapper();
  ASSERT_EQ(twice.apply(*in, *out, e.get()), Success);
  Eigen::VectorXf expected(6);
  // Image 0 becomes 1 + 2 * 1 = 3 and 1 + 2 * 2 = 5. The unselected image 1 and image 2, which has
  // no partner in the input, keep their ones.
  expected << 3, 5, 1, 1, 1, 1;
  EXPECT_TRUE(flatten(*out).isApprox(expected));

  // Without an output expression the surplus image becomes 0.
  ASSERT_EQ(twice.apply(*in, *out, nullptr), Success);
  expected << 2, 4, 0, 0, 0, 0;
  EXPECT_TRUE(flatten(*out).isApprox(expected));
}

TEST(DiagonalOperator, ScalesInPlace) {
  auto out = floatSet({{2, 1, 1}}, {1.5f, -2});
  DiagonalOperatorTpl<ImageMath::Scalar<float>> op(ImageMath::Scalar<float>(4.f), *out);
  // Input expression, domain and output all refer to one set. That works because every element
  // depends only on itself, so no value is read after it was overwritten.
  ASSERT_EQ(op.apply(ImageMath::Array<SharedImageSet>(*out), *out, *out, nullptr), Success);
  EXPECT_TRUE(flatten(*out).isApprox(Eigen::Vector2f(6, -8)));
}

TEST(DiagonalOperator, CloneUsesTheDomainAsRange) {
  auto a = floatSet({{2, 1, 1}});
  auto b = floatSet({{2, 1, 1}});
  ScalarDiagonal op(ImageMath::Scalar<double>(1.0), *a, b.get());
  EXPECT_EQ(op.rangeRef(), b.get());
  auto c = op.clone();
  // The clone does not take over the separate range b but falls back to the domain, so a caller
  // who needs another range has to set it anew.
  EXPECT_EQ(c->rangeRef(), a.get());
  EXPECT_EQ(c->domainRef(), a.get());
}

TEST(DiagonalOperator, MismatchedImagesAreRejected) {
  auto in = floatSet({{3, 1, 1}});
  auto out = floatSet({{2, 1, 1}});
  // Sets that do not fit are accepted at construction; the check comes with apply(), which returns
  // WrongInput and logs the reason.
  ScalarDiagonal op(ImageMath::Scalar<double>(1.0), *in, out.get());
  Log::ScopedCapture log;
  EXPECT_EQ(op.apply(*in, *out, nullptr), WrongInput);
  EXPECT_TRUE(log->containsText("does not match"));
}

}  // namespace
}  // namespace Tessarin::CT::test
