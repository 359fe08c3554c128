#pragma once
// An image expression inside the projector's programs, under the include name "exprIn" or "exprOut": the
// image-level tree of one image, its leaves' uniforms and the function
//   vec4 <name>_value(vec3 imgmathCoord, vec4 varval)
// giving its value at a normalised texture coordinate of that image's grid (varval: the value a Variable
// stands for, the pass's own result in an output expression). The forward projection samples "exprIn" along
// its rays where it would sample the stored volume; the backprojection draws it into the frame stack it would
// have copied the frames to ("TessarinCT/projector/GlCBCTProjectorExpression.frag"); "exprOut" takes the result a pass
// computes for a pixel or voxel and gives what is written there. No copy of the images is made.
// Tests: tests/reconstruction/GlCBCTProjectorTest.cpp (ExpressionSlots).
#include "GL/AbstractInclude.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Tessarin {
class SharedImage;
namespace GL {
class Program;
class ProgramCache;
class Texture;
namespace ImageMathGl {
class LeafBindingScope;
}
}  // namespace GL
namespace ImageMath {
class ExprBase;
class GlExpr;
}  // namespace ImageMath
}  // namespace Tessarin

namespace Tessarin::CT {

class GlProjectorExpression {
public:
  /// `expr`: the set-level expression (borrowed); `name`: "exprIn" or "exprOut".
  GlProjectorExpression(ImageMath::ExprBase const& expr, std::string name);
  ~GlProjectorExpression();

  /// Whether the programs can evaluate the expression: every node has a GPU form and the value one channel.
  static bool runsInPrograms(ImageMath::ExprBase const& expr);
  /// Whether the image-level tree of image i only reads `image` as stored (a plain leaf, not raw, no block):
  /// then the programs sample the image itself.
  static bool isPlainLeafOver(ImageMath::ExprBase const& expr, int i, SharedImage const* image);

  /// The include for image i of the expression on a grid of `size` voxels; replaces the previous one.
  GL::AbstractInclude const* include(int i, Eigen::Vector3i const& size);
  /// Uploads the current include's leaves and grid size to the enabled program. The leaves' samplers live
  /// until the next bind or release; throws GL::Error when a leaf cannot be bound.
  void bind(GL::Program& program);
  /// Ends the bindings of the last bind (after the draws that use them).
  void release();

  /// Draws image i of the expression into layer `layer` of `stack` (a float array texture of the image's
  /// width and height), through a program of `cache` (made on first use). Throws GL::Error on failure.
  void drawInto(int i, GL::Texture const& stack, int layer, std::unique_ptr<GL::ProgramCache>& cache);

private:
  ImageMath::ExprBase const& m_expr;
  std::string m_name;
  Eigen::Vector3i m_size = Eigen::Vector3i::Zero();
  std::unique_ptr<ImageMath::ExprBase> m_image;
  std::unique_ptr<ImageMath::GlExpr> m_gl;
  std::unique_ptr<GL::TextInclude> m_include;
  std::unique_ptr<GL::ImageMathGl::LeafBindingScope> m_scope;
};

}  // namespace Tessarin::CT
