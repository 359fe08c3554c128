#pragma once
// The host's settings dialog: one page per registered settings block. Plug-ins register the
// schema of their settings class (a properties block named with its settings name, filled from a
// fresh object) and optionally a generator of a custom page. Opening the dialog fills each page
// from the stored block of the global settings (over the schema); accepting it writes every
// page's values back and stores the blocks. Tested in tests/python/PythonSettingsPageTest.cpp.
#include <QDialog>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Configurable.h"
#include "Core/GlobalSettings.h"
#include "Core/Properties.h"

class QTabWidget;

namespace Tessarin {

class PropertiesWidget;

class SettingsDialog : public QDialog {
public:
  /// A page of its own for a settings block: configure fills it, configuration reads it back.
  class CustomSettingsWidget : public Configurable, public QWidget {
  public:
    CustomSettingsWidget() = default;
    ~CustomSettingsWidget() override = default;
    /// Refreshes what the page shows from elsewhere; false when nothing changed (the default).
    virtual bool updateWidget() { return false; }
  };
  using Generator = std::function<std::unique_ptr<CustomSettingsWidget>()>;

  /// Builds a page per registered block (custom where a generator is registered).
  explicit SettingsDialog(QWidget* parent = nullptr);
  ~SettingsDialog() override;

  /// Writes every page into its block and stores the blocks in the global settings.
  void apply();
  void accept() override;

  /// The page of a block, or null.
  QWidget* page(std::string const& name) const;

  /// Takes over a schema block; a block of the same name already registered is kept.
  static void addCustomSettings(std::unique_ptr<Properties> schema);
  /// Registers the schema of settings class T once (named with its settings name, filled from a
  /// fresh object).
  template <typename T>
  static void addCustomSettings() {
    std::string const name = GlobalSettings::settingsName<T>();
    if (hasCustomSettings(name)) return;
    auto schema = std::make_unique<Properties>(name);
    T().configuration(schema.get());
    addCustomSettings(std::move(schema));
  }
  static bool hasCustomSettings(std::string const& name);
  /// The registered schema blocks in registration order.
  static std::vector<Properties const*> customSettingsSchema();
  /// Sets (or replaces) the custom page generator of a block.
  static void setCustomSettingsWidgetGenerator(std::string const& name, Generator generator);
  static bool hasCustomSettingsWidgetGenerator(std::string const& name);
  /// Forgets every registration (tests).
  static void clearRegistrations();

private:
  struct Page {
    std::string name;
    Properties values;
    CustomSettingsWidget* custom = nullptr;
    PropertiesWidget* generic = nullptr;
  };
  QTabWidget* m_tabs;
  std::vector<Page> m_pages;
};

}  // namespace Tessarin
