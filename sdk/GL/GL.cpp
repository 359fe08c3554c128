/*
 * Gives the GL layer its error reporting and context queries. checkError and checkAndThrow both
 * take the first pending error and drain the rest, so that a later check does not report old ones;
 * the first logs, the second throws.
 */
#include "GL/GL.h"

#include "Core/Log.h"

#include <cstdio>
#include <cstring>

namespace Tessarin::GL {

std::string errorName(GLenum code) {
  switch (code) {
    case GL_NO_ERROR: return "GL_NO_ERROR";
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
    case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
    default: {
      char buf[16];
      // Pads to four digits, so 0x507 reads "0x0507"; eight digits would still fit the buffer.
      std::snprintf(buf, sizeof buf, "0x%04X", code);
      return buf;
    }
  }
}

GLenum checkError(char const* what, char const* file, int line) {
  // The error may stem from any call since the last check, not just the one named in `what`.
  GLenum first = glGetError();
  if (first == GL_NO_ERROR) return first;
  // A lost context keeps reporting; bound the drain.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  // Tested first so the message is not formatted when it would be dropped.
  if (Log::enabled(Log::Error, "GL"))
    Log::log(Log::Error, "GL", fmt::format("{} after {}", errorName(first), what ? what : ""), file ? file : "", line);
  return first;
}

namespace Debug {
void checkAndThrow(std::string const& what) {
  GLenum first = glGetError();
  if (first == GL_NO_ERROR) return;
  // Drained before throwing, so the handler does not meet leftovers of the same failure.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  std::string text = "OpenGL error " + errorName(first);
  if (!what.empty()) text += " (" + what + ")";
  throw Error(text);
}
}  // namespace Debug

int getInt(GLenum name) {
  // A failed query writes nothing, so the result is then 0.
  GLint v = 0;
  glGetIntegerv(name, &v);
  return v;
}

void finish() { glFinish(); }
void flush() { glFlush(); }

Version versionInfo() {
  Version v;
  v.major = getInt(GL_MAJOR_VERSION);
  v.minor = getInt(GL_MINOR_VERSION);
  // A null string leaves the field empty.
  if (auto const* s = reinterpret_cast<char const*>(glGetString(GL_VENDOR))) v.vendor = s;
  if (auto const* s = reinterpret_cast<char const*>(glGetString(GL_RENDERER))) v.renderer = s;
  return v;
}

bool hasExtension(char const* name) {
  // Extensions are asked for one by one because core profiles no longer offer the single combined
  // string.
  int n = getInt(GL_NUM_EXTENSIONS);
  for (int i = 0; i < n; ++i) {
    auto const* e = reinterpret_cast<char const*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    // Compares whole names, so one that merely begins another does not match.
    if (e && std::strcmp(e, name) == 0) return true;
  }
  return false;
}

bool softwareRenderer() {
  auto const* r = reinterpret_cast<char const*>(glGetString(GL_RENDERER));
  // Searches within the text because the renderer string carries more than the name; null counts
  // as not software.
  return r && (std::strstr(r, "llvmpipe") || std::strstr(r, "softpipe"));
}

}  // namespace Tessarin::GL
