// The ray-cosine leaf and the naming protocol the geometric leaves share.
#include "reconstruction/weights/GeometricLeaves.h"

#include "FDKTestSupport.h"
#include "ImageMath/ImageMath.h"
#include "reconstruction/weights/WeightFormulas.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;
using namespace Tessarin::CT;
using Tessarin::CT::Test::ScanSpec;

namespace {

// The names and declarations of a tree after tagging.
struct Texts {
  // The order of the members matters, as texts() fills them by position.
  std::string expression, uniforms, variables;
};
template <typename E>
Texts texts(E const& e) {
  // All three texts come from one GlExpr, so the numbers given to the leaves agree between them.
  ImageMath::GlExpr g(e);
  return {g.expression(), g.uniforms(), g.variables()};
}

int count(std::string const& s, std::string const& what) {
  int n = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(CosProjectionAngleNames, LeavesOverOneSetShareOneGeometryBlock) {
  auto a = CT::Test::makeProjections(ScanSpec{});
  // The second set is built from the same ScanSpec and has equal geometry, so only its identity
  // can tell it from the first.
  auto b = CT::Test::makeProjections(ScanSpec{});
  // Both leaves refer to one set, so they must share index 0 and its declarations must appear
  // once; declaring a uniform or variable twice would be an error or waste in the shader.
  Texts const same = texts(CosProjectionAngle(*a) * CosProjectionAngle(*a));
  EXPECT_EQ(count(same.uniforms, "uniform vec2 ConeBeamGeometry0DetSrcProj[4];"), 1);
  EXPECT_EQ(count(same.uniforms, "ConeBeamGeometry1"), 0);
  EXPECT_EQ(count(same.variables, "vec2 ConeBeamGeometry0DetPos ="), 1);
  EXPECT_EQ(same.expression,
            "(inversesqrt(1.0 + ConeBeamGeometry0InvDetSrcRatioSquaredVar * (dot(ConeBeamGeometry0DetPos, "
            "ConeBeamGeometry0DetPos))))*(inversesqrt(1.0 + ConeBeamGeometry0InvDetSrcRatioSquaredVar * "
            "(dot(ConeBeamGeometry0DetPos, ConeBeamGeometry0DetPos))))");

  // Equal numbers in different sets still need a block each, because the uniforms are filled per
  // set and the sets may change independently.
  Texts const two = texts(CosProjectionAngle(*a) + CosProjectionAngle(*b));
  EXPECT_EQ(count(two.uniforms, "uniform float ConeBeamGeometry0InvDetSrcRatioSquared;"), 1);
  EXPECT_EQ(count(two.uniforms, "uniform float ConeBeamGeometry1InvDetSrcRatioSquared;"), 1);
  // Compares the whole text, which also fixes the order of the declarations: everything for set 0,
  // then everything for set 1.
  EXPECT_EQ(two.uniforms,
            "uniform vec2 ConeBeamGeometry0DetSrcProj[4];\nuniform float ConeBeamGeometry0DetVerRatio;\n"
            "uniform float ConeBeamGeometry0InvDetSrcRatioSquared;\nuniform float ConeBeamGeometry0DetSrcRatio;\n"
            "uniform vec2 ConeBeamGeometry1DetSrcProj[4];\nuniform float ConeBeamGeometry1DetVerRatio;\n"
            "uniform float ConeBeamGeometry1InvDetSrcRatioSquared;\nuniform float ConeBeamGeometry1DetSrcRatio;\n");
}

TEST(CosProjectionAngleNames, BoundCopyDeclaresOneFrame) {
  ScanSpec s;
  s.frames = 10;
  auto set = CT::Test::makeProjections(s);
  CosProjectionAngle const unbound(*set);
  EXPECT_EQ(unbound.frame(), -1);
  auto const bound = unbound.convertToSharedImgExpr(7);
  EXPECT_EQ(bound.frame(), 7);
  // The array length follows the binding: a copy bound to frame 7 carries one entry, the unbound
  // leaf one for each of the 10 frames.
  EXPECT_NE(texts(bound).uniforms.find("DetSrcProj[1];"), std::string::npos);
  EXPECT_NE(texts(unbound).uniforms.find("DetSrcProj[10];"), std::string::npos);
  // A frame past the end of the set reads the last frame's geometry instead of past the end.
  EXPECT_EQ(CosProjectionAngle(*set, 99).geometry().principalPoints.size(), 1u);
}

TEST(CosProjectionAngleCpu, ValuesFollowTheFormula) {
  ScanSpec s;
  s.width = 4;
  s.height = 2;
  s.detSizeX = 1000;  // W = D
  s.detSizeY = 500;
  auto set = CT::Test::makeProjections(s);
  CosProjectionAngle const leaf(*set, 0);
  LeafGeometry const& g = leaf.geometry();
  EXPECT_DOUBLE_EQ(g.invDetSrcRatioSquared, 1.0);
  // The ratio is height over width of the detector, 500 / 1000.
  EXPECT_DOUBLE_EQ(g.detVerRatio, 0.5);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      // Positions are pixel centres in units of the detector's width and height: x = 0 of 4 lies
      // at 0.125 and y = 0 of 2 at 0.25, both then taken relative to the principal point.
      Eigen::Vector2d const d((x + 0.5) / 4 - g.meanPrincipalPoint.x(), (y + 0.5) / 2 - g.meanPrincipalPoint.y());
      // Compared for exact equality, as the leaf and the formula are expected to do the same
      // double arithmetic.
      EXPECT_EQ(leaf.eval(0, ImageMath::Position(x, y, 0, 0)),
                Weights::cosProjectionAngle(d, g.detVerRatio, g.invDetSrcRatioSquared));
    }
  // At the principal point 1; half a detector width off it (W = D) 1 / sqrt(1.25).
  EXPECT_DOUBLE_EQ(Weights::cosProjectionAngle({0, 0}, 0.5, 1.0), 1.0);
  EXPECT_NEAR(Weights::cosProjectionAngle({0.5, 0}, 0.5, 1.0), 0.894427191, 1e-9);
}

TEST(CosProjectionAngleCpu, AssignsPerFrameIntoASet) {
  ScanSpec s;
  s.frames = 3;
  s.detShearX = 20;
  // A cosine is at most 1, so a pixel or frame that the assignment missed would stand out with its
  // 7.
  auto out = CT::Test::makeProjections(s, [](int, int, int) { return 7.0f; });
  auto in = CT::Test::makeProjections(s);
  ImageMath::Array<SharedImageSet> target(*out);
  EXPECT_TRUE((target = CosProjectionAngle(*in)));
  for (int f = 0; f < 3; ++f) {
    // The unbound leaf assigned above must give each frame the values of a leaf bound to that
    // frame.
    CosProjectionAngle const bound(*in, f);
    auto const* t = dynamic_cast<TypedImage<float> const*>(out->get(f)->mem());
    ASSERT_NE(t, nullptr);
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x)
        EXPECT_FLOAT_EQ(t->pointer()[y * s.width + x], float(bound.eval(0, ImageMath::Position(x, y, 0, 0))));
  }
}

// Frames with principal points of their own (stored matrices, frame 1's moved an eighth of the width): a copy
// bound by the per-frame conversion evaluates around its frame's point, not the set's mean it was copied from.
TEST(CosProjectionAngleCpu, BoundCopiesFollowTheirFramesPrincipalPoint) {
  ScanSpec s;
  s.frames = 2;
  auto set = CT::Test::makeProjections(s);
  auto& g = ConeBeamMetadata::get(*set)->geometry();
  std::vector<Eigen::Matrix4d> P, V;
  for (int i = 0; i < 2; ++i) {
    // Takes the model matrix out of the full matrix, so that P * V gives the frame's original
    // matrix again and frame 1 can be shifted in P alone.
    P.push_back(g.matrix(i, 2) * g.modelMatrix(i, 2).inverse());
    V.push_back(g.modelMatrix(i, 2));
  }
  Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
  // The entry adds 0.25 w to clip x, hence 0.25 after the division by w. Clip space is 2 wide and
  // texture space 1, which leaves 0.125.
  shift(0, 3) = 0.25;  // clip x: an eighth of the width in texture units
  P[1] = shift * P[1];
  g.projectionMatrices = P;
  g.modelViewMatrices = V;
  g.useMatrices = true;
  // Built after the matrices are in place, since the leaf takes its geometry from the set.
  CosProjectionAngle const unbound(*set);
  double const u0 = Weights::frameValues(*set, 0).principalPoint.x();
  double const u1 = Weights::frameValues(*set, 1).principalPoint.x();
  // Makes sure that the frames really differ; with equal points the mean would equal both and the
  // loop below would prove nothing.
  ASSERT_NEAR(std::abs(u0 - u1), 0.125, 1e-9);
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    CosProjectionAngle const bound = unbound.convertToSharedImgExpr(static_cast<unsigned long>(f));
    Eigen::Vector2d const pp = Weights::frameValues(*set, f).principalPoint;
    LeafGeometry const& lg = bound.geometry();
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        Eigen::Vector2d const d((x + 0.5) / s.width - pp.x(), (y + 0.5) / s.height - pp.y());
        EXPECT_EQ(bound.eval(0, ImageMath::Position(x, y, 0, 0)),
                  Weights::cosProjectionAngle(d, lg.detVerRatio, lg.invDetSrcRatioSquared));
      }
  }
}

TEST(CosProjectionAngleCpu, SetWithoutGeometryGivesOne) {
  SharedImageSet empty;
  CosProjectionAngle const leaf(empty);
  // Without geometry the weight is the neutral 1, so a product with this leaf leaves the other
  // factor as it is.
  EXPECT_EQ(leaf.eval(0, ImageMath::Position(0, 0, 0, 0)), 1.0);
  // A mean over no frames would be 0 / 0, so the leaf must treat the empty set separately.
  EXPECT_FALSE(std::isnan(leaf.geometry().meanPrincipalPoint.x()));
}

class CosProjectionAngleGl : public Tessarin::Test::GlTest {};

TEST_F(CosProjectionAngleGl, GpuEqualsCpu) {
  TESSARIN_REQUIRE_GL();
  ScanSpec s;
  s.frames = 2;
  s.width = 32;
  s.height = 16;
  s.detSizeX = 1000;
  s.detSizeY = 500;
  // Moves the principal point off the centre; together with the 2:1 detector this exposes swapped
  // axes or a missing aspect ratio in the shader.
  s.detShearX = 100;
  auto set = CT::Test::makeProjections(s);
  CosProjectionAngle const leaf(*set, 1);
  std::string log;
  auto gpu = CT::Test::renderExpression(leaf, s.width, s.height, 1, &log);
  // Checked before the loop indexes the result; on a mismatch the log from the rendering is
  // printed.
  ASSERT_EQ(gpu.size(), size_t(s.width * s.height)) << log;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      EXPECT_NEAR(gpu[y * s.width + x], leaf.eval(0, ImageMath::Position(x, y, 0, 0)), 1e-6) << x << ' ' << y;
}
