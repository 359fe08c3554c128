#include "GL/InstanceManager.h"

#include <epoxy/egl.h>

#include <map>
#include <mutex>
#include <vector>

namespace Tessarin::GL {

namespace {
struct Registry {
  std::mutex mutex;
  std::map<void*, std::map<std::type_index, std::unique_ptr<InstanceManagerBase>>> perContext;
};
// Leaked on purpose: contexts kept in static storage are destroyed after ordinary statics.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

InstanceManagerBase* InstanceManagerBase::lookup(std::type_index type, CreateFunc const& create) {
  void* ctx = eglGetCurrentContext();
  if (ctx == EGL_NO_CONTEXT) return nullptr;
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto& m = r.perContext[ctx];
    if (auto it = m.find(type); it != m.end()) return it->second.get();
  }
  // Create outside the lock: constructors may look up other instances.
  auto made = create();
  std::lock_guard lock(r.mutex);
  auto& slot = r.perContext[ctx][type];
  if (!slot) slot = std::move(made);
  return slot.get();
}

void InstanceManagerBase::releaseContext(void* nativeContext) {
  std::map<std::type_index, std::unique_ptr<InstanceManagerBase>> doomed;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.perContext.find(nativeContext);
    if (it == r.perContext.end()) return;
    doomed = std::move(it->second);
    r.perContext.erase(it);
  }
  doomed.clear();
}

}  // namespace Tessarin::GL
