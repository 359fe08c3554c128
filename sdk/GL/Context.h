#pragma once
// Headless OpenGL context: EGL on the surfaceless Mesa platform, no config, no surface.
//
// One context per computing thread: create it on that thread (or move it there with
// makeCurrent) and run every GPU path there. The host application and the test fixture create it;
// the libraries only use the one that is current.
#include <memory>
#include <string>

namespace Tessarin::GL {

class Context {
public:
  struct Options {
    int major = 4;
    int minor = 5;
    bool compatibility = true;  ///< the legacy programs use pre-core features
    bool debug = false;         ///< asks for a debug context (messages go to the log, category "GL")
    Context const* shareWith = nullptr;
  };

  /// Creates a context and makes it current on the calling thread. Null (and an error log line in
  /// category "GL" naming the failed step) when no display or context can be made.
  static std::unique_ptr<Context> create();
  static std::unique_ptr<Context> create(Options const& options);

  ~Context();
  Context(Context const&) = delete;
  Context& operator=(Context const&) = delete;

  /// Makes this context current on the calling thread (no surface). False with a log line on failure.
  bool makeCurrent();
  /// Releases this context from the calling thread when it is current there.
  void doneCurrent();
  bool isCurrent() const;

  /// The context current on the calling thread, when it is one of ours.
  static Context* current();

  /// "renderer | version" as the driver reports it, e.g. "llvmpipe (...) | 4.5 (Compatibility Profile) Mesa ...".
  std::string description() const { return m_description; }
  void* nativeHandle() const { return m_context; }

private:
  Context() = default;
  void* m_display = nullptr;
  void* m_context = nullptr;
  std::string m_description;
};

/// Keeps a context current for a scope and restores the previous one (of ours) afterwards.
class ScopedCurrent {
public:
  explicit ScopedCurrent(Context& c);
  ~ScopedCurrent();
  ScopedCurrent(ScopedCurrent const&) = delete;
  ScopedCurrent& operator=(ScopedCurrent const&) = delete;

private:
  Context* m_previous;
  Context& m_context;
};

}  // namespace Tessarin::GL
