/*
 * Implements the shared behaviour of algorithms: named actions, the answer to data deletion, and
 * the file handling and global settings of IO algorithms. Failures end up as a status and a log
 * line.
 */
#include "Lib/Algorithm.h"
#include "Lib/IoAlgorithm.h"

#include "Core/Log.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace Tessarin {

Algorithm::~Algorithm() = default;

bool Algorithm::survivesDataDeletion(Data const* data) const {
  if (!data) return true;
  // Compares addresses, not contents: an equal copy of an input does not count as that input.
  return std::find(m_factoryInfo.data.begin(), m_factoryInfo.data.end(), data) == m_factoryInfo.data.end();
}

void Algorithm::registerAction(std::string const& id, std::string const& label, std::function<Status()> function) {
  for (auto const& a : m_actions) {
    if (a.id == id) {
      Log::warn("Algorithm", "Action already registered: {}", id);
      return;
    }
  }
  m_actions.push_back({id, label, std::move(function)});
}

Algorithm::Status Algorithm::runAction(std::string const& id) {
  for (auto const& a : m_actions) {
    if (a.id != id) continue;
    // An action registered with an empty function reports Error here, before the call could throw.
    if (!a.function) return Error;
    try {
      return a.function();
    } catch (std::exception const& e) {
      Log::error("Algorithm", "Action '{}' failed: {}", id, e.what());
      return Error;
    }
  }
  Log::error("Algorithm", "Unknown action '{}'", id);
  return Error;
}

bool IoAlgorithm::canLoad(std::string const& location) const {
  auto exts = supportedFileExtensions();
  if (exts.empty()) return true;
  auto dot = location.find_last_of('.');
  if (dot == std::string::npos) return false;
  // Only the part after the last dot counts, in lower case: "scan.TAR.GZ" is looked up as "gz", so
  // supported extensions must be listed in lower case without a dot.
  std::string ext = location.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

void IoAlgorithm::fail(std::string const& message) {
  // Records the failure but does not throw, so the calling code has to stop by itself.
  m_status = Error;
  Log::error("IoAlgorithm", "{}: {}", m_location, message);
}

Properties& IoAlgorithm::globalSettings() {
  static Properties settings("IoAlgorithmSettings");
  return settings;
}

void IoAlgorithm::configureFromGlobalSettings() {
  Properties const& g = globalSettings();
  // Settings are looked up by the full id, so the factory info must be set before this call.
  if (Properties const* p = g.subProperties(factoryInfo().id); p && !factoryInfo().id.empty()) configure(p);
}

}  // namespace Tessarin
