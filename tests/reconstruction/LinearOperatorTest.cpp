// Operator interface: pipeline blocks, set creation, output-expression check-out, input-expression adapter.
#include "ReconFixtures.h"

#include "reconstruction/OutputExpression.h"

#include "Core/Log.h"
#include "Lib/DataList.h"
#include "Lib/Mesh.h"

#include <gtest/gtest.h>

namespace Tessarin::CT::test {
namespace {

TEST(LinearOperator, RunBlock) {
  DenseFixture f;
  auto A = f.A();
  // The two frames differ in shape but together form one vector of four pixels. As that is the
  // first unit vector, the output must equal the first column of the matrix.
  auto x = floatSet({{2, 1, 1}, {1, 2, 1}}, {1, 0, 0, 0});
  auto other = floatSet({{2, 1, 1}});
  Mesh mesh;
  struct Case {
    char const* name;
    std::vector<Data*> in, out;
    Status expected;
    std::size_t outItems;
  } const cases[] = {
      {"one input, empty output", {x.get()}, {}, Success, 1},
      {"empty lists: nothing is added", {}, {}, WrongInput, 0},
      {"two inputs", {x.get(), other.get()}, {}, WrongInput, 0},
      {"output that is not an image set", {x.get()}, {&mesh}, WrongInput, 1},
  };
  for (auto const& c : cases) {
    DataList in(c.in), out(c.out);
    EXPECT_EQ(A->runBlock(in, out), c.expected) << c.name;
    EXPECT_EQ(out.size(), c.outItems) << c.name;
    if (c.out.empty() && out.size() == 1) {
      // The list holds a raw pointer to the set that runBlock created, so the test takes ownership
      // to free it.
      std::unique_ptr<Data> made(out[0]);
      auto* y = dynamic_cast<SharedImageSet*>(made.get());
      ASSERT_NE(y, nullptr);
      EXPECT_TRUE(flatten(*y).isApprox(f.MA.col(0)));
    }
  }
  DataList a, b;
  // The base class has no work of its own and reports that instead of an error.
  EXPECT_EQ(Block().runBlock(a, b), NotHandled);
}

TEST(LinearOperator, CreateDomainSisIsAFloatClone) {
  auto domain = std::make_unique<SharedImageSet>();
  for (int i = 0; i < 3; ++i)
    domain->add(std::shared_ptr<Image>(TypedImage<std::uint16_t>::create(Eigen::Vector3i(3, 2, 1), 1)));
  // A shift and scale on one frame only, so the loop below shows that the new set starts from the
  // neutral 0 and 1 and does not inherit them.
  domain->get(1)->setShiftAndScale(10.0, 2.0);
  domain->setSelection(Selection({0, 2}));
  auto range = floatSet({{1, 1, 1}});
  // 18 columns for three frames of 3x2 pixels. The entries stay unset because the operator is
  // never applied.
  Eigen::MatrixXf M(1, 18);
  MatrixLinearOperator op(*domain, *range, M);
  auto d = op.createDomainSis();
  ASSERT_EQ(d->size(), 3);
  for (int i = 0; i < 3; ++i) {
    ImageDescriptor const& desc = d->get(i)->descriptor();
    EXPECT_EQ(desc.pixelType(), PixelType::Float);
    EXPECT_EQ(desc.channels(), 1);
    EXPECT_EQ(desc.size(), Eigen::Vector3i(3, 2, 1));
    EXPECT_EQ(desc.shift(), 0.0);
    EXPECT_EQ(desc.scale(), 1.0);
  }
  // Unlike pixel type, shift and scale, the selection is carried over.
  EXPECT_EQ(d->selection(), Selection({0, 2}));
}

// Tabulates when an output expression needs a separate update expression (u) and when it needs a
// temporary output (t). An expression that does not read the output never needs a temporary, even
// when one is forced.
TEST(OutputExpression, CheckOutTable) {
  auto out = floatSet({{2, 1, 1}});
  auto other = floatSet({{2, 1, 1}});
  ImageMath::Array<SharedImageSet> o(*out), w(*other);
  ImageMath::Variable X(1);
  // The old output enters with factor 1, so the update can be added in place, and a temporary
  // appears only when forced. In the next expression the output is doubled first, which rules this
  // out.
  auto splittable = (o + 0.5 * X).uniquePolyWrapper();
  auto notSplittable = (2.0 * o + X).uniquePolyWrapper();
  // w wraps a different set of the same shape: reading some image is not the same as reading the
  // output.
  auto noOutput = (w * X).uniquePolyWrapper();
  struct Case {
    char const* name;
    ImageMath::ExprBase const* expr;
    bool force;
    bool update, temporary;
  } const cases[] = {
      {"no expression", nullptr, false, true, false},
      {"no expression, forced", nullptr, true, true, false},
      {"expression not reading out", noOutput.get(), true, true, false},
      {"splittable", splittable.get(), false, false, false},
      {"splittable, forced", splittable.get(), true, true, true},
      {"not splittable", notSplittable.get(), false, true, true},
  };
  for (auto const& c : cases) {
    auto [u, t] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(c.expr, *out, 1, c.force);
    EXPECT_EQ(u != nullptr, c.update) << c.name;
    EXPECT_EQ(t != nullptr, c.temporary) << c.name;
    if (t) {
      EXPECT_EQ(t->size(), out->size()) << c.name;
    }
  }
}

TEST(EvalInputExpr, ExpressionInputIsEvaluatedFirst) {
  DenseFixture f;
  auto A = f.A();
  auto x = floatSet({{2, 1, 1}, {1, 2, 1}}, {1, 2, 3, 4});
  auto y = A->createRangeSis();
  // x is passed as the plain input too. Were the expression ignored, the result would be the
  // matrix times (1, 2, 3, 4) and not its double.
  ASSERT_EQ(A->apply(2.0 * ImageMath::Array<SharedImageSet const>(*x), *x, *y, nullptr), Success);
  EXPECT_TRUE(flatten(*y).isApprox(f.MA * Eigen::Vector4f(2, 4, 6, 8)));
}

TEST(EvalInputExpr, ChannelBlocksNeedMatchingCounts) {
  // A 3-channel expression over a 2-channel operator does not split into whole blocks.
  auto in = floatSet({{2, 1, 1}}, {}, 2);
  auto in3 = floatSet({{2, 1, 1}}, {1, 2, 3, 4, 5, 6}, 3);
  auto out = floatSet({{2, 1, 1}});
  Eigen::MatrixXf M = Eigen::MatrixXf::Ones(2, 4);
  MatrixLinearOperator op(*in, *out, M);
  Log::ScopedCapture log;
  EXPECT_EQ(op.apply(ImageMath::Array<SharedImageSet const>(*in3), *in, *out, nullptr), WrongInput);
  EXPECT_TRUE(log->containsText("Cannot split"));
}

TEST(EvalInputExpr, ChannelBlocksApplyPerBlock) {
  // E = 2, I = D = 1, out with 2 channels: two blocks, block i fills output channel i.
  auto in = floatSet({{2, 1, 1}}, {1, 2});
  // Channels are interleaved: pixel 0 holds (1, 10) and pixel 1 holds (2, 20).
  auto in2 = floatSet({{2, 1, 1}}, {1, 10, 2, 20}, 2);
  auto range = floatSet({{2, 1, 1}});
  auto out = floatSet({{2, 1, 1}}, {}, 2);
  Eigen::MatrixXf M(2, 2);
  M << 0, 1, 1, 0;  // swaps the two pixels
  MatrixLinearOperator op(*in, *range, M);
  ASSERT_EQ(op.apply(ImageMath::Array<SharedImageSet const>(*in2), *in, *out, nullptr), Success);
  // Block 0 turns (1, 2) into (2, 1) and block 1 turns (10, 20) into (20, 10); interleaved again
  // this reads 2, 20, 1, 10.
  Eigen::Vector4f expected(2, 20, 1, 10);
  EXPECT_TRUE(flatten(*out).isApprox(expected));
}

}  // namespace
}  // namespace Tessarin::CT::test
