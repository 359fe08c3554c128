/*
 * Builds small shaders from texts registered at run time, runs them and reads the pixels or
 * buffers back, so that includes, uniforms, samplers and storage are judged by what a shader
 * actually computed. The fixture registers each text and takes it out again after the test, since
 * the registry is shared. Fragment tests create a program, set its arguments and then call
 * readBack(), which renders and disables the program. Compute tests dispatch and issue a memory
 * barrier before they download. The failing cases capture the log and check the message as well as
 * the return value.
 */
#include "Core/Log.h"
#include "GL/Buffer.h"
#include "GL/Framebuffer.h"
#include "GL/ImageProgram.h"
#include "GL/MultiInclude.h"
#include "GL/Program.h"
#include "GL/ProgramCache.h"
#include "GL/ShaderSources.h"
#include "GL/Texture.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

// Renders a fragment body into a w x 1 RGBA32F texture and returns the texels.
std::vector<Eigen::Vector4f> readBack(GL::ImageProgram& program, int w = 1) {
  // A float target keeps values such as 4e9 or -7, which a normalised format would clamp.
  GL::Texture target = GL::Texture::create2D(w, 1, GL_FLOAT, 4);
  // EXPECT rather than ASSERT, because the fatal form needs a function that returns void.
  EXPECT_TRUE(program.compute(target));
  program.disable();
  std::vector<Eigen::Vector4f> out(w);
  EXPECT_TRUE(target.download(out.data()));
  return out;
}

// Keeps track of the shader texts a test registers, so that its cleanup does not depend on the
// test reaching its end.
class ShaderTexts : public GlTest {
protected:
  void TearDown() override {
    for (auto const& n : m_names) GL::ShaderSources::removeText(n);
  }
  void add(std::string name, std::string text) {
    // name is passed on before it is moved into m_names in the next line; the other order would
    // register an emptied string.
    GL::ShaderSources::setText(name, std::move(text));
    m_names.push_back(std::move(name));
  }
  // Names registered so far; the uniform test also uses the count to form a fresh name for each
  // shader.
  std::vector<std::string> m_names;
};

TEST_F(ShaderTexts, IncludesResolveRelativeThenAbsoluteAndOnce) {
  add("Test/Lib/Twice.glsl", "float twice(float x) { return 2.0 * x; }\n");
  // Names Twice.glsl relative to its own folder, Test/Lib, while Test/Main.frag below gives the
  // full path. Both have to lead to the same text.
  add("Test/Lib/Common.glsl", "#pragma once\n#include \"Twice.glsl\"\nfloat three() { return 3.0; }\n");
  add("Test/Main.frag",
      "#version 450 compatibility\n"
      "#include \"Test/Lib/Common.glsl\"\n"
      "#include \"Test/Lib/Twice.glsl\"\n"  // already in: skipped, no redefinition error
      "in vec3 tc;\nout vec4 color;\n"
      "void main() { color = vec4(twice(three()), VALUE, 0.0, 1.0); }\n");
  // GLSL wants #version ahead of everything but comments and blanks, so the definitions passed
  // here have to be placed after that line of the source. The pixel then shows twice(three()) = 6
  // and VALUE = 7.
  GL::ImageProgram program("Test/Main.frag", "#define VALUE 7.0\n");
  auto px = readBack(program);
  EXPECT_EQ(px[0], Eigen::Vector4f(6.f, 7.f, 0.f, 1.f));
}

TEST_F(ShaderTexts, ErrorsNameTheFileAndLine) {
  add("Test/Broken.glsl", "float ok() { return 1.0; }\nfloat bad() { return undefinedThing; }\n");
  add("Test/UsesBroken.frag", "#include \"Broken.glsl\"\nout vec4 c;\nvoid main() { c = vec4(bad()); }\n");
  Log::ScopedCapture capture;
  // Without Deferred the constructor builds at once and reports a failure by throwing.
  try {
    GL::ImageProgram program("Test/UsesBroken.frag");
    FAIL() << "expected a build failure";
  } catch (GL::Error const& e) {
    EXPECT_NE(std::string(e.what()).find("Test/Broken.glsl:2"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(capture->contains(Log::Error, "GL", "Test/Broken.glsl:2"));

  add("Test/MissingInclude.frag", "out vec4 c;\n#include \"Nowhere.glsl\"\nvoid main() { c = vec4(1.0); }\n");
  // Deferred puts off the build, so the failure comes back from build() and log() instead of an
  // exception.
  GL::Program missing({{GL::ShaderStage::Fragment, "Test/MissingInclude.frag", {}}}, {}, GL::Program::Deferred);
  EXPECT_FALSE(missing.build());
  // Here the location is that of the #include line itself, since there is no included text to
  // point to.
  EXPECT_NE(missing.log().find("Test/MissingInclude.frag:2: cannot resolve #include \"Nowhere.glsl\""),
            std::string::npos)
      << missing.log();
  // A program whose build failed cannot be enabled.
  EXPECT_FALSE(missing.enable());

  GL::Program absent({{GL::ShaderStage::Fragment, "Test/NoSuchSource.frag", {}}}, {}, GL::Program::Deferred);
  EXPECT_FALSE(absent.build());
  EXPECT_NE(absent.log().find("Test/NoSuchSource.frag"), std::string::npos);
}

TEST_F(ShaderTexts, DirectoryResolverStaysInsideItsFolder) {
  auto dir = std::filesystem::temp_directory_path() / "tessarin_gl_shader_dir";
  std::filesystem::create_directories(dir / "sub");
  { std::ofstream(dir / "sub" / "A.frag") << "out vec4 c; void main() { c = vec4(0.25); }\n"; }
  // Names that begin with "Dir/" are now looked up below this folder, until the handle is given
  // back.
  int handle = GL::ShaderSources::addDirectory("Dir", dir);
  EXPECT_TRUE(GL::ShaderSources::resolve("Dir/sub/A.frag").has_value());
  // The name climbs out of the folder with "..", which the resolver refuses.
  EXPECT_FALSE(GL::ShaderSources::resolve("Dir/../etc/passwd").has_value());
  EXPECT_FALSE(GL::ShaderSources::resolve("Dir/sub/B.frag").has_value());
  GL::ImageProgram program("Dir/sub/A.frag");
  EXPECT_FLOAT_EQ(readBack(program)[0].x(), 0.25f);
  // After this the same name no longer resolves, although the file is still on disk; it is deleted
  // at the end.
  GL::ShaderSources::removeResolver(handle);
  EXPECT_FALSE(GL::ShaderSources::resolve("Dir/sub/A.frag").has_value());
  std::filesystem::remove_all(dir);
}

// A mask-like includable: code under its base name, uniforms set under the include's name.
class Offset : public GL::MultiIncludable<Offset, float> {
public:
  // The base name has to match the prefix of the identifiers in multiIncludeCode(), because that
  // prefix is what gets replaced for each named include.
  Offset() : MultiIncludable("offset") {}
  std::string multiIncludeCode() const override {
    return "uniform float offset_value;\nfloat offset_apply(float x) { return x + offset_value; }\n";
  }
  // name is the one given to createMultiInclude(), so for "first" this sets the uniform
  // first_value, the renamed offset_value.
  bool setIncludeArguments(GL::Program& p, float value, std::string const& name) {
    return p.setArgument(name + "_value", value);
  }
};

TEST_F(ShaderTexts, MultiIncludesUnderTwoNamesAndDetachment) {
  add("Test/TwoOffsets.frag",
      "in vec3 tc;\nout vec4 c;\n"
      "void main() {\n"
      "  float v = 1.0;\n"
      "#ifdef INCLUDE_first\n  v = first_apply(v);\n#endif\n"
      "#ifdef INCLUDE_second\n  v = second_apply(v);\n#endif\n"
      "  c = vec4(v);\n}\n");
  auto base = std::make_unique<GL::ImageProgram>("Test/TwoOffsets.frag");
  // Room for two built variants; the steps below count builds to see when one was dropped.
  GL::ProgramCache cache(std::move(base), 2);
  auto offset = std::make_unique<Offset>();
  auto first = offset->createMultiInclude("first");
  auto second = offset->createMultiInclude("second");

  // A null entry stands for an unused slot and adds nothing to the program. The two named includes
  // define INCLUDE_first and INCLUDE_second, which switch on the calls in the shader.
  auto* both = dynamic_cast<GL::ImageProgram*>(cache.getProgram({first.get(), nullptr, second.get()}, ""));
  ASSERT_NE(both, nullptr);
  both->enable();
  EXPECT_TRUE(first->setIncludeArguments(*both, 10.f));
  EXPECT_TRUE(second->setIncludeArguments(*both, 100.f));
  // 1 + 10 + 100: both copies of the same code run, each with its own uniform.
  EXPECT_FLOAT_EQ(readBack(*both)[0].x(), 111.f);

  // Same key: no rebuild, same object. A new key builds; the least recent one leaves at capacity 2.
  EXPECT_EQ(cache.getProgram({first.get(), nullptr, second.get()}, ""), both);
  EXPECT_EQ(cache.builds(), 1);
  auto* onlyFirst = dynamic_cast<GL::ImageProgram*>(cache.getProgram({first.get(), nullptr, nullptr}, ""));
  ASSERT_NE(onlyFirst, nullptr);
  EXPECT_NE(onlyFirst, both);
  onlyFirst->enable();
  first->setIncludeArguments(*onlyFirst, 4.f);
  // 1 + 4: without the second include its block is left out by the preprocessor.
  EXPECT_FLOAT_EQ(readBack(*onlyFirst)[0].x(), 5.f);
  // A third key in a cache of two. The variant with both includes was used least recently, so it
  // is the one that leaves.
  cache.getProgram({}, "\n#define UNUSED\n");
  EXPECT_EQ(cache.size(), 2);
  cache.getProgram({first.get(), nullptr, second.get()}, "");
  // The builds are both includes, the first alone, the one without includes, and both includes
  // again after they had been dropped.
  EXPECT_EQ(cache.builds(), 4);

  // A variant that does not build throws and is not cached.
  {
    Log::ScopedCapture quiet;
    // The definition turns "float v" into "float )", which cannot compile.
    EXPECT_THROW(cache.getProgram({}, "\n#define v )\n"), GL::Error);
    EXPECT_EQ(cache.size(), 2);
  }

  // Destroys the object behind the named includes while first and second are still alive; they
  // have to notice this rather than call into it.
  offset.reset();
  Log::ScopedCapture capture;
  // The message is at debug level, so the category is opened for it and set to 0 again after the
  // call.
  Log::setCategoryLevel("GL.MultiAbstractInclude", Log::Debug);
  EXPECT_FALSE(first->setIncludeArguments(*onlyFirst, 1.f));
  Log::setCategoryLevel("GL.MultiAbstractInclude", 0);
  EXPECT_TRUE(capture->contains(Log::Debug, "GL.MultiAbstractInclude",
                                "Called setIncludeArguments() on an invalid include."));
  // The renamed code stays available from the include after its source is gone.
  EXPECT_NE(first->includeCode().find("first_apply"), std::string::npos);
}

TEST(MultiAbstractIncludeBase, ReplacesIdentifierPrefixesOnly) {
  using B = GL::MultiAbstractIncludeBase;
  // The mask in mymask_v is not at the start of an identifier and stays, while a bare mask counts
  // as a prefix of itself.
  EXPECT_EQ(B::replaceName("mask_v + mymask_v + mask", "mask", "maskIn", B::ReplaceIdentifierPrefix),
            "maskIn_v + mymask_v + maskIn");
  // Plain text replacement, which also changes the inside of mymask_v.
  EXPECT_EQ(B::replaceName("mask_v + mymask_v", "mask", "X", B::ReplaceEverywhere), "X_v + myX_v");
  EXPECT_EQ(B::replaceName("mask_v", "mask", "X", B::NoReplacement), "mask_v");
}

// --- setArgument for every uniform kind, read back through a render ----------------------------

struct UniformCase {
  char const* name;
  char const* declaration;  // GLSL declarations
  char const* expression;   // a vec4 expression of them
  // Returns what setArgument() returned, so the test can tell a refused value from a wrongly
  // transferred one.
  std::function<bool(GL::Program&)> set;
  Eigen::Vector4f expected;
};

// Table of one uniform declaration each, with an expression that brings its components into a
// pixel. The matrix cases pick elements off the diagonal, so a transposed upload is seen: mat3
// expects 4, 2, 6, 8 and would give 2, 4, 8, 6.
std::vector<UniformCase> uniformCases() {
  Eigen::Matrix4d m4;
  m4 << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16;  // m4(r, c) = 4r + c + 1
  Eigen::Matrix3f m3;
  m3 << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  Eigen::Matrix2f m2;
  m2 << 1, 2, 3, 4;
  return {
      {"int", "uniform int u;", "vec4(u, 0, 0, 0)", [](GL::Program& p) { return p.setArgument("u", -7); }, {-7, 0, 0, 0}},
      {"uint", "uniform uint u;", "vec4(u, 0, 0, 0)", [](GL::Program& p) { return p.setArgument("u", 4000000000u); },
       {4e9f, 0, 0, 0}},
      {"float", "uniform float u;", "vec4(u)", [](GL::Program& p) { return p.setArgument("u", 0.5f); }, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"double to float", "uniform float u;", "vec4(u)", [](GL::Program& p) { return p.setArgument("u", 0.25); },
       {0.25f, 0.25f, 0.25f, 0.25f}},
      {"double", "uniform double u;", "vec4(float(u * 3.0LF), 0, 0, 0)", [](GL::Program& p) { return p.setArgument("u", 1.5); },
       {4.5f, 0, 0, 0}},
      {"bool", "uniform bool u;", "vec4(u ? 1.0 : 2.0)", [](GL::Program& p) { return p.setArgument("u", true); }, {1, 1, 1, 1}},
      {"vec2", "uniform vec2 u;", "vec4(u, 0, 0)", [](GL::Program& p) { return p.setArgument("u", Eigen::Vector2f(1, 2)); },
       {1, 2, 0, 0}},
      {"vec3 from doubles", "uniform vec3 u;", "vec4(u, 0)",
       [](GL::Program& p) { return p.setArgument("u", Eigen::Vector3d(1, 2, 3)); }, {1, 2, 3, 0}},
      {"vec4", "uniform vec4 u;", "u", [](GL::Program& p) { return p.setArgument("u", Eigen::Vector4f(1, 2, 3, 4)); },
       {1, 2, 3, 4}},
      {"ivec2", "uniform ivec2 u;", "vec4(u, 0, 0)", [](GL::Program& p) { return p.setArgument("u", Eigen::Vector2i(-3, 5)); },
       {-3, 5, 0, 0}},
      {"ivec3", "uniform ivec3 u;", "vec4(u, 0)", [](GL::Program& p) { return p.setArgument("u", Eigen::Vector3i(1, -2, 3)); },
       {1, -2, 3, 0}},
      {"ivec4", "uniform ivec4 u;", "vec4(u)", [](GL::Program& p) { return p.setArgument("u", Eigen::Vector4i(1, 2, 3, 4)); },
       {1, 2, 3, 4}},
      {"uvec3", "uniform uvec3 u;", "vec4(u, 0)",
       [](GL::Program& p) { return p.setArgument("u", Eigen::Matrix<unsigned, 3, 1>(7, 8, 9)); }, {7, 8, 9, 0}},
      {"dvec2", "uniform dvec2 u;", "vec4(vec2(u), 0, 0)", [](GL::Program& p) { return p.setArgument("u", Eigen::Vector2d(0.5, 8)); },
       {0.5f, 8, 0, 0}},
      {"dvec3", "uniform dvec3 u;", "vec4(vec3(u), 0)", [](GL::Program& p) { return p.setArgument("u", Eigen::Vector3d(1, 2, 3)); },
       {1, 2, 3, 0}},
      {"dvec4", "uniform dvec4 u;", "vec4(u)", [](GL::Program& p) { return p.setArgument("u", Eigen::Vector4d(4, 3, 2, 1)); },
       {4, 3, 2, 1}},
      {"bvec2", "uniform bvec2 u;", "vec4(u.x ? 1.0 : 0.0, u.y ? 1.0 : 0.0, 0, 0)",
       [](GL::Program& p) { return p.setArgument("u", Eigen::Matrix<bool, 2, 1>(false, true)); }, {0, 1, 0, 0}},
      // Matrices: m[c][r] in GLSL is Eigen's m(r, c).
      {"mat2", "uniform mat2 u;", "vec4(u[0][0], u[0][1], u[1][0], u[1][1])", [m2](GL::Program& p) { return p.setArgument("u", m2); },
       {1, 3, 2, 4}},
      {"mat3", "uniform mat3 u;", "vec4(u[0][1], u[1][0], u[2][1], u[1][2])", [m3](GL::Program& p) { return p.setArgument("u", m3); },
       {4, 2, 6, 8}},
      {"mat4 from doubles", "uniform mat4 u;", "vec4(u[0][1], u[1][0], u[3][2], u[2][3])",
       [m4](GL::Program& p) { return p.setArgument("u", m4); }, {5, 2, 12, 15}},
      {"dmat4", "uniform dmat4 u;", "vec4(u * dvec4(1, 0, 0, 1))", [m4](GL::Program& p) { return p.setArgument("u", m4); },
       {5, 13, 21, 29}},
      {"mat3x4 (3 columns, 4 rows)", "uniform mat3x4 u;", "vec4(u[2][3], u[0][1], 0, 0)",
       [](GL::Program& p) {
         Eigen::Matrix<float, 4, 3> m;
         // Filled row by row, so u[2][3] is m(3, 2) = 12 and u[0][1] is m(1, 0) = 4. GLSL names
         // the columns first, Eigen the rows, hence mat3x4 against a 4 x 3 matrix.
         m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12;
         return p.setArgument("u", m);
       },
       {12, 4, 0, 0}},
      {"float list", "uniform float u[3];", "vec4(u[0], u[1], u[2], 0)",
       [](GL::Program& p) { return p.setArgument("u[]", std::vector<float>{1, 2, 3}); }, {1, 2, 3, 0}},
      {"int list", "uniform int u[2];", "vec4(u[0], u[1], 0, 0)",
       [](GL::Program& p) { return p.setArgument("u", std::vector<int>{-1, 9}); }, {-1, 9, 0, 0}},
      {"vec2 list", "uniform vec2 u[2];", "vec4(u[0], u[1])",
       [](GL::Program& p) { return p.setArgument("u", std::vector<Eigen::Vector2f>{{1, 2}, {3, 4}}); }, {1, 2, 3, 4}},
      {"mat4 list from doubles", "uniform mat4 u[2];", "vec4(u[0][0][0], u[1][3][3], u[1][0][1], 0)",
       [m4](GL::Program& p) { return p.setArgument("u", std::vector<Eigen::Matrix4d>{m4, 2.0 * m4}); }, {1, 32, 10, 0}},
  };
}

TEST_F(ShaderTexts, SetArgumentEveryUniformKindReadBack) {
  for (auto const& uc : uniformCases()) {
    SCOPED_TRACE(uc.name);
    // add() appends to m_names, so the number grows with each case and no two shaders share a
    // name.
    std::string const name = std::string("Test/Uniform_") + std::to_string(m_names.size()) + ".frag";
    add(name, std::string("#version 450 compatibility\n") + uc.declaration +
                  "\nin vec3 tc;\nout vec4 color;\nvoid main() { color = " + uc.expression + "; }\n");
    GL::ImageProgram program(name);
    ASSERT_TRUE(program.hasUniform("u"));
    EXPECT_TRUE(uc.set(program));
    Eigen::Vector4f got = readBack(program)[0];
    // isApprox() is relative, which the value 4e9 needs; the absolute bound also admits a tiny
    // error where the expected numbers are small.
    EXPECT_TRUE(got.isApprox(uc.expected, 1e-6f) || (got - uc.expected).norm() < 1e-6f)
        << "got " << got.transpose() << " expected " << uc.expected.transpose();
  }
}

TEST_F(ShaderTexts, SetArgumentRefusesWrongShapesAndIgnoresUnknownNames) {
  add("Test/Shape.frag", "uniform vec3 u;\nout vec4 c;\nvoid main() { c = vec4(u, 1.0); }\n");
  GL::ImageProgram program("Test/Shape.frag");
  Log::ScopedCapture capture;
  EXPECT_FALSE(program.setArgument("u", Eigen::Vector2f(1, 2)));
  EXPECT_TRUE(capture->contains(Log::Warning, "GL", "uniform \"u\" is 3x1, the value is 2x1"));
  // Emptied so that the next check sees nothing but what the unknown name causes.
  capture->clear();
  // An unknown name returns false without a log entry. GLSL compilers drop uniforms that a shader
  // does not use, so a missing name need not be a mistake.
  EXPECT_FALSE(program.setArgument("notThere", 1.0));
  EXPECT_TRUE(capture->records().empty());
  EXPECT_TRUE(program.setArgument("u", Eigen::RowVector3d(1, 2, 3)));  // row vectors count as vectors
}

TEST_F(ShaderTexts, SamplersGetTheirOwnUnitsAndUnbind) {
  add("Test/TwoSamplers.frag",
      "uniform sampler2D a;\nuniform usampler3D b;\nin vec3 tc;\nout vec4 c;\n"
      "void main() { c = vec4(texture(a, tc.xy).r, float(texture(b, vec3(0.5)).r), 0, 1); }\n");
  GL::Texture a = GL::Texture::create2D(1, 1, GL_FLOAT, 1);
  // The shader reads b through a usampler3D, which needs an integer texture, hence the last
  // argument. The texel then arrives as 4242 and not as 4242 / 65535.
  GL::Texture b = GL::Texture::create3D(1, 1, 1, GL_UNSIGNED_SHORT, 1, true);
  float av = 0.75f;
  std::uint16_t bv = 4242;
  a.upload(&av);
  b.upload(&bv);
  GL::ImageProgram program("Test/TwoSamplers.frag");
  EXPECT_TRUE(program.setArgument("a", a));
  EXPECT_TRUE(program.setArgument("b", b));
  // Two textures of different kinds are bound at once; if they shared a unit, one of the two
  // values read back would be wrong.
  EXPECT_EQ(program.boundTextures().size(), 2u);
  Eigen::Vector4f got = readBack(program)[0];
  EXPECT_FLOAT_EQ(got.x(), 0.75f);
  EXPECT_FLOAT_EQ(got.y(), 4242.f);
  program.unbindImages(true);
  EXPECT_TRUE(program.boundTextures().empty());
}

TEST_F(ShaderTexts, PassRefusesToRenderIntoItsInput) {
  add("Test/Copy.frag", "uniform sampler2D src;\nin vec3 tc;\nout vec4 c;\nvoid main() { c = texture(src, tc.xy); }\n");
  GL::Texture t = GL::Texture::create2D(2, 2, GL_FLOAT, 4);
  GL::ImageProgram program("Test/Copy.frag");
  program.setArgument("src", t);
  Log::ScopedCapture capture;
  // Reading a texture while rendering into it is undefined in OpenGL, so the pass is refused
  // before it draws.
  EXPECT_FALSE(program.compute(t));
  EXPECT_TRUE(capture->contains(Log::Error, "GL", "also an input"));
}

TEST_F(ShaderTexts, ComputeProgramWritesStorageBuffer) {
  add("Test/Fill.comp",
      "#version 450\nlayout(local_size_x = 4) in;\n"
      "layout(std430, binding = 0) buffer Out { float v[]; };\nuniform float k;\n"
      "void main() { v[gl_GlobalInvocationID.x] = k * float(gl_GlobalInvocationID.x); }\n");
  auto program = GL::Program::createCompute("Test/Fill.comp");
  GL::Buffer buffer(8 * sizeof(float));
  // Binding point 0 has to match binding = 0 in the shader's buffer block.
  buffer.bindBase(GL_SHADER_STORAGE_BUFFER, 0);
  program->setArgument("k", 2.0);
  // Two groups of local size 4 make 8 invocations, one for each float in the buffer.
  ASSERT_TRUE(program->dispatch(2));
  // Writes from a shader are not ordered with a later buffer read on their own; without the
  // barrier the download could return old contents.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  std::vector<float> out(8);
  ASSERT_TRUE(buffer.download(out.data(), out.size() * sizeof(float)));
  EXPECT_EQ(out, (std::vector<float>{0, 2, 4, 6, 8, 10, 12, 14}));
  Log::ScopedCapture capture;
  // 32 bytes from offset 4 would end at 36, beyond the buffer's 32.
  EXPECT_FALSE(buffer.upload(out.data(), out.size() * sizeof(float), 4));
  EXPECT_TRUE(capture->contains(Log::Error, "GL", "outside size"));
}

// A program reads the CPU's pairs in client memory through a buffer texture, without an upload, and sees what
// the CPU writes there between its dispatches.
TEST_F(ShaderTexts, ClientMemoryIsReadInPlaceThroughABufferTexture) {
  // Depends on the driver, so the test is skipped rather than failed where the feature is absent.
  if (!GL::ClientMemoryBuffer::supported()) GTEST_SKIP() << "the driver does not read client memory in place";
  add("Test/ReadPairs.comp",
      "#version 450\nlayout(local_size_x = 4) in;\n"
      "layout(rg32f) readonly uniform imageBuffer pairs;\n"
      "layout(std430, binding = 0) buffer Out { float v[]; };\n"
      "void main() { vec2 p = imageLoad(pairs, int(gl_GlobalInvocationID.x) * 1000).xy; "
      "v[gl_GlobalInvocationID.x] = p.x - p.y; }\n");
  int const texels = 8000;
  // Two floats per texel, 64000 bytes in all. The shader reads every 1000th texel, up to 7000, so
  // the reads are spread over the memory.
  GL::ClientMemoryBuffer memory(std::size_t(texels) * 2 * sizeof(float));
  ASSERT_TRUE(memory.valid());
  GL::Texture pairs = GL::Texture::overBuffer(memory.id(), GL_RG32F, texels);
  ASSERT_TRUE(pairs.valid());
  EXPECT_EQ(pairs.target(), GL::TextureTarget::TextureBuffer);
  auto* data = static_cast<float*>(memory.data());
  // Zero pages until written.
  EXPECT_TRUE(std::all_of(data, data + 2 * texels, [](float v) { return v == 0.0f; }));
  auto program = GL::Program::createCompute("Test/ReadPairs.comp");
  GL::Buffer out(8 * sizeof(float));
  out.bindBase(GL_SHADER_STORAGE_BUFFER, 0);
  // The second round writes other numbers into the same memory, so a copy taken during the first
  // would give the wrong result.
  for (float scale : {1.0f, -3.0f}) {
    // Waits for the reads fenced in the round before, since writing earlier could change data the
    // GPU is still reading.
    EXPECT_TRUE(memory.waitForReads());
    for (int i = 0; i < 8; ++i) {
      // Texel 1000 i starts at float 2000 i, with the two halves of the pair next to each other.
      data[2 * 1000 * i] = scale * float(i * i);
      data[2 * 1000 * i + 1] = scale;
    }
    ASSERT_TRUE(program->setImageArgument("pairs", pairs, GL_READ_ONLY));
    ASSERT_TRUE(program->dispatch(2));
    // Has to follow the dispatch, so that the fence covers its reads for the wait in the next
    // round.
    memory.fenceReads();
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::vector<float> got(8);
    ASSERT_TRUE(out.download(got.data(), got.size() * sizeof(float)));
    // The shader subtracts the second half from the first: scale * i * i - scale. For i = 3 and
    // scale -3 this is -24.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], scale * float(i * i - 1)) << "texel " << i * 1000;
  }
  program->unbindImages(true);
  Log::ScopedCapture capture;
  // One texel more than the driver allows in a buffer texture yields an invalid texture and a log
  // entry.
  EXPECT_FALSE(GL::Texture::overBuffer(memory.id(), GL_RG32F, GL::getInt(GL_MAX_TEXTURE_BUFFER_SIZE) + 1).valid());
  EXPECT_TRUE(capture->contains(Log::Error, "GL", "buffer texture"));
}

}  // namespace
}  // namespace Tessarin
