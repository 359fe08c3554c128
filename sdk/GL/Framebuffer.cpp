/*
 * Wraps a framebuffer object that renders into textures or single layers of them. attach and
 * detach change GL's attachments and mirror them in m_attached and m_integer, both indexed by
 * attachment number; setDrawBuffers and clearAttachments work from that mirror without asking GL.
 * The size that setViewport uses comes from attachment 0 alone. Only texture ids are kept, so the
 * textures remain the caller's to own.
 */
#include "GL/Framebuffer.h"

#include "Core/Log.h"
#include "GL/Texture.h"

#include <algorithm>

namespace Tessarin::GL {

namespace {
char const* statusName(GLenum s) {
  switch (s) {
    case GL_FRAMEBUFFER_COMPLETE: return "GL_FRAMEBUFFER_COMPLETE";
    case GL_FRAMEBUFFER_UNDEFINED: return "GL_FRAMEBUFFER_UNDEFINED";
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT: return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER: return "GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER";
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER: return "GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER";
    case GL_FRAMEBUFFER_UNSUPPORTED: return "GL_FRAMEBUFFER_UNSUPPORTED";
    case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE: return "GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE";
    case GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS: return "GL_FRAMEBUFFER_INCOMPLETE_LAYER_TARGETS";
    // Also reached by 0, which the status query returns when it fails itself.
    default: return "unknown framebuffer status";
  }
}
}  // namespace

Framebuffer::Framebuffer() { glCreateFramebuffers(1, &m_id); }

Framebuffer::~Framebuffer() {
  if (m_id) glDeleteFramebuffers(1, &m_id);
}

bool Framebuffer::attach(Texture const& texture, int layer, int index, int level) {
  if (!texture.valid()) {
    Log::error("GL", "cannot attach an empty texture to a framebuffer");
    return false;
  }
  // The driver sets the limit, so it is queried; the test also keeps the index from running into
  // enum values beyond the colour attachments.
  if (index < 0 || index >= getInt(GL_MAX_COLOR_ATTACHMENTS)) {
    Log::error("GL", "colour attachment {} out of range", index);
    return false;
  }
  GLenum const attachment = static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + index);
  // A 2-D texture has no layers, so `layer` is ignored for it.
  if (texture.target() == TextureTarget::Texture2D) {
    glNamedFramebufferTexture(m_id, attachment, texture.id(), level);
  } else {
    if (layer < 0 || layer >= texture.depth()) {
      Log::error("GL", "framebuffer layer {} outside texture depth {}", layer, texture.depth());
      return false;
    }
    glNamedFramebufferTextureLayer(m_id, attachment, texture.id(), level, layer);
  }
  // The mirror is updated only after GL has accepted the attachment, so a failed one is not
  // recorded.
  if (checkError("framebuffer attach", __FILE__, __LINE__) != GL_NO_ERROR) return false;
  // Slots skipped over are filled with 0, meaning free: attaching index 2 first gives three slots,
  // with 0 and 1 free.
  if (m_attached.size() <= static_cast<std::size_t>(index)) {
    m_attached.resize(index + 1, 0);
    m_integer.resize(index + 1, 0);
  }
  m_attached[index] = texture.id();
  // Records which clear call the attachment needs. An integer texture with pixel type GL_SHORT
  // gives 1, one with GL_UNSIGNED_SHORT gives 2, and a non-integer one gives 0.
  m_integer[index] = !texture.isInteger() ? 0
                      : (texture.pixelType() == GL_BYTE || texture.pixelType() == GL_SHORT || texture.pixelType() == GL_INT) ? 1
                                                                                                                              : 2;
  if (index == 0) {
    // Each mip level halves the size, but not below 1: a 640 x 3 texture at level 2 gives 160 x 1,
    // since 3 >> 2 is 0.
    m_width = std::max(1, texture.width() >> level);
    m_height = std::max(1, texture.height() >> level);
  }
  setDrawBuffers();
  return true;
}

bool Framebuffer::attachDepth(Texture const& texture, int layer) {
  if (texture.target() == TextureTarget::Texture2D)
    glNamedFramebufferTexture(m_id, GL_DEPTH_ATTACHMENT, texture.id(), 0);
  else
    glNamedFramebufferTextureLayer(m_id, GL_DEPTH_ATTACHMENT, texture.id(), 0, layer);
  return checkError("framebuffer depth attach", __FILE__, __LINE__) == GL_NO_ERROR;
}

void Framebuffer::detach(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= m_attached.size()) return;
  glNamedFramebufferTexture(m_id, static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + index), 0, 0);
  // The slot is freed but not erased, so higher attachments keep their indices.
  m_attached[index] = 0;
  setDrawBuffers();
}

void Framebuffer::detachAll() {
  for (std::size_t i = 0; i < m_attached.size(); ++i)
    if (m_attached[i]) glNamedFramebufferTexture(m_id, static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + i), 0, 0);
  glNamedFramebufferTexture(m_id, GL_DEPTH_ATTACHMENT, 0, 0);
  // Cleared after the loop, which needs the ids to know what to detach.
  m_attached.clear();
  m_integer.clear();
  m_width = m_height = 0;
}

void Framebuffer::setDrawBuffers() {
  // Entry i is either attachment i or GL_NONE, so fragment output numbers match attachment numbers
  // even with gaps: with 0 and 2 attached, the list is attachment 0, GL_NONE, attachment 2.
  std::vector<GLenum> buffers(m_attached.size(), GL_NONE);
  for (std::size_t i = 0; i < m_attached.size(); ++i)
    if (m_attached[i]) buffers[i] = static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + i);
  // With no colour slots, a single GL_NONE turns colour output off.
  if (buffers.empty()) buffers.push_back(GL_NONE);
  glNamedFramebufferDrawBuffers(m_id, static_cast<GLsizei>(buffers.size()), buffers.data());
}

bool Framebuffer::isComplete(std::string* status) const {
  GLenum const s = glCheckNamedFramebufferStatus(m_id, GL_DRAW_FRAMEBUFFER);
  // The caller's text is filled in for a complete framebuffer too; a null pointer skips it.
  if (status) *status = statusName(s);
  if (s == GL_FRAMEBUFFER_COMPLETE) return true;
  Log::error("GL", "framebuffer incomplete: {}", statusName(s));
  return false;
}

void Framebuffer::bind() { glBindFramebuffer(GL_FRAMEBUFFER, m_id); }

void Framebuffer::unbind() { glBindFramebuffer(GL_FRAMEBUFFER, 0); }

StateGuard Framebuffer::guardedBind() {
  // Made before bind(), so it captures the caller's framebuffer and not this one. The viewport is
  // saved but not changed here; that takes a call to setViewport().
  StateGuard guard(StateGuard::Framebuffer | StateGuard::Viewport);
  bind();
  return guard;
}

void Framebuffer::setViewport() const { glViewport(0, 0, m_width, m_height); }

void Framebuffer::clearAttachments() {
  for (std::size_t i = 0; i < m_attached.size(); ++i) {
    if (!m_attached[i]) continue;
    // GL leaves the result undefined when the clear call's type does not match the attachment's,
    // hence three variants. The index passed is a draw buffer number, which equals the attachment
    // number because of how setDrawBuffers() fills its list.
    if (m_integer[i] == 1) {
      GLint const zero[4] = {0, 0, 0, 0};
      glClearNamedFramebufferiv(m_id, GL_COLOR, static_cast<GLint>(i), zero);
    } else if (m_integer[i] == 2) {
      GLuint const zero[4] = {0, 0, 0, 0};
      glClearNamedFramebufferuiv(m_id, GL_COLOR, static_cast<GLint>(i), zero);
    } else {
      GLfloat const zero[4] = {0, 0, 0, 0};
      glClearNamedFramebufferfv(m_id, GL_COLOR, static_cast<GLint>(i), zero);
    }
  }
}

}  // namespace Tessarin::GL
