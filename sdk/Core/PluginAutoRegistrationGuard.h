#pragma once
// Records, for as long as a plug-in library is loaded, the id function of the plug-in it carries.
// Each plug-in library holds one guard as a static object of its entry unit.
#include <string>
#include <vector>

namespace Tessarin {

class PluginAutoRegistrationGuard {
public:
  using IdFunction = char const* (*)();

  explicit PluginAutoRegistrationGuard(IdFunction id);
  ~PluginAutoRegistrationGuard();
  PluginAutoRegistrationGuard(PluginAutoRegistrationGuard const&) = delete;
  PluginAutoRegistrationGuard& operator=(PluginAutoRegistrationGuard const&) = delete;

  /// Ids of every plug-in whose guard is alive, in construction order.
  static std::vector<std::string> registeredIds();
  static bool isRegistered(std::string const& id);

private:
  IdFunction m_id;
};

}  // namespace Tessarin
