#pragma once
// One-time migration of settings from the older Qt settings store (QSettings, organisation and
// application "Tessarin", one group per settings class) into the global settings. A block whose
// recorded version is 1 or more has been migrated and is left alone.
// Tested in tests/python/PythonSettingsTest.cpp.
#include <string>

#include "Core/GlobalSettings.h"
#include "Core/Properties.h"

namespace Tessarin::SettingsMigration {

/// The recorded version of the block (0: never migrated).
int version(std::string const& settingsName);

/// Copies the keys of `current` found in the old group `oldName` over `current`, stores the
/// result as block `settingsName` and records version 1. True when an old value was taken over.
bool migrateQt(std::string const& oldName, std::string const& settingsName, Properties& current);

/// migrateQt for settings class T, its current values taken from a fresh object; false without
/// doing anything when the block was migrated before.
template <typename T>
bool migrateQt(std::string const& oldName) {
  std::string const name = GlobalSettings::settingsName<T>();
  if (version(name) > 0) return false;
  Properties current(name);
  T().configuration(&current);
  return migrateQt(oldName, name, current);
}

}  // namespace Tessarin::SettingsMigration
