// GLSL generation: leaf naming, exact texts of representative nodes, declarations, and a table of
// expressions whose fragment shaders must compile on the test machine's OpenGL (llvmpipe headless).
#include "ImageMathFixtures.h"

#include "GL/GL.h"
#include "Lib/ImageMath/GlExpr.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

namespace Tessarin::ImageMath::test {
namespace {

// Turns expression trees into GLSL and checks the result in two ways: as exact text for names,
// uniforms and single nodes, and by compiling whole fragment shaders. The text tests need no GL
// context, because generating the source makes no GL calls there. The compile test collects
// type-erased expressions in a table, generates a shader from each and passes it to a helper that
// returns the compiler's log, empty on success.
TEST(Glsl, ConstantNamesAndUniforms) {
  Scalar<double> a(1.0), b(1.0);
  // Names go by constant, not by value: both hold 1.0 and still get a uniform each.
  auto sum = a + b;
  EXPECT_EQ(sum.evalString(true), "(scalard0)+(scalard1)");
  GlExpr glsl(sum);
  EXPECT_EQ(glsl.uniforms(), "uniform float scalard0;\nuniform float scalard1;\n");

  double v = 2.0;
  // Two references to the same variable share one name and one uniform. The int constant is
  // numbered separately, so it starts at 0 again.
  Scalar<double&> r1(v), r2(v);
  auto product = r1 * r2 + Scalar<int>(3);
  GlExpr shared(product);
  EXPECT_EQ(shared.expression(), "((scalard0)*(scalard0))+(scalari0)");
  EXPECT_EQ(shared.uniforms(), "uniform float scalard0;\nuniform int scalari0;\n");

  // Squaring writes the operand twice, but under one name, so it needs a single uniform.
  EXPECT_EQ(Scalar<double>(2).pow2().evalString(true), "(scalard0)*(scalard0)");
  GlExpr prefixed(a * 2.0f, "p_");
  EXPECT_EQ(prefixed.expression(), "(p_scalard0)*(p_scalarf0)");

  ChannelWiseScalar<double, 3> rgb(Eigen::Vector3d(1, 2, 3));
  GlExpr channels(Variable(3) + rgb);
  EXPECT_EQ(channels.expression(), "(varval.rgb)+(channelWiseScalard0)");
  EXPECT_EQ(channels.uniforms(), "uniform vec3 channelWiseScalard0;\n");
  // The channel count of the dynamic form comes from the vector's length; one entry gives a plain
  // float instead of a vec.
  GlExpr dynamic(ChannelWiseScalar<float, -1>(std::vector<float>{1.f}));
  EXPECT_EQ(dynamic.uniforms(), "uniform float channelWiseScalarf0;\n");
}

TEST(Glsl, NodeTexts) {
  auto img = makeImage<float>({4, 4, 1}, 1);
  ImageLeaf leaf(*img);
  // The stored texel is mapped to its real value by scale and shift, both uniforms, inside the
  // sampling text itself.
  std::string sample = "(texture(image0, imgmathCoord.xy).r * image0Scale - image0Shift)";
  EXPECT_EQ(leaf.evalString(true), sample);
  // GLSL's lessThan takes vectors, not scalars, so one-channel operands are widened to vec2 and
  // the first component is taken. The result is turned back into a float, because values in the
  // tree are numbers.
  EXPECT_EQ((leaf < 2.0).evalString(true), "float(lessThan((vec2(" + sample + ")), (vec2(scalard0))).x)");
  EXPECT_EQ((leaf != 2.0).evalString(true), "float(not(equal((vec2(" + sample + ")), (vec2(scalard0)))).x)");
  EXPECT_EQ(leaf.pow(2.0).evalString(true), "pow((" + sample + "), (scalard0))");
  EXPECT_EQ(((leaf > 0.0) && (leaf < 1.0)).evalString(true),
            "float((bool(float(greaterThan((vec2(" + sample + ")), (vec2(scalard0))).x))) && (bool(float(lessThan((vec2(" +
                sample + ")), (vec2(scalard1))).x))))");
  // Forcing a device affects where the tree runs and leaves no trace in its text.
  EXPECT_EQ((leaf * 2.0).withDeviceStrategy(Gpu).evalString(true), "(" + sample + ")*(scalard0)");
  EXPECT_EQ(leaf.cast<int>().evalString(true), "float(int(" + sample + "))");
  // Constants are numbered in the order they occur: the condition takes scalard0, the two branches
  // 1 and 2.
  EXPECT_EQ((leaf > 1.0).select(1.0, 0.0).evalString(true),
            "((float(float(greaterThan((vec2(" + sample + ")), (vec2(scalard0))).x)) != 0.0) ? (float(scalard1)) : "
            "(float(scalard2)))");
  // The same image read twice is one texture.
  GlExpr twice(leaf * leaf);
  EXPECT_EQ(twice.expression(), "(" + sample + ")*(" + sample + ")");
  EXPECT_EQ(twice.uniforms(), "uniform sampler2D image0;\nuniform float image0Scale;\nuniform float image0Shift;\n");

  // Three channels: the guarded division tests each channel of the divisor.
  auto rgb = makeImage<float>({4, 4, 1}, 3);
  ImageLeaf c(*rgb);
  std::string s3 = "(texture(image0, imgmathCoord.xy).rgb * image0Scale - image0Shift)";
  // A zero divisor yields 0 without a branch: the numerator is multiplied by 0 and the divisor
  // becomes 0 + 1. For a divisor of 4 the numerator stays and 0 is added, giving 1 / 4. As the
  // test is per channel, one zero channel does not affect the others.
  EXPECT_EQ(divideIfNotZero(Scalar<double>(1), c).evalString(true),
            "((vec3(notEqual(vec3(" + s3 + "), vec3(0.0))) * (scalard0))/(vec3(" + s3 + ") + vec3(equal(vec3(" + s3 +
                "), vec3(0.0)))))");
}

/// Compiles a fragment shader; the info log on failure.
std::string compileFragment(std::string const& source) {
  GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  char const* text = source.c_str();
  // The null length array makes GL read the text up to its terminating zero, which c_str()
  // supplies.
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  std::string log;
  if (!ok) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // At least one character keeps the string non-empty when the driver reports no log, so a
    // failed compile cannot look like a success to the caller.
    log.resize(std::max(length, 1));
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    if (log.empty()) log = "failed";
  }
  glDeleteShader(shader);
  return log;
}

class GlslCompile : public Tessarin::Test::GlTest {};

TEST_F(GlslCompile, RepresentativeExpressionsCompile) {
  auto img2 = makeImage<float>({4, 4, 1}, 1);
  auto img3 = makeImage<std::uint16_t>({4, 4, 4}, 1);
  auto rgb = makeImage<float>({4, 4, 1}, 3);
  auto rgba = makeImage<std::uint8_t>({4, 4, 1}, 4);
  ImageLeaf a(*img2), v(*img3), c(*rgb), q(*rgba);
  ImageLeaf border(*img3, false, Nearest, ClampToBorder, {1, 2, 3, 4});
  Scalar<int> i(2);
  Scalar<float> f(0.5f);
  Variable x1(1), x3(3);
  // Expressions have different static types, so they are stored through their common base.
  std::vector<std::unique_ptr<ExprBase>> table;
  auto add = [&](auto const& e) { table.push_back(e.uniquePolyWrapper()); };
  // Every binary operation, one channel and three, with float, int and image operands.
  add(a + i);
  add(a - f);
  add(i * a);
  add(a / i);
  add(a.pow(i));
  add(c.pow(2.0));
  add(a.min(i));
  add(c.max(f));
  add(i < a);
  add(c <= 2.0);
  add(a > c);
  // clang 14 finds C++20's reversed candidate as good as this one for two different expression types.
  add(a.operator==(i));
  add(c != a);
  add((a > 0.0) && (a < i));
  add((c > 0.0) && (c < 1.0));
  add(atan(a, Scalar<int>(1)));
  add(divideIfNotZero(a, i));
  add(divideIfNotZero(c, a));
  // Unary operations.
  add(abs(i));
  add(sqrt(a));
  add(log(c));
  add(exp(i));
  add(sin(a));
  add(sign(c));
  add(-i);
  add(c.pow2());
  // Wrappers, variables, blocks, volumes, four channels.
  add(a.cast<bool>() + c.cast<int>() + a.cast<float>());
  add((a > 1.0).select(i, f));
  add((c > 1.0).select(c, Scalar<double>(0)));
  add((q * 2.0).withDeviceStrategy(Gpu));
  add(v * 3.0 + border.block({-1, 0, 0}, {4, 4, 4}));
  add(a.block({0, 1, 0}, {4, 1, 1}) - 1.0);
  add(x1 * a + x3);
  // The vector has one factor per channel of the four-channel image.
  add(q * std::vector<float>{1, 2, 3, 4});
  add(a.clamp(0, 1));
  for (std::size_t k = 0; k < table.size(); ++k) {
    GlExpr glsl(*table[k]->glExprInterface());
    std::string source = glsl.fragmentShader(true);
    // An empty log means success. The printed number is the position among the add calls, counted
    // from 0, so 0 is a + i; the source follows so that the log's line references can be looked
    // up.
    EXPECT_EQ(compileFragment(source), "") << "expression " << k << ":\n" << source;
  }
}

}  // namespace
}  // namespace Tessarin::ImageMath::test
