/*
 * Keeps line and point geometry on the CPU, mirrors it into one interleaved GL buffer and supplies
 * the small shader program that draws it. setData stores and uploads; draw and drawIndexed use the
 * vertex array it set up and return early until that array exists. Attribute numbers 0 and 1 tie
 * the two halves together: the upload puts position and colour there and the vertex shader reads
 * them there. The draw methods bind no program, so a caller enables the pipeline first and
 * disables it afterwards.
 */
#include "GL/VertexBuffer.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "GL/IndexBuffer.h"
#include "GL/InstanceManager.h"
#include "GL/ViewState.h"

namespace Tessarin::GL {

VertexBuffer::VertexBuffer(GLenum usage) : m_usage(usage) {}

VertexBuffer::~VertexBuffer() {
  if (!Context::current()) return;  // the context went first: its objects went with it
  if (m_buffer) glDeleteBuffers(1, &m_buffer);
  if (m_vao) glDeleteVertexArrays(1, &m_vao);
}

void VertexBuffer::setData(std::vector<Eigen::Vector3d> positions, std::vector<float> extra,
                           std::vector<Eigen::Vector3f> colors) {
  m_positions = std::move(positions);
  m_extra = std::move(extra);
  m_colors = std::move(colors);
  // A short colour list is filled up with white and a long one is cut, so the packing loop can
  // index both lists alike: three positions with one colour get two white entries.
  m_colors.resize(m_positions.size(), Eigen::Vector3f::Ones());
  // Without a context only the CPU copy changes. The draw methods do not make up for the upload,
  // so setData has to be called again once a context is current.
  if (!Context::current()) return;
  if (!m_vao) glGenVertexArrays(1, &m_vao);
  if (!m_buffer) glGenBuffers(1, &m_buffer);
  // Positions go up as floats: doubles per vertex attribute would need the 64-bit attribute path.
  std::vector<float> packed;
  packed.reserve(m_positions.size() * 6);
  for (std::size_t i = 0; i < m_positions.size(); ++i) {
    for (int k = 0; k < 3; ++k) packed.push_back(static_cast<float>(m_positions[i][k]));
    for (int k = 0; k < 3; ++k) packed.push_back(m_colors[i][k]);
  }
  glBindVertexArray(m_vao);
  glBindBuffer(GL_ARRAY_BUFFER, m_buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(packed.size() * sizeof(float)), packed.data(), m_usage);
  glEnableVertexAttribArray(0);
  // The array records the buffer bound at this moment, so both must be bound here. A vertex takes
  // 24 bytes: position at byte 0, colour at byte 12.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 6 * sizeof(float), nullptr);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 6 * sizeof(float), reinterpret_cast<void*>(3 * sizeof(float)));
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void VertexBuffer::draw(GLenum primitive) const {
  if (!m_vao || m_positions.empty()) return;
  glBindVertexArray(m_vao);
  glDrawArrays(primitive, 0, static_cast<GLsizei>(m_positions.size()));
  glBindVertexArray(0);
}

void VertexBuffer::drawIndexed(GLenum primitive, IndexBuffer const& indices, bool vertexColors) const {
  if (!m_vao || m_positions.empty() || !indices.id() || indices.count() == 0) return;
  glBindVertexArray(m_vao);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices.id());
  // This switch is stored in the vertex array itself, so it is turned back on after the call;
  // otherwise later draws would lose the stored colours.
  if (!vertexColors) glDisableVertexAttribArray(1);
  bool const restart = indices.primitiveRestartIndex().has_value();
  if (restart) {
    glEnable(GL_PRIMITIVE_RESTART);
    glPrimitiveRestartIndex(*indices.primitiveRestartIndex());
  }
  // Indices are read as 16-bit values from the start of the element buffer, so a call reaches
  // vertex 65535 at most.
  glDrawElements(primitive, indices.count(), GL_UNSIGNED_SHORT, nullptr);
  if (restart) glDisable(GL_PRIMITIVE_RESTART);
  if (!vertexColors) glEnableVertexAttribArray(1);
  glBindVertexArray(0);  // the element binding stays with the array, not the context
}

namespace {
char const* kVertex = R"(#version 330 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 color;
uniform mat4 mvp;
uniform float pointSize;
out vec3 vColor;
void main() {
  gl_Position = mvp * vec4(position, 1.0);
  gl_PointSize = pointSize;
  vColor = color;
})";
char const* kFragment = R"(#version 330 core
in vec3 vColor;
uniform float alpha;
out vec4 fragColor;
void main() { fragColor = vec4(vColor, alpha); })";

// Returns the shader even when compiling failed; the link then fails too, and the constructor
// drops the program.
GLuint compile(GLenum type, char const* source) {
  GLuint s = glCreateShader(type);
  glShaderSource(s, 1, &source, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    Log::error("GL", "Line program does not compile: {}", log);
  }
  return s;
}

struct PipelineInstance : InstanceManager<PipelineInstance> {
  FixedFunctionPipeline pipeline;
};
}  // namespace

FixedFunctionPipeline::FixedFunctionPipeline() {
  // The program is built only here, so an instance made without a context keeps program 0 and its
  // enable returns false.
  if (!Context::current()) return;
  GLuint vs = compile(GL_VERTEX_SHADER, kVertex), fs = compile(GL_FRAGMENT_SHADER, kFragment);
  m_program = glCreateProgram();
  glAttachShader(m_program, vs);
  glAttachShader(m_program, fs);
  glLinkProgram(m_program);
  // Deleting an attached shader only marks it; GL frees it together with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(m_program, GL_LINK_STATUS, &ok);
  if (!ok) {
    Log::error("GL", "Line program does not link");
    glDeleteProgram(m_program);
    m_program = 0;
  }
}

FixedFunctionPipeline::~FixedFunctionPipeline() {
  if (m_program && Context::current()) glDeleteProgram(m_program);
}

FixedFunctionPipeline* FixedFunctionPipeline::get() {
  PipelineInstance* instance = PipelineInstance::get();
  return instance ? &instance->pipeline : nullptr;
}

bool FixedFunctionPipeline::enable(ViewState const& view, int /*shaders*/, float pointSize, float alpha) {
  if (!m_program) return false;
  glUseProgram(m_program);
  Eigen::Matrix4f mvp = view.modelViewProjection().cast<float>();
  // Uniforms go to the program in use, hence glUseProgram first. Eigen stores columns first, as GL
  // expects, so no transpose is needed.
  glUniformMatrix4fv(glGetUniformLocation(m_program, "mvp"), 1, GL_FALSE, mvp.data());
  glUniform1f(glGetUniformLocation(m_program, "pointSize"), pointSize);
  glUniform1f(glGetUniformLocation(m_program, "alpha"), alpha);
  // Without this GL ignores the gl_PointSize the vertex shader writes.
  glEnable(GL_PROGRAM_POINT_SIZE);
  return true;
}

void FixedFunctionPipeline::disable() {
  glUseProgram(0);
  glDisable(GL_PROGRAM_POINT_SIZE);
}

}  // namespace Tessarin::GL
