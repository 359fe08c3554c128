#pragma once
// The Python page of the host's settings dialog: the generic editors of PythonSettings, with
// "activeEnvironment" shown by ActiveEnvironmentControl (a combo box of the known environments
// and buttons to add an interpreter or library file and remove the selected one), and a notice
// that a restart is needed once the selection differs from the environment active when the page
// was filled. Tested in tests/python/PythonSettingsPageTest.cpp (offscreen).
#include "Core/Configurable.h"
#include "Core/Signal.h"
#include "Widgets/ParamControl.h"
#include "Widgets/SettingsDialog.h"

#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QToolButton;
class QWidget;

namespace Tessarin {

class PropertiesWidget;

class __attribute__((visibility("default"))) ActiveEnvironmentControl : public ParamControl, public Configurable {
public:
  /// Asks for a file to add; an empty text means cancelled. The default opens a file dialog.
  using FileChooser = std::function<std::string(QWidget* parent)>;

  explicit ActiveEnvironmentControl(std::string const& paramName);
  ~ActiveEnvironmentControl() override;

  void updateValue(std::string const& value, Properties::Attributes const& attributes) override;
  void retrieveValue(Properties* p) override;
  QWidget* widget() const override;

  /// Reads the list "environments" from p.
  void configure(Properties const* p) override;
  /// Writes the list as "environments".
  void configuration(Properties* p) const override;

  void setEnvironments(std::vector<std::string> list);
  std::vector<std::string> const& environments() const { return m_environments; }
  void setActiveEnvironment(std::string const& text);
  std::string activeEnvironment() const;

  /// Replaces the file dialog of the add button (tests inject one).
  void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }
  /// What the add and remove buttons run.
  void add();
  void remove();

  QComboBox* comboBox() const { return m_combo; }
  QToolButton* addButton() const { return m_add; }
  QToolButton* removeButton() const { return m_remove; }

  /// The combo box's text after every change.
  Signal<std::string> activeEnvironmentChanged;

private:
  void updateComboBoxItems();

  std::vector<std::string> m_environments;
  QPointer<QWidget> m_container;
  QComboBox* m_combo;
  QToolButton* m_add;
  QToolButton* m_remove;
  FileChooser m_chooser;
};

class __attribute__((visibility("default"))) PythonSettingsWidget : public SettingsDialog::CustomSettingsWidget {
public:
  PythonSettingsWidget();
  ~PythonSettingsWidget() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  ActiveEnvironmentControl* environmentControl() const { return m_environment; }
  QLabel* restartNotice() const { return m_notice; }
  PropertiesWidget* propertiesEditor() const { return m_properties; }

private:
  PropertiesWidget* m_properties;
  ActiveEnvironmentControl* m_environment;  // owned by the properties editor
  QLabel* m_notice;
  std::string m_initialEnvironment;
  SignalConnectionHandle m_connection;
};

/// Registers the PythonSettings schema and the page generator with the settings dialog.
void registerPythonSettingsPage();

}  // namespace Tessarin
