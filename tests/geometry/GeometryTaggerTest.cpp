/*
 * Checks the GLSL text that cone-beam geometry leaves contribute to a shader, and which leaf
 * uploads the uniforms. Leaves are tagged first, which names them and registers their uniforms and
 * variables; the declarations are collected afterwards. Leaves over the same cone-beam set end up
 * with one tagger, so its declarations appear once and a single owner uploads. The text is
 * compared literally and, in the last test, compiled by the GL driver.
 */
#include <gtest/gtest.h>

#include "Core/Log.h"
#include "GL/GL.h"
#include "GL/Program.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryTagger.h"
#include "support/GlContext.h"

using namespace Tessarin;
using namespace Tessarin::CT;
using ImageMath::internal::CounterMap;
using ImageMath::internal::TagMap;

namespace {

/// A geometry leaf that needs the per-frame source projection and one derived value.
class TestLeaf : public ProjectiveGeometryImageMathLeaf {
public:
  using ProjectiveGeometryImageMathLeaf::ProjectiveGeometryImageMathLeaf;
  // Call this after tagging, which settles the tagger name. The result has no prefix because the
  // derived value is declared without one, as in ConeBeamGeometry0Scale.
  std::string evalString(bool) const override { return taggerName() + "Scale"; }
  void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const override {
    // The base call comes first, because the registrations below go to the tagger this leaf holds
    // afterwards.
    ProjectiveGeometryImageMathLeaf::tagAndAssignNames(tags, counters, prefix);
    // The setter captures this leaf, so the list that grows shows whose registration was in force.
    tagger()->addUniform("DetSrcProj[]", "vec2", [this](GL::Program&, SharedImageSet const&, std::string const& name,
                                                         std::vector<int> const&) { uploads.push_back(name); });
    tagger()->addUniform("Sdd", "float", [this](GL::Program&, SharedImageSet const&, std::string const& name,
                                                std::vector<int> const&) { uploads.push_back(name); });
    // The uniform is read with the prefix, while the declared variable goes without it.
    tagger()->addVariable("Scale", "float", [](std::string const& t, std::string const& prefix, std::vector<int> const&) {
      return prefix + t + "Sdd * 0.5";
    });
  }
  std::vector<ImageMath::internal::GlExprInterface*> children() override { return {}; }
  std::vector<ImageMath::internal::GlExprInterface const*> children() const override { return {}; }
  // Mutable because the setters are created in a const method and append through a const this.
  mutable std::vector<std::string> uploads;
};

struct Pass {
  std::string uniforms, variables;
};

// All leaves are tagged before the first declaration is collected. Both lists append to their
// strings, so one Pass holds the text of all leaves in order.
Pass generate(std::vector<TestLeaf const*> const& leaves, std::vector<int> const& indices, std::string const& prefix) {
  TagMap tags;
  CounterMap counters;
  for (auto const* l : leaves)
    l->tagAndAssignNames(tags, counters, prefix);
  Pass p;
  for (auto const* l : leaves) {
    l->getUniformDefinitionList(p.uniforms, indices, prefix);
    l->getVariableDefinitionList(p.variables, indices, prefix);
  }
  return p;
}

}  // namespace

TEST(GeometryTagger, DeclarationsInNameOrder) {
  GeometryTagger const t(nullptr, 0);
  std::string out;
  t.getUniformDefinitionList(out, {0, 1, 2}, "P");
  EXPECT_EQ(out, "");
  // Names sort by character code, so capitals precede the lower-case a]. Only a trailing [] turns
  // into an array size, here 3 for three indices; a lone ] stays as written.
  t.addUniform("Zeta", "float", nullptr);
  t.addUniform("DetSrcProj[]", "vec2", nullptr);
  t.addUniform("a]", "int", nullptr);
  t.getUniformDefinitionList(out, {0, 1, 2}, "P");
  EXPECT_EQ(out,
            "uniform vec2 PConeBeamGeometry0DetSrcProj[3];\n"
            "uniform float PConeBeamGeometry0Zeta;\n"
            "uniform int PConeBeamGeometry0a];\n");
}

TEST(GeometryTagger, LeavesOfOneSetShareOneTagger) {
  auto setA = CT::Utils::makeConeBeamData();
  auto setB = CT::Utils::makeConeBeamData();
  TestLeaf a1(*setA), a2(*setA), b(*setB);
  Pass const p = generate({&a1, &a2, &b}, {0, 1, 2, 3}, "P");
  EXPECT_EQ(a1.taggerName(), "ConeBeamGeometry0");
  EXPECT_EQ(a2.taggerName(), "ConeBeamGeometry0");
  EXPECT_EQ(a1.tagger(), a2.tagger());
  EXPECT_EQ(b.taggerName(), "ConeBeamGeometry1");
  EXPECT_EQ(p.uniforms,
            "uniform vec2 PConeBeamGeometry0DetSrcProj[4];\nuniform float PConeBeamGeometry0Sdd;\n"
            "uniform vec2 PConeBeamGeometry1DetSrcProj[4];\nuniform float PConeBeamGeometry1Sdd;\n");
  EXPECT_EQ(p.variables,
            "float ConeBeamGeometry0Scale = PConeBeamGeometry0Sdd * 0.5;\n"
            "float ConeBeamGeometry1Scale = PConeBeamGeometry1Sdd * 0.5;\n");
  // Only the owner uploads, under the registered (array) name.
  GL::Program program;  // an empty program: the test setters only record the names
  EXPECT_TRUE(a1.setArguments(program, {0, 1, 2, 3}, "P"));
  EXPECT_FALSE(a2.setArguments(program, {0, 1, 2, 3}, "P"));
  // The last registration of a name holds (here a2's setters); each uniform is uploaded once.
  std::vector<std::string> all = a1.uploads;
  // Joining both lists counts the uploads over the two leaves together, whichever one's setters
  // ran.
  all.insert(all.end(), a2.uploads.begin(), a2.uploads.end());
  EXPECT_EQ(all, (std::vector<std::string>{"PConeBeamGeometry0DetSrcProj[]", "PConeBeamGeometry0Sdd"}));
}

TEST(GeometryTagger, SetsWithoutMetadataDoNotShare) {
  SharedImageSet plain1, plain2;
  TestLeaf a(plain1), b(plain2);
  Log::ScopedCapture capture;
  generate({&a, &b}, {0}, "");
  EXPECT_NE(a.tagger(), b.tagger());
}

class GeometryTaggerGl : public Tessarin::Test::GlTest {};

TEST_F(GeometryTaggerGl, DeclarationsCompile) {
  auto set = CT::Utils::makeConeBeamData();
  auto other = CT::Utils::makeConeBeamData();
  TestLeaf a(*set), b(*set), c(*other);
  Pass const p = generate({&a, &b, &c}, {0, 1, 2}, "p_");
  // The version directive has to open the source. Leaf b shares the tagger of a, so a repeated
  // declaration would fail to compile, and index 2 is the last element of the three-element array.
  std::string const source = "#version 450\n" + p.uniforms + "out vec4 color;\nvoid main() {\n" + p.variables +
                             "  color = vec4(" + a.evalString(false) + " + " + c.evalString(false) +
                             " + p_ConeBeamGeometry0DetSrcProj[2].x, 0.0, 0.0, 1.0);\n}\n";
  GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  char const* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // The buffer caps the log at 1024 bytes including the terminator, and it is filled before the
  // shader is deleted.
  std::string log(1024, '\0');
  glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
  glDeleteShader(shader);
  EXPECT_TRUE(ok) << log << "\n" << source;
}
