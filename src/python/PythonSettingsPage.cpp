/*
 * Builds the Python settings page around a combo box whose items are rebuilt from a list of
 * environments whenever that list changes. The control keeps the list itself, while the selected
 * environment exists only as the combo box's current text. Each text change is passed on as a
 * signal, which the page compares with the environment it was first filled with to show or hide
 * the restart notice. Filling the page sets the list first and the selection second, because a
 * rebuild discards the selection.
 */
#include "python/PythonSettingsPage.h"

#include "Widgets/PropertiesWidget.h"
#include "Widgets/QtHelpers.h"
#include "python/PythonSettings.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace Tessarin {

ActiveEnvironmentControl::ActiveEnvironmentControl(std::string const& paramName)
    : ParamControl(paramName), m_combo(new QComboBox), m_add(new QToolButton), m_remove(new QToolButton) {
  QObject::connect(m_combo, &QComboBox::currentTextChanged, this,
                   [this](QString const& text) { activeEnvironmentChanged.emitSignal(text.toStdString()); });
  m_add->setIcon(QtHelpers::generateMultiSizeIcon({"IconAdd"}));
  m_add->setToolTip(QObject::tr("Add a Python interpreter or runtime library"));
  QObject::connect(m_add, &QToolButton::clicked, this, [this] { add(); });
  m_remove->setIcon(QtHelpers::generateMultiSizeIcon({"IconRemove"}));
  m_remove->setToolTip(QObject::tr("Remove the selected environment"));
  QObject::connect(m_remove, &QToolButton::clicked, this, [this] { remove(); });

  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_combo);
  layout->addWidget(m_add);
  layout->addWidget(m_remove);
  m_container = new QWidget;
  // Reparents the three widgets to the container, so they are destroyed together with it.
  m_container->setLayout(layout);

  m_chooser = [](QWidget* parent) {
    // Symlinks stay unresolved because the python file of a virtual environment is often a link to
    // the base interpreter, and following it would lose the environment. Cancelling gives an empty
    // text, which add() ignores.
    return QFileDialog::getOpenFileName(parent, QObject::tr("Select Python Interpreter"), QString(),
                                        "Python Interpreter (python*);;Dynamically linked libraries (*.so*);;All Files (*)",
                                        nullptr, QFileDialog::DontResolveSymlinks)
        .toStdString();
  };
  updateComboBoxItems();
}

ActiveEnvironmentControl::~ActiveEnvironmentControl() {
  // The widgets go with the container; a combo box emptied while dying must not signal anyone.
  activeEnvironmentChanged.disconnectAll();
}

void ActiveEnvironmentControl::updateValue(std::string const& value, Properties::Attributes const&) {
  setActiveEnvironment(value);
}

void ActiveEnvironmentControl::retrieveValue(Properties* p) {
  if (p) p->setParam(name(), activeEnvironment());
}

QWidget* ActiveEnvironmentControl::widget() const { return m_container.data(); }

void ActiveEnvironmentControl::configure(Properties const* p) {
  // Cleared first, so a null p or one without the list leaves no stale entries.
  m_environments.clear();
  if (p) p->param("environments", m_environments);
  updateComboBoxItems();
}

void ActiveEnvironmentControl::configuration(Properties* p) const {
  if (p) p->setParam("environments", m_environments);
}

void ActiveEnvironmentControl::setEnvironments(std::vector<std::string> list) {
  m_environments = std::move(list);
  updateComboBoxItems();
}

void ActiveEnvironmentControl::setActiveEnvironment(std::string const& text) {
  // The container may be destroyed by its Qt parent before this control; the QPointer then turns
  // null, whereas m_combo would dangle.
  if (!m_container) return;
  // An environment that is not in the list (one set outside this page) is still shown, so the
  // page does not claim a change that nobody made.
  QString const q = QString::fromStdString(text);
  // The extra item goes into the combo box only, not into m_environments, so the next rebuild
  // drops it.
  if (!text.empty() && m_combo->findText(q) < 0) m_combo->addItem(q);
  m_combo->setCurrentText(q);
}

std::string ActiveEnvironmentControl::activeEnvironment() const {
  return m_container ? m_combo->currentText().toStdString() : std::string();
}

// Clearing loses the selection, and the first item added becomes current, so a caller that wants
// another one must select it afterwards. The signal also fires during the rebuild, with an empty
// text when a filled box is cleared.
void ActiveEnvironmentControl::updateComboBoxItems() {
  if (!m_container) return;
  m_combo->clear();
  for (auto const& e : m_environments) m_combo->addItem(QString::fromStdString(e));
  m_remove->setEnabled(!m_environments.empty());
}

void ActiveEnvironmentControl::add() {
  std::string const file = m_chooser ? m_chooser(m_container.data()) : std::string();
  if (file.empty()) return;
  m_environments.push_back(file);
  updateComboBoxItems();
  // Needed after the rebuild: adding C to A and B would otherwise leave A selected.
  setActiveEnvironment(m_environments.back());
}

// With A, B and C listed and B selected, B is erased and the rebuild selects A. A selected text
// that is not in the list erases nothing, but still disappears from the combo box.
void ActiveEnvironmentControl::remove() {
  std::string const current = activeEnvironment();
  if (auto it = std::find(m_environments.begin(), m_environments.end(), current); it != m_environments.end())
    m_environments.erase(it);
  updateComboBoxItems();
}

PythonSettingsWidget::PythonSettingsWidget()
    : m_properties(new PropertiesWidget(nullptr, this)),
      m_environment(nullptr),
      m_notice(new QLabel(QObject::tr("A restart of the software is required for the changes to take effect."), this)) {
  auto control = std::make_unique<ActiveEnvironmentControl>("activeEnvironment");
  // Taken before the control is moved into the editor, which owns it from then on.
  m_environment = control.get();
  m_properties->setCustomEditor("activeEnvironment",
                                std::make_unique<LabeledParamControl>("Python Environment", std::move(control), ""));
  m_notice->hide();
  m_notice->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  m_notice->setStyleSheet("\n\t\t\t\t\tQLabel {\n\t\t\t\t\t\tfont-weight: bold;\n\t\t\t\t\t}\n\t\t\t\t");
  m_connection = m_environment->activeEnvironmentChanged.connect(nullptr, [this](std::string const& text) {
    m_notice->setVisible(text != m_initialEnvironment);
  });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_properties);
  layout->addWidget(m_notice);
}

// The handler uses m_initialEnvironment, which is destroyed before the QWidget base deletes the
// child widgets, so it must be detached here.
PythonSettingsWidget::~PythonSettingsWidget() {
  if (m_connection) m_connection->disconnect();
}

void PythonSettingsWidget::configure(Properties const* p) {
  if (!p) return;
  // Later fills keep the first non-empty environment as the baseline, so the notice still compares
  // with the one active at the start.
  if (m_initialEnvironment.empty()) p->param("activeEnvironment", m_initialEnvironment);
  // The list has to be in place before the properties editor sets the values; the other way round,
  // the rebuild would replace the selection with the first item.
  m_environment->configure(p);
  m_properties->setProperties(p);
}

void PythonSettingsWidget::configuration(Properties* p) const {
  if (!p) return;
  m_properties->writeProperties(p);
  // Written last, so the control's list, including added and removed entries, is what ends up in
  // p.
  m_environment->configuration(p);
}

void registerPythonSettingsPage() {
  SettingsDialog::addCustomSettings<PythonSettings>();
  SettingsDialog::setCustomSettingsWidgetGenerator(PythonSettings::settingsName(), [] {
    return std::unique_ptr<SettingsDialog::CustomSettingsWidget>(new PythonSettingsWidget);
  });
}

}  // namespace Tessarin
