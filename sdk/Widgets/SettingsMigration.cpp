/*
 * Carries values from an older QSettings group into a global settings block: the keys of the
 * caller's block decide what is looked up, and the merged result is stored before it is marked as
 * version 1.
 */
#include "Widgets/SettingsMigration.h"

#include <QSettings>
#include <QStringList>

#include "Core/Log.h"

namespace Tessarin::SettingsMigration {

int version(std::string const& settingsName) { return GlobalSettings::version(settingsName); }

bool migrateQt(std::string const& oldName, std::string const& settingsName, Properties& current) {
  QSettings old(QSettings::NativeFormat, QSettings::UserScope, "Tessarin", "Tessarin");
  old.beginGroup(QString::fromStdString(oldName));
  bool taken = false;
  for (auto const& key : current.paramNames()) {
    QString const qkey = QString::fromStdString(key);
    if (!old.contains(qkey)) continue;
    QVariant const value = old.value(qkey);
    if (value.type() == QVariant::StringList) {
      std::vector<std::string> items;
      for (auto const& s : value.toStringList()) items.push_back(s.toStdString());
      current.setParam(key, items);
    } else {
      current.setParamText(key, value.toString().toStdString());
    }
    taken = true;
  }
  old.endGroup();
  // A failed store returns before the version is set, so a later run can try again. With no old
  // key found, the block is still stored and marked, though the result is false.
  if (!GlobalSettings::storeBlock(settingsName, current)) return false;
  GlobalSettings::setVersion(settingsName, 1);
  if (taken && Log::enabled(Log::Info, "Core.Settings"))
    Log::log(Log::Info, "Core.Settings", "Settings " + settingsName + " taken over from the older group " + oldName);
  return taken;
}

}  // namespace Tessarin::SettingsMigration
