// The dense matrix operator, and matrix extraction through it.
#include "ReconFixtures.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

namespace Tessarin::CT::test {
namespace {

// Extraction in the forward direction must give MA itself, and in the adjoint direction its
// transpose, which checks apply() and applyAdjoint() element by element.
TEST(MatrixLinearOperator, ExtractionReproducesTheMatrixAndItsTranspose) {
  DenseFixture f;
  auto A = f.A();
  EXPECT_TRUE(A->extractApplyMatrix().isApprox(f.MA));
  EXPECT_TRUE(A->extractApplyAdjointMatrix().isApprox(f.MA.transpose()));
}

// Checks <Ax, y> = <x, A^T y>, which holds for every x and y only if the two directions are true
// transposes. The domain has 2 + 2 = 4 elements and the range 4 + 2 = 6, matching xv and yv.
TEST(MatrixLinearOperator, AdjointIdentity) {
  DenseFixture f;
  auto A = f.A();
  Eigen::VectorXf xv(4), yv(6);
  xv << 0.5f, -1.f, 2.f, 3.f;
  yv << 1.f, 0.25f, -2.f, 4.f, 0.f, 1.5f;
  auto x = floatSet({{2, 1, 1}, {1, 2, 1}});
  auto y = floatSet({{2, 2, 1}, {2, 1, 1}});
  setValues(*x, xv);
  setValues(*y, yv);
  auto Ax = A->createRangeSis();
  auto Aty = A->createDomainSis();
  ASSERT_EQ(A->apply(*x, *Ax, nullptr), Success);
  ASSERT_EQ(A->applyAdjoint(*y, *Aty, nullptr), Success);
  EXPECT_NEAR(flatten(*Ax).dot(yv), xv.dot(flatten(*Aty)), 1e-4);
  EXPECT_TRUE(flatten(*Ax).isApprox(f.MA * xv));
}

// The input images take consecutive columns: the first owns columns 0 and 1, the second column 2.
// With all inputs 1, the first row gives (1 + 2) + 3 = 6 and the second (4 + 5) + 6 = 15. If the
// second block overwrote the first instead of adding to it, the result would be 3 and 6.
TEST(MatrixLinearOperator, TwoInputImagesSumTheirBlocks) {
  Eigen::MatrixXf M(2, 3);
  M << 1, 2, 3, 4, 5, 6;
  auto in = floatSet({{2, 1, 1}, {1, 1, 1}}, {1, 1, 1});
  auto out = floatSet({{2, 1, 1}});
  MatrixLinearOperator op(*in, *out, M);
  ASSERT_EQ(op.apply(*in, *out, nullptr), Success);
  EXPECT_TRUE(flatten(*out).isApprox(Eigen::Vector2f(6, 15)));
}

// The values are chosen to tell truncation from its alternatives: rounding to nearest would give 3
// and -3, and flooring would give 2 and -3.
TEST(MatrixLinearOperator, IntegerOutputsTruncateTowardZero) {
  Eigen::MatrixXf M(2, 1);
  M << 2.9f, -2.9f;
  auto in = floatSet({{1, 1, 1}}, {1});
  SharedImageSet out(std::shared_ptr<Image>(TypedImage<std::int16_t>::create(Eigen::Vector3i(2, 1, 1), 1)));
  MatrixLinearOperator op(*in, out, M);
  ASSERT_EQ(op.apply(*in, out, nullptr), Success);
  EXPECT_EQ(out.mem(0)->elementAsDouble(0), 2.0);
  EXPECT_EQ(out.mem(0)->elementAsDouble(1), -2.0);
}

TEST(MatrixLinearOperator, SelectionsRestrictTheProduct) {
  DenseFixture f;
  auto A = f.A();
  auto x = floatSet({{2, 1, 1}, {1, 2, 1}}, {1, 2, 3, 4});
  x->setSelection(Selection({0}));
  // The fill value 9 marks elements that were not written. Selecting image 0 leaves rows 0 to 3 to
  // be computed; rows 4 and 5 belong to image 1.
  auto y = floatSet({{2, 2, 1}, {2, 1, 1}}, {9, 9, 9, 9, 9, 9});
  y->setSelection(Selection({0}));
  ASSERT_EQ(A->apply(*x, *y, nullptr), Success);
  Eigen::Vector4f xs(1, 2, 0, 0);  // the unselected input image contributes nothing
  Eigen::VectorXf expected = f.MA * xs;
  Eigen::VectorXf got = flatten(*y);
  EXPECT_TRUE(got.head(4).isApprox(expected.head(4)));
  // Unselected outputs are left alone: sparse containers share images between frames.
  EXPECT_EQ(got[4], 9.f);
  EXPECT_EQ(got[5], 9.f);
}

// Variable(1) stands for the operator's result, so the expression computes y + 0.5 * Ax with y as
// both operand and target. The input picks columns 0 and 3 of MA.
TEST(MatrixLinearOperator, OutputExpressionAccumulates) {
  DenseFixture f;
  auto A = f.A();
  auto x = floatSet({{2, 1, 1}, {1, 2, 1}}, {1, 0, 0, 1});
  auto y = floatSet({{2, 2, 1}, {2, 1, 1}}, {1, 1, 1, 1, 1, 1});
  auto e = (ImageMath::Array<SharedImageSet>(*y) + 0.5 * ImageMath::Variable(1)).uniquePolyWrapper();
  ASSERT_EQ(A->apply(*x, *y, e.get()), Success);
  Eigen::VectorXf expected = Eigen::VectorXf::Ones(6) + 0.5f * (f.MA * Eigen::Vector4f(1, 0, 0, 1));
  EXPECT_TRUE(flatten(*y).isApprox(expected));
}

// An output expression the engine refuses (an operand smaller than the output) leaves the output unwritten:
// the operator says so instead of reporting the untouched output as its result.
TEST(MatrixLinearOperator, AnOutputExpressionThatCannotBeWrittenFails) {
  DenseFixture f;
  auto A = f.A();
  auto x = floatSet({{2, 1, 1}, {1, 2, 1}}, {1, 0, 0, 1});
  auto y = floatSet({{2, 2, 1}, {2, 1, 1}}, {1, 1, 1, 1, 1, 1});
  // Has as many images as y, but one element in each where y has 4 and 2, so the expression can't
  // supply a value for every output element.
  auto small = floatSet({{1, 1, 1}, {1, 1, 1}}, {7, 7});
  auto e = (ImageMath::Array<SharedImageSet>(*small) + ImageMath::Variable(1)).uniquePolyWrapper();
  Log::ScopedCapture log;
  EXPECT_EQ(A->apply(*x, *y, e.get()), ProcessingError);
  EXPECT_TRUE(log->containsText("smaller than the target"));
}

TEST(MatrixLinearOperator, RejectsUnsuitableSets) {
  DenseFixture f;
  auto A = f.A();
  auto tooSmall = floatSet({{3, 1, 1}});
  auto y = A->createRangeSis();
  SharedImageSet empty;
  // The layout fits the domain exactly, which leaves the shift and scale of the first image as the
  // only reason to refuse it.
  auto scaled = floatSet({{2, 1, 1}, {1, 2, 1}});
  scaled->get(0)->setShiftAndScale(1.0, 2.0);
  struct Case {
    char const* name;
    SharedImageSet const* in;
  } const cases[] = {{"element count differs from the matrix", tooSmall.get()},
                     {"empty input", &empty},
                     {"intensity mapping", scaled.get()}};
  for (auto const& c : cases) {
    // A fresh capture in each pass makes the record count apply to a single case: one refusal logs
    // one message.
    Log::ScopedCapture log;
    EXPECT_EQ(A->apply(*c.in, *y, nullptr), WrongInput) << c.name;
    EXPECT_EQ(log->records().size(), 1u) << c.name;
  }
}

// A combination of operators can be flattened into one matrix and wrapped again. Extracting from
// the wrapper must return the same matrix, so the numbering used for reading and for writing
// elements agrees.
TEST(MatrixExtraction, WrappedExtractionReproducesAnyOperator) {
  DenseFixture f;
  auto sum = 2.0f * f.A() + f.B();
  Eigen::MatrixXf M = sum->extractApplyMatrix();
  EXPECT_TRUE(M.isApprox(2 * f.MA + f.MB));
  MatrixLinearOperator wrapped(*f.domain, *f.range, M);
  EXPECT_TRUE(wrapped.extractApplyMatrix().isApprox(M));
}

TEST(MatrixExtraction, ElementNumberingAndEmptyDomain) {
  // Identity copy over a 2-image domain: element (x,y,z,ch) of image 1 is column N0 + index.
  auto set = floatSet({{2, 1, 1}, {2, 2, 1}}, {}, 2);
  int calls = 0;
  RecordingOperator copy(*set, Success, &calls);
  Eigen::MatrixXf M = copy.extractApplyMatrix();
  ASSERT_EQ(M.rows(), 12);
  ASSERT_EQ(M.cols(), 12);
  EXPECT_TRUE(M.isApprox(Eigen::MatrixXf::Identity(12, 12)));
  EXPECT_EQ(calls, 12);

  SharedImageSet empty;
  auto range = floatSet({{3, 1, 1}});
  // A domain without images gives a matrix with no columns, but the row count still comes from the
  // range.
  Eigen::MatrixXf noCols = MatrixLinearOperator(empty, *range, Eigen::MatrixXf(3, 0)).extractApplyMatrix();
  EXPECT_EQ(noCols.rows(), 3);
  EXPECT_EQ(noCols.cols(), 0);
}

// The set has two elements, so a full extraction would take two calls. The first failure ends it
// after one, and the result is an empty matrix rather than a partly filled one.
TEST(MatrixExtraction, FailedOperatorGivesNoMatrix) {
  auto set = floatSet({{2, 1, 1}});
  int calls = 0;
  RecordingOperator failing(*set, ProcessingError, &calls);
  Log::ScopedCapture log;
  EXPECT_EQ(failing.extractApplyMatrix().size(), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log->containsText("Matrix extraction stopped"));
}

}  // namespace
}  // namespace Tessarin::CT::test
