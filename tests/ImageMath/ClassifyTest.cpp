// Classification of output expressions, and the type-erased wrapper they travel in.
#include "ImageMathFixtures.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

namespace Tessarin::ImageMath::test {
namespace {

// Sorts update expressions by how they use the output: a plain addition of a scaled variable, a
// form that needs a temporary, or one that does not read the output. The fixture supplies an
// output set, an unrelated set, a one-channel variable and two constants, and its helper wraps an
// expression before classifying it against that output. The PolyWrapper tests then evaluate
// wrapped expressions on image and set targets and check that variables are replaced by real
// images.
class ClassifyTest : public ::testing::Test {
protected:
  std::unique_ptr<SharedImageSet> output = makeSet({makeImage<float>({2, 2, 1}, 1)});
  std::unique_ptr<SharedImageSet> other = makeSet({makeImage<float>({2, 2, 1}, 1)});
  // Refers to the set above, so the set has to be declared, and thus constructed, first.
  SetLeaf out{*output};
  Variable x{1};
  Scalar<double> s{2.0};
  Scalar<double> t{3.0};

  template <typename E>
  ExpressionSplittingCase classify(E const& e, int channels = 1) {
    // The wrapper is a temporary that lives until the end of this full expression, long enough for
    // the call. The set passed last tells which leaves count as the output.
    return classifyExpression<ImgOps::add>(*e.uniquePolyWrapper(), channels, *output);
  }
};

TEST_F(ClassifyTest, Table) {
  // LinearUpdate needs the output as a bare summand plus the variable times a constant. s/(t/X)
  // qualifies because it equals (s/t)*X, while s/(X/t) equals s*t/X and does not. (s + X)*t has an
  // extra constant part and is turned down too. A channel count that does not match gives
  // TemporaryOutput even when the output is not read.
  struct Case {
    char const* name;
    ExpressionSplittingCase result, expected;
  } const cases[] = {
      {"output + X", classify(out + x), LinearUpdate},
      {"X + output", classify(x + out), LinearUpdate},
      {"output + s*X", classify(out + s * x), LinearUpdate},
      {"output + X/s", classify(out + x / s), LinearUpdate},
      {"output + s/(t/X)", classify(out + s / (t / x)), LinearUpdate},
      {"output + (s*X) forced to the GPU", classify(out + (s * x).withDeviceStrategy(Gpu)), LinearUpdate},
      {"output * X", classify(out * x), TemporaryOutput},
      {"output + output*X", classify(out + out * x), TemporaryOutput},
      {"2*output + X", classify(2.0 * out + x), TemporaryOutput},
      {"output + s/(X/t)", classify(out + s / (x / t)), TemporaryOutput},
      {"output + X*X", classify(out + x * x), TemporaryOutput},
      {"output + exp(X)", classify(out + exp(x)), TemporaryOutput},
      {"output + s/X (not linear in X)", classify(out + s / x), TemporaryOutput},
      {"output + (s + X)*t", classify(out + (s + x) * t), TemporaryOutput},
      {"raw output leaf + X", classify(SetLeaf(*output, true) + x), LinearUpdate},
      {"channel mismatch", classify(out + x, 3), TemporaryOutput},
      {"channel mismatch without output", classify(SetLeaf(*other) + x, 3), TemporaryOutput},
      {"output not read", classify(SetLeaf(*other) + x), OutputNotUsed},
      {"no channels", classify(Variable(0)), OutputNotUsed},
  };
  // The name is printed on failure, since the enum values alone would not tell which row broke.
  for (auto const& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST_F(ClassifyTest, NoVariableWarns) {
  Log::ScopedCapture log;
  // The added term is the constant 2 * 3, so there is nothing to scale: the result falls back to a
  // temporary and a warning is logged.
  EXPECT_EQ(classify(out + s * t), TemporaryOutput);
  EXPECT_TRUE(log->contains(Log::Warning, "", "No variable in expression"));
}

TEST_F(ClassifyTest, IsBinaryOpComparesTexts) {
  auto sum = out + s;
  auto product = s * x;
  // The check works on generated texts, which contain the leaf names, so both trees are given
  // names before it is asked.
  internal::tagAndAssignNamesHelper(sum, "");
  internal::tagAndAssignNamesHelper(product, "");
  EXPECT_TRUE(internal::isBinaryOp<ImgOps::add>(sum));
  EXPECT_FALSE(internal::isBinaryOp<ImgOps::mult>(sum));
  EXPECT_TRUE(internal::isBinaryOp<ImgOps::mult>(product));
  EXPECT_FALSE(internal::isBinaryOp<ImgOps::add>(x));
}

TEST(PolyWrapper, ExpressionKinds) {
  auto img = makeImage<float>({2, 1, 1}, 1);
  auto set = makeSet({img});
  // The kind follows from the leaves: 0 for constants alone, 1 once an image takes part, 2 for a
  // set.
  EXPECT_EQ(Scalar<double>(1).uniquePolyWrapper()->exprType(), 0);
  EXPECT_EQ((ImageLeaf(*img) * 2.0).uniquePolyWrapper()->exprType(), 1);
  EXPECT_EQ((SetLeaf(*set) * 2.0).sharedPolyWrapper()->exprType(), 2);
}

TEST(PolyWrapper, EvaluationEqualsDirectAssignment) {
  std::vector<std::shared_ptr<SharedImage>> in, a, b;
  for (int i = 0; i < 3; ++i) {
    in.push_back(makeImage<float>({3, 2, 1}, 1, [i](int x, int y, int, int) { return x + y + i; }));
    a.push_back(makeImage<float>({3, 2, 1}, 1));
    b.push_back(makeImage<float>({3, 2, 1}, 1));
  }
  auto inSet = makeSet(in), aSet = makeSet(a), bSet = makeSet(b);
  auto e = sqrt(SetLeaf(*inSet) * 2.0 + 1.0);
  SetLeaf la(*aSet), lb(*bSet);
  EXPECT_TRUE((la = e));
  std::unique_ptr<ExprBase> wrapped = e.uniquePolyWrapper();
  wrapped->eval(lb);
  // Both routes run the same computation, so the results must be equal to the last bit.
  for (int i = 0; i < 3; ++i)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(at(*bSet->get(i), x, 1), at(*aSet->get(i), x, 1));

  // A set-level wrapper ignores an image target; a constant wrapper fills both kinds.
  ImageLeaf single(*a[0]);
  wrapped->evalImpl(single);
  // The image is also frame 0 of the first output set, so it still holds sqrt(2 * 0 + 1) from the
  // direct assignment.
  EXPECT_EQ(at(*a[0], 0), std::sqrt(1.0));
  auto constant = Scalar<double>(4.0).uniquePolyWrapper();
  constant->evalImpl(single);
  EXPECT_EQ(at(*a[0], 2, 1), 4.0);
  constant->evalImpl(la);
  EXPECT_EQ(at(*aSet->get(2), 0), 4.0);

  // The per-image form evaluates at the image level.
  auto perImage = wrapped->convertToSharedImgExpr(2);
  EXPECT_EQ(perImage->exprType(), 1);
  perImage->evalImpl(single);
  // Frame 2 holds 2 at the origin, hence sqrt(5), although the image written to is frame 0 of its
  // set.
  EXPECT_FLOAT_EQ(at(*a[0], 0, 0), std::sqrt(2.0 * 2 + 1));
}

TEST(PolyWrapper, VariablesAreSubstituted) {
  auto result = makeSet({makeImage<float>({2, 1, 1}, 1, [](int x, int, int, int) { return 10 * x; })});
  auto target = makeSet({makeImage<float>({2, 1, 1}, 1, [](int, int, int, int) { return 1; })});
  SetLeaf out(*target);
  auto update = (out + 0.5 * Variable(1)).sharedPolyWrapper();
  // The second argument stands in for the variable. At x = 1 it holds 10, so the target goes from
  // 1 to 1 + 0.5 * 10 = 6.
  update->eval(out, result.get());
  EXPECT_EQ(at(*target->get(0), 1), 6);
  // Without a variable stand-in nothing is evaluated.
  update->evalImpl(out);
  // Had the update run again, this would read 11.
  EXPECT_EQ(at(*target->get(0), 1), 6);
  // A constant has no image-level form to return here, but substituting a whole set does give an
  // expression.
  EXPECT_EQ(Scalar<double>(1).uniquePolyWrapper()->substituteVariableWithImg(*result->get(0)), nullptr);
  EXPECT_NE(Scalar<double>(1).uniquePolyWrapper()->substituteVariableWithImg(*result), nullptr);
}

TEST(PolyWrapper, VariableTexts) {
  // One to three channels need a swizzle and four use the whole vector. Counts of 0 and 5 have no
  // text.
  char const* expected[] = {"", "varval.r", "varval.rg", "varval.rgb", "varval", ""};
  for (int c = 0; c <= 5; ++c) EXPECT_EQ(Variable(c).evalString(true), expected[c]) << c;
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
