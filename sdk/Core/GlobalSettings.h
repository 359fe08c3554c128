#pragma once
// The host's persistent settings store: one block per settings class in one XML file.
//
// The file is $TESSARIN_SETTINGS_FILE when set and not empty, else
// $XDG_CONFIG_HOME/tessarin/settings.xml, else ~/.config/tessarin/settings.xml. Every store reads
// the file afresh, replaces its own block and writes the whole file through a temporary file and
// a rename, so blocks of other classes (and other processes' blocks) survive. A file that does
// not parse is left alone: loads see no block, stores refuse to overwrite it (error line in
// "Core.GlobalSettings"). Tested in tests/python/PythonSettingsTest.cpp.
#include <memory>
#include <string>
#include <typeinfo>

namespace Tessarin {

class Configurable;
class Properties;

namespace GlobalSettings {

/// The settings file in use.
std::string filePath();

/// Configures `target` from the stored block `name`; false (target untouched) when there is none.
bool load(std::string const& name, Configurable& target);
/// Writes `source`'s configuration as block `name`; false when the file could not be written.
bool store(std::string const& name, Configurable const& source);

/// The stored block `name`, or null when there is none.
std::unique_ptr<Properties> loadBlock(std::string const& name);
/// Stores `block`'s values, attributes and children as block `name`, replacing the stored one.
bool storeBlock(std::string const& name, Properties const& block);

/// The demangled, namespace-qualified name of a type ("Tessarin::PythonSettings"); the raw
/// type-information name when demangling fails.
std::string typeName(std::type_info const& type);

template <typename T>
std::string settingsName() {
  return typeName(typeid(T));
}

/// The format version recorded for block `name`; 0 when none is recorded.
int version(std::string const& name);
bool setVersion(std::string const& name, int version);

}  // namespace GlobalSettings
}  // namespace Tessarin
