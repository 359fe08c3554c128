#include "Core/PluginAutoRegistrationGuard.h"

#include <algorithm>
#include <mutex>

namespace Tessarin {

namespace {
struct Registry {
  std::mutex mutex;
  std::vector<PluginAutoRegistrationGuard::IdFunction> ids;
};
// Leaked on purpose: guards of plug-in libraries may be destroyed after this library's statics.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(IdFunction id) : m_id(id) {
  if (!m_id) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.ids.push_back(m_id);
}

PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard() {
  if (!m_id) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find(r.ids.begin(), r.ids.end(), m_id);
  if (it != r.ids.end()) r.ids.erase(it);
}

std::vector<std::string> PluginAutoRegistrationGuard::registeredIds() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  for (auto fn : r.ids) {
    char const* s = fn();
    out.emplace_back(s ? s : "");
  }
  return out;
}

bool PluginAutoRegistrationGuard::isRegistered(std::string const& id) {
  auto ids = registeredIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace Tessarin
