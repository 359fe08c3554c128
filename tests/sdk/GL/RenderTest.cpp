/*
 * Draws small patterns with image programs and framebuffers, downloads the textures and compares
 * the texels with values worked out by hand. Shader text comes from ShaderSources::setText or from
 * a registered repository, and a program looks it up by name when it is constructed, so the text
 * must be in place first. The tests of bindings and state close an inner block to run a guard's
 * destructor, then query GL. The ViewState test is plain matrix arithmetic and needs no GL
 * fixture.
 */
#include "Core/ByteBuffer.h"
#include "Core/Log.h"
#include "Core/Resource.h"
#include "GL/Framebuffer.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"
#include "GL/StateGuard.h"
#include "GL/Texture.h"
#include "GL/ViewState.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <map>
#include <vector>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

constexpr char kSliceFrag[] =
    "uniform int _slice;\nuniform float value;\nin vec3 tc;\nout vec4 c;\n"
    "void main() { c = vec4(value + float(_slice), tc.z, tc.x, 1.0); }\n";

class RenderTest : public GlTest {
protected:
  void SetUp() override {
    GlTest::SetUp();
    GL::ShaderSources::setText("Test/Slice.frag", kSliceFrag);
  }
  void TearDown() override { GL::ShaderSources::removeText("Test/Slice.frag"); }
};

TEST_F(RenderTest, RendersIntoOneSliceOfAVolume) {
  int const w = 3, h = 2, d = 4;
  GL::Texture volume = GL::Texture::create3D(w, h, d, GL_FLOAT, 4);
  // The check that slices 0, 1 and 3 stay zero relies on this clear.
  volume.clear();
  GL::ImageProgram program("Test/Slice.frag");
  program.setArgument("value", 10.0f);
  // A box whose z range holds only slice 2.
  Eigen::AlignedBox3d box(Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(w, h, 2));
  ASSERT_TRUE(program.compute(volume, box));
  program.disable();
  std::vector<Eigen::Vector4f> texels(static_cast<std::size_t>(w) * h * d);
  ASSERT_TRUE(volume.download(texels.data()));
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // x runs fastest, then y, then z: texel (1, 1, 2) sits at (2 * 2 + 1) * 3 + 1 = 16.
        Eigen::Vector4f const& t = texels[(static_cast<std::size_t>(z) * h + y) * w + x];
        if (z == 2) {
          // 10 from value plus 2 from _slice. The next channel holds tc.z = 2.5 / 4 = 0.625.
          EXPECT_FLOAT_EQ(t.x(), 12.f);
          EXPECT_FLOAT_EQ(t.y(), (2 + 0.5f) / d);          // slice centre
          EXPECT_FLOAT_EQ(t.z(), (x + 0.5f) / w);          // texel centre
        } else {
          EXPECT_EQ(t, Eigen::Vector4f::Zero()) << "slice " << z << " was written";
        }
      }
}

TEST_F(RenderTest, FramebufferAttachesSlicesAndChecksCompleteness) {
  GL::Texture volume = GL::Texture::create3D(4, 4, 3, GL_UNSIGNED_BYTE, 1);
  GL::Framebuffer fb;
  Log::ScopedCapture capture;
  // Depth 3 has layers 0 to 2, so 3 is the first index to be refused. The refusal must also leave
  // nothing attached, or the status below would differ.
  EXPECT_FALSE(fb.attach(volume, 3));
  EXPECT_TRUE(capture->contains(Log::Error, "GL", "layer 3 outside texture depth 3"));
  std::string status;
  EXPECT_FALSE(fb.isComplete(&status));  // nothing attached
  EXPECT_EQ(status, "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT");
  ASSERT_TRUE(fb.attach(volume, 1));
  EXPECT_TRUE(fb.isComplete(&status)) << status;
  EXPECT_EQ(fb.width(), 4);
  {
    auto guard = fb.guardedBind();
    fb.setViewport();
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  EXPECT_EQ(GL::getInt(GL_DRAW_FRAMEBUFFER_BINDING), 0);
  // The fill of 7 is neither expected value, so bytes that a download skipped would show. A slice
  // has 16 bytes, so i / 16 == 1 picks bytes 16 to 31, where the clear to 1.0 is stored as 255.
  std::vector<std::uint8_t> v(48, 7);
  ASSERT_TRUE(volume.download(v.data()));
  for (int i = 0; i < 48; ++i) EXPECT_EQ(v[i], (i / 16 == 1) ? 255 : 0) << i;
}

TEST_F(RenderTest, IntegerTargetsAndTexelCoordinates) {
  GL::ShaderSources::setText("Test/IntOut.frag",
                             "in vec3 tc;\nout uvec4 c;\nvoid main() { c = uvec4(uint(tc.x) + 100u * uint(tc.y)); }\n");
  GL::Texture target = GL::Texture::create2D(3, 2, GL_UNSIGNED_INT, 1, true);
  // With Texels, tc counts texels instead of running from 0 to 1, and uint() drops any fraction:
  // column 2 of row 1 gives 2 + 100 * 1 = 102.
  GL::ImageProgram program("Test/IntOut.frag", {}, false, GL::ImageProgram::Texels);
  ASSERT_TRUE(program.compute(target));
  program.disable();
  std::vector<std::uint32_t> v(6);
  ASSERT_TRUE(target.download(v.data()));
  EXPECT_EQ(v, (std::vector<std::uint32_t>{0, 1, 2, 100, 101, 102}));
  GL::ShaderSources::removeText("Test/IntOut.frag");
}

TEST_F(RenderTest, StateGuardRestoresWhatItSaved) {
  glViewport(1, 2, 30, 40);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE);
  // Declared outside the block so that it is still alive at the binding check. GL itself resets
  // the binding to 0 when a bound framebuffer is deleted, which would hide a guard that restored
  // nothing.
  GL::Framebuffer fb;
  {
    GL::StateGuard guard(GL::StateGuard::Viewport | GL::StateGuard::Capabilities | GL::StateGuard::Framebuffer);
    glViewport(0, 0, 5, 5);
    glDisable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    fb.bind();
  }
  GLint vp[4];
  glGetIntegerv(GL_VIEWPORT, vp);
  EXPECT_EQ(vp[0], 1);
  EXPECT_EQ(vp[3], 40);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  // No flag above names the blend function, yet it has to come back too.
  EXPECT_EQ(GL::getInt(GL_BLEND_SRC_RGB), GL_ONE);
  EXPECT_EQ(GL::getInt(GL_DRAW_FRAMEBUFFER_BINDING), 0);
  {
    // Flags 8 alone leave the viewport to the pass.
    GL::StateGuard guard(8);
    glViewport(0, 0, 5, 5);
    glDisable(GL_BLEND);
  }
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_EQ(GL::Viewport::retrieve(), (GL::Viewport{0, 0, 5, 5}));
  glDisable(GL_BLEND);
}

TEST(ViewState, ProjectAndUnprojectAreInverse) {
  // Symmetric perspective frustum with half extents r and t on the near plane. Eye z = -1 maps to
  // depth -1 and eye z = -100 to +1.
  Eigen::Matrix4d projection = Eigen::Matrix4d::Zero();
  double const n = 1, f = 100, r = 0.5, t = 0.4;
  projection(0, 0) = n / r;
  projection(1, 1) = n / t;
  projection(2, 2) = -(f + n) / (f - n);
  projection(2, 3) = -2 * f * n / (f - n);
  projection(3, 2) = -1;
  Eigen::Affine3d mv = Eigen::Translation3d(0.1, -0.2, -10) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY());
  GL::ViewState view(projection, mv.matrix(), {0, 0, 640, 480});
  Eigen::Vector3d const world(0.3, 0.2, 1.0);
  Eigen::Vector3d window = view.project(world);
  // The point lies about 9.1 units in front of the eye, between near 1 and far 100, so its window
  // depth falls strictly inside 0 to 1.
  EXPECT_GT(window.z(), 0.0);
  EXPECT_LT(window.z(), 1.0);
  EXPECT_TRUE(view.unproject(window).isApprox(world, 1e-9));
  // The view axis hits the viewport centre.
  Eigen::Vector3d centre = view.project(mv.inverse() * Eigen::Vector3d(0, 0, -5));
  // mv.inverse() cancels the model-view, leaving the eye point (0, 0, -5). Its normalised x and y
  // are 0, which map to 640 / 2 and 480 / 2.
  EXPECT_NEAR(centre.x(), 320, 1e-9);
  EXPECT_NEAR(centre.y(), 240, 1e-9);
}

// A registry repository standing in for a plug-in's shader repository.
class TextRepository : public Resource::Repository {
public:
  explicit TextRepository(std::map<std::string, std::string> entries) : m_entries(std::move(entries)) {}
  std::string name() const override { return "TestShaders"; }
  bool contains(std::string_view const& n) const override { return m_entries.count(std::string(n)) != 0; }
  // Returns a fresh copy of the text, or nullopt for an unknown name. Names are relative to the
  // repository: the "TestShaders/" prefix that callers use is not part of the keys.
  std::optional<ByteBuffer> query(std::string_view const& n) const override {
    auto it = m_entries.find(std::string(n));
    if (it == m_entries.end()) return std::nullopt;
    ByteBuffer b(it->second.size());
    std::copy(it->second.begin(), it->second.end(), b.data());
    return b;
  }
  std::vector<std::string> entryNames() const override {
    std::vector<std::string> out;
    for (auto const& [k, v] : m_entries) out.push_back(k);
    return out;
  }

private:
  std::map<std::string, std::string> m_entries;
};

TEST_F(GlTest, ProgramSourcesAndIncludesComeFromTheRegistry) {
  auto repo = std::make_unique<TextRepository>(std::map<std::string, std::string>{
      {"Legacy/Main.frag", "#include \"Helpers.glsl\"\nin vec3 tc;\nout vec4 c;\nvoid main() { c = vec4(helper()); }\n"},
      {"Legacy/Helpers.glsl", "float helper() { return 0.125; }\n"},
  });
  // The registry gets a plain pointer and the test keeps ownership, so destroying repo later is
  // what ends the registration.
  Resource::addRepository(repo.get());
  {
    GL::ImageProgram program("TestShaders/Legacy/Main.frag");
    GL::Texture target = GL::Texture::create2D(1, 1, GL_FLOAT, 1);
    ASSERT_TRUE(program.compute(target));
    program.disable();
    float v = 0;
    target.download(&v);
    EXPECT_FLOAT_EQ(v, 0.125f);
  }
  repo.reset();  // leaves the registry
  Log::ScopedCapture capture;
  // The same name worked a moment ago. The throw shows that a new program looks its source up
  // again instead of reusing text from the departed repository.
  EXPECT_THROW(GL::ImageProgram("TestShaders/Legacy/Main.frag"), GL::Error);
  EXPECT_TRUE(capture->contains(Log::Error, "GL", "cannot resolve shader source \"TestShaders/Legacy/Main.frag\""));
}

}  // namespace
}  // namespace Tessarin
