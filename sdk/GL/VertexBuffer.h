#pragma once
// Line and point geometry for the view objects: positions (three doubles each), an optional block of
// per-vertex floats and colours (three floats each). The CPU copy is kept, so what was last uploaded
// can be read back without GL (tests inspect it); the GL buffer is made on the first upload.
#include <vector>

#include <Eigen/Core>

#include "GL/GL.h"

namespace Tessarin::GL {

class IndexBuffer;

class VertexBuffer {
public:
  explicit VertexBuffer(GLenum usage = GL_STATIC_DRAW);
  ~VertexBuffer();
  VertexBuffer(VertexBuffer const&) = delete;
  VertexBuffer& operator=(VertexBuffer const&) = delete;

  GLenum usage() const { return m_usage; }
  /// Stores the vertices; uploads them when a context is current.
  void setData(std::vector<Eigen::Vector3d> positions, std::vector<float> extra, std::vector<Eigen::Vector3f> colors);
  /// Draws the vertices as `primitive` (GL_LINES, GL_POINTS...) with the currently enabled pipeline.
  void draw(GLenum primitive) const;
  /// Draws the vertices picked by `indices` (with its restart index, when set). Without `vertexColors` the
  /// colour is the current constant of attribute 1 (glVertexAttrib3f) instead of the stored colours.
  void drawIndexed(GLenum primitive, IndexBuffer const& indices, bool vertexColors = true) const;

  std::vector<Eigen::Vector3d> const& positions() const { return m_positions; }
  std::vector<Eigen::Vector3f> const& colors() const { return m_colors; }
  int vertexCount() const { return static_cast<int>(m_positions.size()); }

private:
  GLenum m_usage;
  GLuint m_vao = 0, m_buffer = 0;
  std::vector<Eigen::Vector3d> m_positions;
  std::vector<float> m_extra;
  std::vector<Eigen::Vector3f> m_colors;
};

class ViewState;

/// A small program for coloured lines and points under a view state: position attribute 0 and colour
/// attribute 1, both as uploaded by VertexBuffer. One instance per context (`FixedFunctionPipeline::get()`).
class FixedFunctionPipeline {
public:
  FixedFunctionPipeline();
  ~FixedFunctionPipeline();
  static FixedFunctionPipeline* get();

  /// Binds the program with the view's matrices; `shaders` selects the variant (1: vertex colours).
  bool enable(ViewState const& view, int shaders = 1, float pointSize = 1.f, float alpha = 1.f);
  void disable();

private:
  GLuint m_program = 0;
};

}  // namespace Tessarin::GL
