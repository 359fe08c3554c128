// Phantom configurations and the settings of the calibration controller.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSettings>

#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Widgets/IntegerSpinBox.h"
#include "Widgets/QtHelpers.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "gui/ConeBeamCalibrationController.h"

namespace Tessarin::CT {

namespace {
// Moves phantom descriptions between three places: the panel's widgets, the phantom held by
// m_calibration, and text entries in QSettings under this group. Saving goes from widgets to
// calibration to text; loading goes from text to calibration and back to the widgets through
// refreshPhantomWidgets. Sphere counts are per helix in the widgets and the stored text, but cover
// both helices in what the calibration reports. The combo box lists the stored names, and its
// current text is the key for saving and deleting.
constexpr char const* kGroup = "phantomConfig";

/// The stored text of one configuration; `spheres` per helix.
QString configurationText(int spheres, double deltaHeight, double deltaAngle, double diameter, bool doubleHelix,
                          bool integerAngle) {
  Properties root("Properties");
  // onLoadPhantomConfiguration looks for this block name and the parameter names below; change
  // them in both places or stored entries no longer load.
  Properties* config = root.addSubProperties("PhantomConfig");
  config->setParam("spheres", spheres);
  config->setParam("deltaHeight", deltaHeight);
  // Standard phantoms are stored with a whole-number angle, user configurations with the full
  // value. The cast cuts the fraction, so 22.5 would be stored as 22.
  if (integerAngle)
    config->setParam("deltaAngle", static_cast<int>(deltaAngle));
  else
    config->setParam("deltaAngle", deltaAngle);
  config->setParam("diameter", diameter);
  config->setParam("doubleHelix", doubleHelix);
  // If writing fails the result is an empty string, which the loader treats like a configuration
  // that does not exist.
  return QString::fromStdString(PropertiesIO::saveToString(root).value_or(std::string()));
}

// The slash makes the name a child of the group, which is why readSettings can list the names with
// childKeys and why a name must not contain a slash itself.
QString key(QString const& name) { return QString(kGroup) + "/" + name; }

// The comparison is exact and case-sensitive, so "Helix" and "helix" become two items.
void addItemOnce(QComboBox* box, QString const& text) {
  if (box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) box->addItem(text);
}
}  // namespace

// The order matters: the custom entry goes in first so that index 0 selects it, and the standard
// phantoms are written before the group is listed. Their names then turn up twice, once from
// loadStandardPhantoms and once from childKeys, and addItemOnce drops the second.
void ConeBeamCalibrationController::readSettings() {
  QComboBox* box = m_ui->comboBoxPhantomConfiguration;
  box->addItem(tr("<Custom>"));
  loadStandardPhantoms();
  QSettings settings;
  settings.beginGroup(kGroup);
  QStringList const names = settings.childKeys();
  settings.endGroup();
  for (QString const& name : names) addItemOnce(box, name);
  box->setCurrentIndex(0);
}

void ConeBeamCalibrationController::writeSettings() {
  // This key lies outside the phantom group, so it never appears among the configuration names.
  QSettings().setValue("lastPhantomConfig", m_ui->comboBoxPhantomConfiguration->currentText());
}

// Runs at each readSettings. A standard configuration that was deleted has no key any more, so it
// is written again with its standard values.
void ConeBeamCalibrationController::loadStandardPhantoms() {
  QSettings settings;
  for (ConeBeamCalibration::StandardPhantom const& p : ConeBeamCalibration::standardPhantoms()) {
    QString const name = QString::fromUtf8(p.name);
    // Written once: a user's edit of a standard configuration outlives the next start.
    if (!settings.contains(key(name)))
      settings.setValue(key(name), configurationText(p.spheres, p.deltaHeight, p.deltaAngle, p.diameter, false, true));
    addItemOnce(m_ui->comboBoxPhantomConfiguration, name);
  }
}

// Replaces the calibration's phantom by the stored one and then shows the result. Names without a
// stored text, and texts that do not parse or lack the block, leave everything unchanged.
void ConeBeamCalibrationController::onLoadPhantomConfiguration(QString const& config) {
  if (!m_calibration) return;
  QString const text = QSettings().value(key(config)).toString();
  if (text.isEmpty()) return;
  std::unique_ptr<Properties> root = PropertiesIO::loadFromString(text.toStdString());
  Properties const* block = root ? root->subProperties("PhantomConfig") : nullptr;
  if (!block) return;
  ConeBeamCalibration::Phantom phantom;
  // Set before the reads below, so the phantom holds defined values before any stored one is
  // applied.
  phantom.spheres = 10;
  phantom.deltaHeight = 5;
  phantom.deltaAngle = 12.5;
  phantom.diameter = 120;
  phantom.doubleHelix = false;
  block->param("spheres", phantom.spheres);
  block->param("deltaHeight", phantom.deltaHeight);
  block->param("deltaAngle", phantom.deltaAngle);
  block->param("diameter", phantom.diameter);
  block->param("doubleHelix", phantom.doubleHelix);
  // A phantom loaded from a file is not replaced by picking a configuration; the refresh below
  // then puts the file phantom's values back in the widgets.
  if (!m_calibration->phantom().fromFile) {
    phantom.fromFile = false;
    // The stored text has no circular entry, so a loaded configuration is never circular.
    phantom.circular = false;
    m_calibration->setPhantom(phantom);
  }
  refreshPhantomWidgets();
}

void ConeBeamCalibrationController::onSavePhantomConfiguration() {
  QComboBox* box = m_ui->comboBoxPhantomConfiguration;
  QString const name = box->currentText();
  // Checked before anything is changed: QSettings uses '/' to separate groups and does not allow
  // '\\' in key names.
  if (name.contains('/') || name.contains('\\')) {
    showMessage(0, tr("CBCT calibration"), tr("Phantom configuration name may not contain '/' or '\\'"));
    box->setFocus();
    return;
  }
  if (!m_calibration) return;
  // Brings the widget values into the calibration first, so that what is saved is what the user
  // sees. For a custom phantom this does nothing and the file phantom stays.
  updatePhantomParameters();
  ConeBeamCalibration::Phantom const& p = m_calibration->phantom();
  bool const helix = p.doubleHelix && !p.fromFile;
  // Converts back to the per-helix count: a double helix reported as 16 spheres is stored as 8.
  // For a file phantom the number of its points is stored.
  int const spheres = p.fromFile ? static_cast<int>(m_calibration->phantomPoints().size()) : (helix ? p.spheres / 2 : p.spheres);
  // An existing entry of the same name is overwritten without asking.
  QSettings().setValue(key(name), configurationText(spheres, p.deltaHeight, p.deltaAngle, p.diameter, helix, false));
  addItemOnce(box, name);
}

void ConeBeamCalibrationController::onDeletePhantomConfiguration() {
  QComboBox* box = m_ui->comboBoxPhantomConfiguration;
  QSettings().remove(key(box->currentText()));
  int const index = box->currentIndex();
  // An index of -1 means that no item is selected, so there is nothing to take off the list.
  if (index >= 0) box->removeItem(index);
}

void ConeBeamCalibrationController::updatePhantomParameters() {
  if (!m_calibration) return;
  Ui_ConeBeamCalibrationController& u = *m_ui;
  // With "Custom" checked the phantom comes from a file, and the widget values must not replace
  // it.
  if (u.checkBoxCustomPhantom->isChecked()) return;
  ConeBeamCalibration::Phantom phantom;
  // Passed on as the count of one helix; the calibration accounts for the second one.
  phantom.spheres = u.spinBoxPhantomSpheres->value();
  phantom.fromFile = false;
  phantom.deltaHeight = u.doubleSpinBoxPhantomDeltaHeight->value();
  phantom.deltaAngle = u.doubleSpinBoxPhantomDeltaAngle->value();
  phantom.diameter = u.doubleSpinBoxPhantomDiameter->value();
  phantom.doubleHelix = u.checkBoxPhantomDoubleHelix->isChecked();
  phantom.circular = u.checkBoxPhantomCircular->isChecked();
  m_calibration->setPhantom(phantom);
}

void ConeBeamCalibrationController::setPhantomParameters() { refreshPhantomWidgets(); }

// Shows the calibration's phantom in the widgets, the reverse of updatePhantomParameters. Values
// are set silently so that displaying them does not count as an edit by the user.
void ConeBeamCalibrationController::refreshPhantomWidgets() {
  if (!m_calibration) return;
  Ui_ConeBeamCalibrationController& u = *m_ui;
  ConeBeamCalibration::Phantom const& p = m_calibration->phantom();
  QtHelpers::setSilent(u.checkBoxCustomPhantom, p.fromFile ? 1 : 0);
  // Reads the box just set, so the button follows the phantom's origin.
  u.pushButtonLoadPhantom->setEnabled(u.checkBoxCustomPhantom->isChecked());
  // Spheres is the count of one helix: the calibration reports both helices of a double helix together.
  int const spheres = p.fromFile ? static_cast<int>(m_calibration->phantomPoints().size())
                                 : (p.doubleHelix ? p.spheres / 2 : p.spheres);
  QtHelpers::setSilent(u.spinBoxPhantomSpheres, spheres);
  QtHelpers::setSilent(u.doubleSpinBoxPhantomDeltaHeight, p.deltaHeight);
  QtHelpers::setSilent(u.doubleSpinBoxPhantomDeltaAngle, p.deltaAngle);
  QtHelpers::setSilent(u.doubleSpinBoxPhantomDiameter, p.diameter);
  // A file phantom is shown without a double helix, because its sphere count is the total number
  // of points and is not halved.
  QtHelpers::setSilent(u.checkBoxPhantomDoubleHelix, p.doubleHelix && !p.fromFile ? 1 : 0);
}

void ConeBeamCalibrationController::onLoadPhantom() {
  if (!m_calibration) return;
  QString const path =
      QtHelpers::getOpenFilename(this, tr("Select phantom"), tr("Text files (*.txt)"), "selectCbctCalibPhantom");
  if (path.isEmpty()) return;
  if (!m_calibration->setPhantom(path.toUtf8().toStdString()))
    showMessage(1, tr("CBCT calibration"), tr("Could not load the phantom from %1").arg(path));
  // Runs after a failed load as well, so the widgets return to the phantom the calibration
  // actually holds.
  refreshPhantomWidgets();
}

}  // namespace Tessarin::CT
