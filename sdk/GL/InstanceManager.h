#pragma once
// One shared instance of a GL helper class per OpenGL context (full-screen square, reductions,
// fixed-function emulation). Instances are created on first lookup with the context current and
// destroyed, with the context current, when the GL::Context goes away.
#include <functional>
#include <memory>
#include <typeindex>

namespace Tessarin::GL {

class InstanceManagerBase {
public:
  virtual ~InstanceManagerBase() = default;

  using CreateFunc = std::function<std::unique_ptr<InstanceManagerBase>()>;
  /// The instance of that type for the current context, created by `create` on first use.
  /// Null when no context is current.
  static InstanceManagerBase* lookup(std::type_index type, CreateFunc const& create);
  /// Destroys every instance kept for a native context (called by GL::Context).
  static void releaseContext(void* nativeContext);
};

/// CRTP helper: `T::get()` returns the context's instance of T. T must be default-constructible
/// or provide a static `createFunc()`.
template <typename T>
class InstanceManager : public InstanceManagerBase {
public:
  static std::unique_ptr<InstanceManagerBase> createFunc() { return std::make_unique<T>(); }
  static T* get() {
    return static_cast<T*>(lookup(std::type_index(typeid(T)), [] { return T::createFunc(); }));
  }
};

}  // namespace Tessarin::GL
