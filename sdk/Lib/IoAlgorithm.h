#pragma once
// Base of algorithms that load data from, or save data to, a file or folder (their "location").
#include "Core/Properties.h"
#include "Lib/Algorithm.h"

#include <string>
#include <vector>

namespace Tessarin {

class IoAlgorithm : public Algorithm {
public:
  enum IoMode : int { Load = 0, Save = 1 };
  /// Bits of supportedLocations.
  enum LocationFlags : int { FileLocation = 1, FolderLocation = 2 };

  IoAlgorithm(IoMode mode, int locationFlags) : m_ioMode(mode), m_locations(locationFlags) {}

  IoMode ioMode() const { return m_ioMode; }
  int supportedLocations() const { return m_locations; }
  /// File extensions without dot ("nrrd", "mhd"); empty: any.
  virtual std::vector<std::string> supportedFileExtensions() const { return {}; }
  virtual std::string suggestedSaveFileName() const { return {}; }
  /// Whether the location looks loadable (by extension by default).
  virtual bool canLoad(std::string const& location) const;
  virtual void setLocation(std::string const& location) { m_location = location; }
  std::string const& location() const { return m_location; }
  /// Marks the run as failed with a message (error level, category "IoAlgorithm", naming the location).
  virtual void fail(std::string const& message);

  /// Configures the algorithm from the process-wide settings block named after its factory id, when present.
  void configureFromGlobalSettings();
  /// The process-wide settings that configureFromGlobalSettings reads (blocks named by algorithm id).
  static Properties& globalSettings();

private:
  IoMode m_ioMode;
  int m_locations;
  std::string m_location;
};

}  // namespace Tessarin
