/*
 * Draws a triangle mesh into the texture of each usable frame, where a fragment shader writes
 * signed distances from the source and additive blending sums them. Vertex buffer, program and
 * blend state are set up once; the loop changes just the attachment, the viewport and two
 * uniforms. Both uniforms derive from GeometryUtils::matrixGlToImageTopLeft, so projection and
 * source position agree.
 */
#include "geometry/MeshProjection.h"

#include <Eigen/LU>

#include <vector>

#include "Core/Log.h"
#include "GL/Framebuffer.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/Program.h"
#include "GL/StateGuard.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/GeometryUtils.h"

namespace Tessarin::CT::Utils {

namespace {

// Positions reach the fragment stage untransformed, so mesh vertices must be in the world space
// that the frame matrices start from.
constexpr char kVertex[] = R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
uniform mat4 worldToNdc;
out vec3 worldPosition;
flat out vec3 faceNormal;
void main() {
  worldPosition = position;
  faceNormal = normal;
  gl_Position = worldToNdc * vec4(position, 1.0);
}
)";

// A ray entering at 900 mm and leaving at 950 mm adds -900 and +950, which leaves 50. The normal
// decides just the sign, so its length does not matter.
constexpr char kFragment[] = R"(#version 450
in vec3 worldPosition;
flat in vec3 faceNormal;
uniform vec3 source;
out vec4 pathLength;
void main() {
  vec3 ray = worldPosition - source;
  float d = length(ray);
  pathLength = vec4(dot(faceNormal, ray) > 0.0 ? d : -d, 0.0, 0.0, 0.0);
}
)";

}  // namespace

bool meshForwardProjection(SharedImageSet& set, Mesh const& mesh) {
  if (!ConeBeamMetadata::get(static_cast<SharedImageSet const&>(set))) {
    Log::error("CT.Utils", "Mesh projection needs a cone-beam set");
    return false;
  }
  if (mesh.numFaces() == 0 || set.size() == 0)
    return false;

  // One vertex per face corner, so that each carries its face's normal.
  std::vector<float> vertexData;
  // Three corners of six floats each, position then normal, make 18 per face.
  vertexData.reserve(static_cast<size_t>(mesh.numFaces()) * 18);
  for (int f = 0; f < mesh.numFaces(); ++f) {
    Eigen::Vector3d const n = mesh.faceNormal(f);
    for (int k = 0; k < 3; ++k) {
      Eigen::Vector3d const& v = mesh.vertices()[static_cast<size_t>(mesh.faces()[static_cast<size_t>(f)][k])];
      for (int i = 0; i < 3; ++i)
        vertexData.push_back(static_cast<float>(v[i]));
      for (int i = 0; i < 3; ++i)
        vertexData.push_back(static_cast<float>(n[i]));
    }
  }

  // Building before any GL state is touched lets a failure return without cleanup.
  GL::Program program({{GL::ShaderStage::Vertex, "meshPathLength.vs", kVertex},
                       {GL::ShaderStage::Fragment, "meshPathLength.fs", kFragment}});
  if (!program.build()) {
    Log::error("CT.Utils", "Mesh projection: the path-length program does not build");
    return false;
  }

  GL::StateGuard guard(GL::StateGuard::All);
  // Depth clamping is remembered separately and switched off again by hand at the end.
  GLboolean const depthClamp = glIsEnabled(GL_DEPTH_CLAMP);
  GLuint vao = 0, vbo = 0;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexData.size() * sizeof(float)), vertexData.data(),
               GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  // Locations 0 and 1 match the vertex shader; the stride is 24 bytes and the normal starts at
  // byte 12.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 6 * sizeof(float), nullptr);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 6 * sizeof(float), reinterpret_cast<void const*>(3 * sizeof(float)));

  // Front and back surfaces must both contribute, so neither depth testing nor culling may discard
  // fragments.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glEnable(GL_DEPTH_CLAMP);  // fragments near the source or behind the detector still count
  // The sum starts from what the texture already holds, so a second call adds the lengths again.
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_ONE, GL_ONE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  program.enable();

  GL::Framebuffer fbo;
  bool drawn = false;
  for (int frame = 0; frame < set.size(); ++frame) {
    SharedImage* image = set.get(frame);
    if (!image)
      continue;
    ImageDescriptor const& desc = image->descriptor();
    if (desc.pixelType() != PixelType::Float || desc.channels() != 1 || desc.slices() != 1) {
      Log::error("CT.Utils", "Mesh projection: frame {} is not a single-channel float image; skipped", frame);
      continue;
    }
    GlImage* gl = image->gl();
    // The order matters: attaching needs a valid texture, and completeness can be judged after
    // attaching.
    if (!gl || !gl->valid() || !fbo.attach(gl->texture()) || !fbo.isComplete()) {
      Log::error("CT.Utils", "Mesh projection: frame {} cannot be rendered into; skipped", frame);
      continue;
    }
    fbo.bind();
    fbo.setDrawBuffers();
    glViewport(0, 0, desc.width(), desc.height());
    // Texture row 0 is the image's top row, which is normalised y = -1 of the top-left matrix.
    Eigen::Matrix4d const P = GeometryUtils::matrixGlToImageTopLeft(set, frame);
    // The source is the point where clip x, y and w vanish, so the inverse maps (0, 0, 1, 0) back
    // to it up to scale; dividing by w removes the scale.
    Eigen::Vector4d const s = P.inverse() * Eigen::Vector4d(0, 0, 1, 0);
    program.setArgument("worldToNdc", Eigen::Matrix4f(P.cast<float>()));
    program.setArgument("source", Eigen::Vector3f((s.head<3>() / s.w()).cast<float>()));
    glDrawArrays(GL_TRIANGLES, 0, mesh.numFaces() * 3);
    fbo.detachAll();
    image->setDirtyGl();
    // One rendered frame is enough for a true result, even if others were skipped.
    drawn = true;
  }
  GL::Framebuffer::unbind();
  program.disable();
  glDeleteBuffers(1, &vbo);
  glDeleteVertexArrays(1, &vao);
  if (!depthClamp)
    glDisable(GL_DEPTH_CLAMP);
  return drawn;
}

}  // namespace Tessarin::CT::Utils
