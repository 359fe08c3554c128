// Sums, compositions, scalings and adjoints, checked through their dense matrices.
#include "ReconFixtures.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

namespace Tessarin::CT::test {
namespace {

// Every entry calls f.A() and f.B() anew, because the operators are consumed by the expressions
// that combine them. Both directions are extracted, so a combination that is right forwards but
// has a wrong adjoint is caught too.
TEST(OperatorAlgebra, MatricesOfCombinations) {
  DenseFixture f;
  Eigen::MatrixXf const MA = f.MA, MB = f.MB;
  struct Case {
    char const* name;
    std::unique_ptr<LinearOperator> op;
    Eigen::MatrixXf expected;
  };
  std::vector<Case> cases;
  cases.push_back({"2A + B", 2.0f * f.A() + f.B(), 2 * MA + MB});
  cases.push_back({"A * 3", f.A() * 3.0f, 3 * MA});
  // The temporary A is destroyed at the end of this statement, while the adjoint is used only in
  // the loop below, so the adjoint must not depend on the A it was made from.
  cases.push_back({"adjoint of A", f.A()->adjoint(), MA.transpose()});
  cases.push_back({"adjoint of the adjoint", f.A()->adjoint()->adjoint(), MA});
  cases.push_back({"A^T * B", f.A()->adjoint() * f.B(), MA.transpose() * MB});
  cases.push_back({"A^T A + 0.5 I", f.A()->adjoint() * f.A() + 0.5f * f.A()->adjoint() * f.A(),
                   1.5 * MA.transpose() * MA});
  for (auto const& c : cases) {
    EXPECT_TRUE(c.op->extractApplyMatrix().isApprox(c.expected, 1e-5f)) << c.name;
    EXPECT_TRUE(c.op->extractApplyAdjointMatrix().isApprox(c.expected.transpose(), 1e-5f)) << c.name;
  }
}

// A null operator acts as the identity. In a product it simply drops out, and the other operand
// comes back as the same object; in a sum with a real operator it has to become an explicit
// identity term.
TEST(OperatorAlgebra, NullOperands) {
  DenseFixture f;
  auto B = f.B();
  // Taken before B is moved, to compare the returned object's address.
  LinearOperator* raw = B.get();
  EXPECT_EQ((std::unique_ptr<LinearOperator>() * std::move(B)).get(), raw);
  EXPECT_EQ(std::unique_ptr<LinearOperator>() * std::unique_ptr<LinearOperator>(), nullptr);
  EXPECT_EQ(std::unique_ptr<LinearOperator>() + std::unique_ptr<LinearOperator>(), nullptr);
  EXPECT_EQ(2.0f * std::unique_ptr<LinearOperator>(), nullptr);

  // A + null over a square operator is A + I.
  Eigen::MatrixXf S(4, 4);
  S.setRandom();
  // Domain and range are the same here because adding the identity needs a square operator.
  auto square = std::make_unique<MatrixLinearOperator>(*f.domain, *f.domain, S);
  auto sum = std::move(square) + std::unique_ptr<LinearOperator>();
  auto* node = dynamic_cast<LinearOperatorTreeNode*>(sum.get());
  ASSERT_NE(node, nullptr);
  EXPECT_NE(dynamic_cast<DiagonalOperator const*>(&node->right()), nullptr);
  EXPECT_TRUE(sum->extractApplyMatrix().isApprox(S + Eigen::MatrixXf::Identity(4, 4)));
}

// An expression linear in Variable(1) can be applied once per summand: y + 0.5 * Ax first, then
// 0.5 * Bx on top, which equals y + 0.5 * (A + B)x. No image set is needed to hold the sum in
// between, and the log shows whether one was created.
TEST(OperatorAlgebra, SumWithLinearOutputExpressionAccumulatesWithoutTemporary) {
  DenseFixture f;
  auto sum = f.A() + f.B();
  auto x = floatSet({{2, 1, 1}, {1, 2, 1}}, {1, -1, 2, 0.5f});
  auto y = floatSet({{2, 2, 1}, {2, 1, 1}}, {1, 2, 3, 4, 5, 6});
  // A copy of the start values, since apply() overwrites y.
  Eigen::VectorXf const y0 = flatten(*y);
  auto e = (ImageMath::Array<SharedImageSet>(*y) + 0.5 * ImageMath::Variable(1)).uniquePolyWrapper();
  int const level = Log::g_globalLevel.load();
  Log::g_globalLevel = 1;
  Log::ScopedCapture log;
  Status s = sum->apply(*x, *y, e.get());
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // changed level to later tests.
  Log::g_globalLevel = level;
  ASSERT_EQ(s, Success);
  EXPECT_FALSE(log->containsText("Creating temp output."));
  Eigen::VectorXf expected = y0 + 0.5f * ((f.MA + f.MB) * flatten(*x));
  EXPECT_TRUE(flatten(*y).isApprox(expected, 1e-5f));
}

// The intermediate set of a composition is created by the first apply() and then reused, also by
// applyAdjoint(); equal pointers show that it wasn't made again. A^T A maps the domain to itself,
// so x and out fit both directions. A clone starts without a cache and so doesn't share that
// buffer with its source.
TEST(OperatorAlgebra, CompositionCacheIsMadeOnceAndPerClone) {
  DenseFixture f;
  auto op = f.A()->adjoint() * f.A();
  auto* node = dynamic_cast<LinearOperatorTreeNode*>(op.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->intermediate(), nullptr);
  auto x = floatSet({{2, 1, 1}, {1, 2, 1}}, {1, 2, 3, 4});
  auto out = op->createRangeSis();
  ASSERT_EQ(op->apply(*x, *out, nullptr), Success);
  SharedImageSet const* cache = node->intermediate();
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(op->applyAdjoint(*x, *out, nullptr), Success);
  EXPECT_EQ(node->intermediate(), cache);
  auto copy = op->clone();
  EXPECT_EQ(dynamic_cast<LinearOperatorTreeNode*>(copy.get())->intermediate(), nullptr);
}

// The set is enlarged after the operator was built on it, so a cache laid out for one image no
// longer fits and must be remade for two. The operator multiplies by 2 * 3 = 6: each apply adds
// (6, 12) to the first image, giving (12, 24) after two, and the added image contributes zeros.
TEST(OperatorAlgebra, CompositionCacheFollowsTheRangeLayout) {
  auto set = floatSet({{2, 1, 1}}, {1, 2});
  auto op = 2.0f * std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(3.f), *set);
  auto* node = dynamic_cast<LinearOperatorTreeNode*>(op.get());
  ASSERT_NE(node, nullptr);
  auto out = floatSet({{2, 1, 1}, {2, 1, 1}});
  auto e = (ImageMath::Array<SharedImageSet>(*out) + ImageMath::Variable(1)).uniquePolyWrapper();
  ASSERT_EQ(op->apply(*set, *out, e.get()), Success);  // an output expression goes through the cache
  ASSERT_NE(node->intermediate(), nullptr);
  EXPECT_EQ(node->intermediate()->size(), 1);
  set->add(std::shared_ptr<Image>(TypedImage<float>::create(Eigen::Vector3i(2, 1, 1), 1)));
  ASSERT_EQ(op->apply(*set, *out, e.get()), Success);
  EXPECT_EQ(node->intermediate()->size(), 2);
  EXPECT_TRUE(flatten(*out).isApprox(Eigen::Vector4f(12, 24, 0, 0)));  // accumulated twice
}

// The right operand runs first. When it fails, the sum returns its status and the left operand is
// never called.
TEST(OperatorAlgebra, FailuresStopTheNode) {
  auto set = floatSet({{2, 1, 1}}, {1, 2});
  int leftCalls = 0, rightCalls = 0;
  auto sum = std::make_unique<RecordingOperator>(*set, Success, &leftCalls) +
             std::make_unique<RecordingOperator>(*set, ProcessingError, &rightCalls);
  auto out = floatSet({{2, 1, 1}});
  EXPECT_EQ(sum->apply(*set, *out, nullptr), ProcessingError);
  EXPECT_EQ(rightCalls, 1);
  EXPECT_EQ(leftCalls, 0);

  // The value 7 is a composition mode the node doesn't handle; both directions must report an
  // error rather than Success with an output that was never computed.
  LinearOperatorTreeNode bad(std::make_unique<RecordingOperator>(*set, Success, &leftCalls),
                             std::make_unique<RecordingOperator>(*set, Success, &rightCalls),
                             static_cast<LinearOperatorTreeNode::CompositionMode>(7));
  EXPECT_EQ(bad.apply(*set, *out, nullptr), ProcessingError);
  EXPECT_EQ(bad.applyAdjoint(*set, *out, nullptr), ProcessingError);
}

// The adjoint swaps the two layouts: its domain is A's range and its range is A's domain.
TEST(OperatorAlgebra, AdjointForwardsConfiguration) {
  DenseFixture f;
  auto A = f.A();
  auto At = A->adjoint();
  EXPECT_EQ(At->domainRef(), A->rangeRef());
  EXPECT_EQ(At->rangeRef(), A->domainRef());
}

}  // namespace
}  // namespace Tessarin::CT::test
