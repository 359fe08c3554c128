/*
 * Creates headless OpenGL contexts through EGL and tracks, per thread, which of them is current.
 * create goes from display to extension checks to context, and stops with a log line and null at
 * the first step that fails. The tracking pointer changes only in makeCurrent and doneCurrent; the
 * destructor and ScopedCurrent read it to find the context to go back to.
 */
#include "GL/Context.h"

#include "Core/Log.h"
#include "GL/GL.h"
#include "GL/InstanceManager.h"

#include <epoxy/egl.h>

namespace Tessarin::GL {

namespace {
// Thread-local because EGL's current context is per thread too. A context made current by direct
// EGL calls is not recorded here.
thread_local Context* t_current = nullptr;

void GLAPIENTRY debugCallback(GLenum, GLenum type, GLuint, GLenum severity, GLsizei, GLchar const* message,
                              void const*) {
  if (severity == GL_DEBUG_SEVERITY_NOTIFICATION) return;
  // Only messages typed as errors reach the error level; a high-severity performance warning, for
  // example, is still logged as debug.
  int level = type == GL_DEBUG_TYPE_ERROR ? Log::Error : Log::Debug;
  Log::write(level, "GL", "{}", message);
}

EGLDisplay surfacelessDisplay() {
  // Asking with EGL_NO_DISPLAY queries the client extensions, which are available before a display
  // exists.
  if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    Log::error("GL", "EGL has no surfaceless platform (EGL_MESA_platform_surfaceless missing)");
    return EGL_NO_DISPLAY;
  }
  EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) {
    Log::error("GL", "eglGetPlatformDisplayEXT failed (0x{:x})", eglGetError());
    return EGL_NO_DISPLAY;
  }
  EGLint major = 0, minor = 0;
  // Initialising a display again has no effect beyond returning its version, so each create() can
  // pass through here.
  if (!eglInitialize(display, &major, &minor)) {
    Log::error("GL", "eglInitialize failed (0x{:x})", eglGetError());
    return EGL_NO_DISPLAY;
  }
  return display;
}
}  // namespace

std::unique_ptr<Context> Context::create() { return create(Options{}); }

std::unique_ptr<Context> Context::create(Options const& options) {
  EGLDisplay display = surfacelessDisplay();
  if (display == EGL_NO_DISPLAY) return nullptr;
  if (!epoxy_has_egl_extension(display, "EGL_KHR_no_config_context") ||
      !epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context")) {
    Log::error("GL", "EGL lacks EGL_KHR_no_config_context or EGL_KHR_surfaceless_context");
    return nullptr;
  }
  // EGL's bound API is per thread and starts as OpenGL ES; without this call eglCreateContext
  // would be asked for an ES context.
  if (!eglBindAPI(EGL_OPENGL_API)) {
    Log::error("GL", "eglBindAPI(EGL_OPENGL_API) failed (0x{:x})", eglGetError());
    return nullptr;
  }
  EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                      options.major,
                      EGL_CONTEXT_MINOR_VERSION,
                      options.minor,
                      EGL_CONTEXT_OPENGL_PROFILE_MASK,
                      options.compatibility ? EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT
                                            : EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                      EGL_CONTEXT_OPENGL_DEBUG,
                      options.debug ? EGL_TRUE : EGL_FALSE,
                      EGL_NONE};
  EGLContext share = options.shareWith ? static_cast<EGLContext>(options.shareWith->m_context) : EGL_NO_CONTEXT;
  EGLContext ctx = eglCreateContext(display, EGL_NO_CONFIG_KHR, share, attribs);
  if (ctx == EGL_NO_CONTEXT) {
    Log::error("GL", "eglCreateContext for OpenGL {}.{} failed (0x{:x})", options.major, options.minor, eglGetError());
    return nullptr;
  }
  // From here the object owns the EGL context, so the null return below also destroys it through
  // the destructor.
  std::unique_ptr<Context> c(new Context);
  c->m_display = display;
  c->m_context = ctx;
  if (!c->makeCurrent()) return nullptr;
  auto str = [](GLenum e) {
    auto const* s = reinterpret_cast<char const*>(glGetString(e));
    // glGetString can return null, from which a std::string must not be built.
    return std::string(s ? s : "");
  };
  c->m_description = str(GL_RENDERER) + " | " + str(GL_VERSION);
  if (options.debug) {
    // Synchronous output runs the callback inside the GL call that caused the message, so log
    // lines keep the order of the calls.
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    glDebugMessageCallback(debugCallback, nullptr);
  }
  Log::debug("GL", "created context: {}", c->m_description);
  return c;
}

Context::~Context() {
  if (!m_context) return;
  // Per-context shared objects are GL objects: delete them while the context is current.
  Context* previous = t_current;
  if (previous != this) makeCurrent();
  InstanceManagerBase::releaseContext(m_context);
  // EGL defers destroying a context that is still current, so it is released first; this also
  // clears t_current, which would otherwise point to a deleted object.
  doneCurrent();
  eglDestroyContext(static_cast<EGLDisplay>(m_display), static_cast<EGLContext>(m_context));
  if (previous && previous != this) previous->makeCurrent();
  // The display is shared by every context of the process; it stays initialised.
}

bool Context::makeCurrent() {
  if (!eglMakeCurrent(static_cast<EGLDisplay>(m_display), EGL_NO_SURFACE, EGL_NO_SURFACE,
                      static_cast<EGLContext>(m_context))) {
    Log::error("GL", "eglMakeCurrent failed (0x{:x})", eglGetError());
    return false;
  }
  // Set only after EGL has agreed, so a failed switch leaves the earlier context recorded.
  t_current = this;
  return true;
}

void Context::doneCurrent() {
  // Without this test, releasing a context that is not current would unbind whichever other one
  // is.
  if (t_current != this) return;
  eglMakeCurrent(static_cast<EGLDisplay>(m_display), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  t_current = nullptr;
}

bool Context::isCurrent() const { return t_current == this; }

Context* Context::current() { return t_current; }

// The initialiser reads the previous context before the body's makeCurrent overwrites it.
ScopedCurrent::ScopedCurrent(Context& c) : m_previous(Context::current()), m_context(c) { c.makeCurrent(); }

ScopedCurrent::~ScopedCurrent() {
  // With no earlier context of ours, the thread is left with none current.
  if (m_previous)
    m_previous->makeCurrent();
  else
    m_context.doneCurrent();
}

}  // namespace Tessarin::GL
