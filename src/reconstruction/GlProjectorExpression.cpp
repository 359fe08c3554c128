/*
 * Turns one image of an expression into shader text and feeds that text its images and grid size.
 * include() builds the tree and the code, the caller compiles a program with it and enables it,
 * bind() uploads the arguments, and release() ends the bindings after the draw. drawInto() runs
 * this whole sequence for one layer of a stack.
 */
#include "reconstruction/GlProjectorExpression.h"

#include "GL/Framebuffer.h"
#include "GL/FullscreenSquare.h"
#include "GL/GL.h"
#include "GL/ImageMathGl.h"
#include "GL/ImageProgram.h"
#include "GL/ProgramCache.h"
#include "GL/Texture.h"
#include "Lib/ImageMath/ExprBase.h"
#include "Lib/ImageMath/GlExpr.h"

namespace Tessarin::CT {

namespace {

// Follows pass-through nodes down to the first node that does something. One without exactly one
// child gives null, which isPlainLeafOver() takes as "not a plain leaf".
ImageMath::internal::GlExprInterface const* skipPassThrough(ImageMath::internal::GlExprInterface const* n) {
  while (n && n->isPassThrough()) {
    auto children = n->children();
    n = children.size() == 1 ? children[0] : nullptr;
  }
  return n;
}

}  // namespace

GlProjectorExpression::GlProjectorExpression(ImageMath::ExprBase const& expr, std::string name)
    : m_expr(expr), m_name(std::move(name)) {}

GlProjectorExpression::~GlProjectorExpression() = default;

bool GlProjectorExpression::runsInPrograms(ImageMath::ExprBase const& expr) {
  ImageMath::internal::GlExprInterface const* g = expr.glExprInterface();
  ImageMath::ExprInterface const* e = g ? g->exprInterface() : nullptr;
  return e && e->deviceStrategy() != ImageMath::CpuOnly && e->imgDesc().channels() == 1;
}

bool GlProjectorExpression::isPlainLeafOver(ImageMath::ExprBase const& expr, int i, SharedImage const* image) {
  // `tree` owns the nodes that n points into, so it has to stay alive until the tests below are
  // done. The image is compared by address, not by content.
  auto const tree = expr.convertToSharedImgExpr(static_cast<unsigned long>(i));
  auto const* n = skipPassThrough(tree ? tree->glExprInterface() : nullptr);
  return n && n->imageSource() == image && !n->isRawLeaf() && !n->isBlockLeaf() && n->children().empty();
}

GL::AbstractInclude const* GlProjectorExpression::include(int i, Eigen::Vector3i const& size) {
  // The old bindings end before the expression they belong to is destroyed. The include returned
  // earlier becomes invalid here as well.
  release();
  m_include.reset();
  m_gl.reset();
  m_image = m_expr.convertToSharedImgExpr(static_cast<unsigned long>(i));
  if (!m_image || !m_image->glExprInterface()) throw GL::Error("The " + m_name + " expression has no GPU form");
  // The GL form is built on the nodes of m_image, which is therefore kept as a member beside it.
  m_gl = std::make_unique<ImageMath::GlExpr>(*m_image->glExprInterface(), m_name);
  m_size = size;
  std::string const n = m_name;
  // Names start with m_name, so an input and an output expression can sit in one program. On a
  // grid 4 wide, coordinate 0.625 gives 2.5 and so position 2.
  std::string code = "uniform ivec3 " + n + "_size;\n" + m_gl->uniforms() + "vec4 " + n +
                     "_value(vec3 imgmathCoord, vec4 varval) {\n"
                     "  ivec3 imgmathPos = ivec3(floor(imgmathCoord * vec3(" + n + "_size)));\n" +
                     m_gl->variables() + "  return " + m_gl->expressionVec4() + ";\n}\n";
  m_include = std::make_unique<GL::TextInclude>(n, std::move(code));
  return m_include.get();
}

void GlProjectorExpression::bind(GL::Program& program) {
  if (!m_gl) throw GL::Error("The " + m_name + " expression is bound before its include is made");
  // Reset on its own line: a plain assignment would create the new scope while the old one still
  // existed.
  m_scope.reset();
  m_scope = std::make_unique<GL::ImageMathGl::LeafBindingScope>();
  m_gl->setIncludeArguments(program, m_name);
  program.setArgument(m_name + "_size", m_size);
  // Asked only after the leaves are set, as failures are collected in the scope during that step.
  if (m_scope->failed()) throw GL::Error("An image of the " + m_name + " expression cannot be read on the GPU");
}

void GlProjectorExpression::release() { m_scope.reset(); }

void GlProjectorExpression::drawInto(int i, GL::Texture const& stack, int layer,
                                     std::unique_ptr<GL::ProgramCache>& cache) {
  if (!cache)
    cache = std::make_unique<GL::ProgramCache>(
        std::make_unique<GL::ImageProgram>("TessarinCT/projector/GlCBCTProjectorExpression.frag", "", false, 0, 0), 10);
  // The grid has the stack's width and height and one slice, since a single layer is drawn.
  GL::AbstractInclude const* inc = include(i, Eigen::Vector3i(stack.width(), stack.height(), 1));
  auto* program = dynamic_cast<GL::ImageProgram*>(cache->getProgram({inc}, ""));
  if (!program || !program->enable()) throw GL::Error("The projector's expression program cannot be used");
  GL::Framebuffer fb;
  fb.attach(stack, layer);
  fb.bind();
  if (!fb.isComplete()) throw GL::Error("The input expression cannot be drawn into the frame stack");
  // Blending or a scissor box left on by earlier drawing would alter the stored values or leave
  // texels unwritten.
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, stack.width(), stack.height());
  bind(*program);
  GL::FullscreenSquare::get()->drawFilled();
  program->unbindImages(true);
  program->disable();
  // The samplers are needed until the draw has been issued, so the release follows it.
  release();
  fb.detachAll();
  GL::Framebuffer::unbind();
}

}  // namespace Tessarin::CT
