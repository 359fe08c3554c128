#pragma once
// Common OpenGL entry: the loader header, error checks and a few queries.
//
// Every GL call of the system goes through libepoxy, so the same binary runs on Mesa's llvmpipe
// (headless EGL) and on a GPU driver. All functions here need a current context (GL::Context).
#include <epoxy/gl.h>

#include <stdexcept>
#include <string>

namespace Tessarin::GL {

/// Raised by the operations that are defined to throw (program builds, checkAndThrow).
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Name of a GL error code ("GL_INVALID_OPERATION"), or the code in hex.
std::string errorName(GLenum code);

/// Drains the GL error queue; returns the first error (GL_NO_ERROR when none) and, when one was
/// pending, logs it at error level in category "GL" with the place given.
GLenum checkError(char const* what, char const* file = "", int line = -1);

namespace Debug {
/// Throws GL::Error naming the pending GL error (and `what`) when there is one; clears the queue.
void checkAndThrow(std::string const& what = {});
}  // namespace Debug

/// Checks the error queue after a call in debug builds only (release builds skip the round trip).
#ifndef NDEBUG
#define TESSARIN_GL_CHECK(what) ::Tessarin::GL::checkError(what, __FILE__, __LINE__)
#else
#define TESSARIN_GL_CHECK(what) ((void)0)
#endif

/// glGetIntegerv of one value.
int getInt(GLenum name);

/// Blocks until the GPU has executed every issued command.
void finish();
/// Issues the queued commands without waiting.
void flush();

/// Version of the current context.
struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string vendor;
  std::string renderer;
  bool atLeast(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};
Version versionInfo();

/// Whether the current context advertises an extension ("GL_ARB_...").
bool hasExtension(char const* name);

/// Whether the current context renders on the CPU (Mesa's llvmpipe or softpipe): its textures and buffers are
/// the process's own memory.
bool softwareRenderer();

}  // namespace Tessarin::GL
