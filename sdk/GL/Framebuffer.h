#pragma once
// Render target: 2-D textures, or one slice of a 3-D texture or one layer of an array texture,
// attached as colour attachments (and optionally a depth texture).
#include "GL/GL.h"
#include "GL/StateGuard.h"

#include <string>
#include <vector>

namespace Tessarin::GL {

class Texture;

class Framebuffer {
public:
  Framebuffer();
  ~Framebuffer();
  Framebuffer(Framebuffer const&) = delete;
  Framebuffer& operator=(Framebuffer const&) = delete;

  GLuint id() const { return m_id; }

  /// Attaches level 0 of a 2-D texture, or slice/layer `layer` of a 3-D/array texture, as colour
  /// attachment `index`. A layer outside the texture is refused with a log line.
  bool attach(Texture const& texture, int layer = 0, int index = 0, int level = 0);
  /// Attaches a depth texture (internal format GL_DEPTH_COMPONENT*).
  bool attachDepth(Texture const& texture, int layer = 0);
  void detach(int index);
  void detachAll();
  /// Sets glDrawBuffers to the attached colour attachments in index order.
  void setDrawBuffers();
  /// Whether the framebuffer is complete; the status text (e.g. "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT")
  /// is logged at error level in category "GL" when it is not.
  bool isComplete(std::string* status = nullptr) const;

  void bind();
  static void unbind();
  /// Binds the framebuffer and returns a guard restoring the previous binding and viewport.
  StateGuard guardedBind();
  /// Sets the viewport to the size of colour attachment 0.
  void setViewport() const;
  /// Clears every colour attachment to zero (integer attachments included).
  void clearAttachments();

  int width() const { return m_width; }
  int height() const { return m_height; }

private:
  GLuint m_id = 0;
  std::vector<GLuint> m_attached;  // texture per colour index (0 when free)
  int m_width = 0, m_height = 0;
  std::vector<int> m_integer;  // 0 float/normalised, 1 signed integer, 2 unsigned integer
};

}  // namespace Tessarin::GL
