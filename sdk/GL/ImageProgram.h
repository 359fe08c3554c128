#pragma once
// A fragment program drawn over every texel of a target texture: a render-to-texture pass.
//
// The vertex stage (by default the built-in "GL/ImageProgram.vert") hands the fragment stage
// `in vec3 tc`: the texel centre of the fragment in the target, in [0,1] (texture-coordinate
// mode 0) or in texels (mode 1); tc.z is the centre of the slice being drawn (0.5 for 2-D). The
// uniform `int _slice` holds the slice index when declared. compute() draws one slice after the
// other for 3-D and array targets. A target that is also bound as an input of the program is
// refused: a pass never samples the texture it renders into.
#include "GL/Framebuffer.h"
#include "GL/Program.h"

#include <Eigen/Geometry>

#include <memory>

namespace Tessarin::GL {

class Texture;

class ImageProgram : public Program {
public:
  enum TexCoordMode : int { Normalized = 0, Texels = 1 };

  /// From a fragment source name. `keepBlending` false switches blending off during compute().
  /// Throws GL::Error when the program does not build (unless compilation is Deferred).
  explicit ImageProgram(std::string const& fragmentName, std::string const& defines = {}, bool keepBlending = false,
                        int texCoordMode = Normalized, int compilation = Validated);
  /// From a vertex and a fragment source name (e.g. "FixedFunctionPipeline.vert" + a fragment).
  ImageProgram(std::string const& vertexName, std::string const& fragmentName, std::string const& defines,
               int compilation = Validated);
  ~ImageProgram() override;

  /// Defines for dimension-generic sampling code: GENERIC_SAMPLER (sampler2D/sampler3D),
  /// GENERIC_TC(tc) (tc.xy or tc.xyz), and SAMPLER_3D for 3-D images.
  static std::string genericSamplerDefine(bool is3D);

  std::unique_ptr<Program> createVariant(std::vector<AbstractInclude const*> const& includes,
                                         std::string const& extraDefines) const override;

  /// Draws into this framebuffer instead of an own one (not owned; null reverts to the own one).
  void attach(Framebuffer* framebuffer) { m_external = framebuffer; }
  Framebuffer* attachedFramebuffer() const { return m_external; }

  /// Renders the program into the target. An empty box is the whole texture; otherwise the slices
  /// from floor(min z) to floor(max z), both included, clamped to the texture, and the texels
  /// inside the box's x/y range. The program is enabled (left enabled). False with a log line
  /// when the target is invalid, bound as an input, or cannot be rendered to.
  bool compute(Texture& target, Eigen::AlignedBox3d const& box = Eigen::AlignedBox3d());

private:
  bool m_keepBlending = false;
  int m_texCoordMode = Normalized;
  Framebuffer* m_external = nullptr;
  std::unique_ptr<Framebuffer> m_own;
};

}  // namespace Tessarin::GL
