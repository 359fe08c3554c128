#include "Widgets/QtHelpers.h"

#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace Tessarin::QtHelpers {

namespace {
// The icon set is drawn, so it needs no image files: plus, minus, a circular reload arrow, a cross, a
// four-way translation cross and a rotation arc.
bool drawIcon(std::string const& name, QPainter& painter, int size) {
  static char const* const known[] = {"IconAdd", "IconRemove", "ButtonReload", "ButtonClear", "MeshTranslate", "MeshRotate"};
  if (std::find(std::begin(known), std::end(known), name) == std::end(known)) return false;
  QPen pen(QColor(60, 60, 60));
  pen.setWidthF(size / 8.0);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  double const m = size * 0.2, c = size / 2.0, e = size - m;
  QRectF const box(m, m, e - m, e - m);
  if (name == "IconAdd" || name == "IconRemove") {
    painter.drawLine(QPointF(m, c), QPointF(e, c));
    if (name == "IconAdd") painter.drawLine(QPointF(c, m), QPointF(c, e));
  } else if (name == "ButtonClear") {
    painter.drawLine(QPointF(m, m), QPointF(e, e));
    painter.drawLine(QPointF(m, e), QPointF(e, m));
  } else if (name == "MeshTranslate") {
    painter.drawLine(QPointF(m, c), QPointF(e, c));
    painter.drawLine(QPointF(c, m), QPointF(c, e));
    double const h = size * 0.1;
    for (QPointF tip : {QPointF(m, c), QPointF(e, c)}) {
      double const s = tip.x() < c ? 1 : -1;
      painter.drawLine(tip, tip + QPointF(s * h, h));
      painter.drawLine(tip, tip + QPointF(s * h, -h));
    }
  } else {
    // Reload and rotate: an open arc with an arrow head at its end (rotate opens at the top).
    int const start = name == "ButtonReload" ? 30 * 16 : 100 * 16;
    painter.drawArc(box, start, 300 * 16);
    double const a = (start / 16.0) * M_PI / 180, r = box.width() / 2;
    QPointF const tip(c + r * std::cos(a), c - r * std::sin(a));
    double const h = size * 0.12;
    painter.drawLine(tip, tip + QPointF(h, 0));
    painter.drawLine(tip, tip + QPointF(0, -h));
  }
  return true;
}
}  // namespace

QIcon generateMultiSizeIcon(std::vector<std::string> const& names) {
  QIcon icon;
  for (auto const& name : names) {
    bool known = false;
    for (int size : {16, 24, 32, 48}) {
      QPixmap pixmap(size, size);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      known = drawIcon(name, painter, size);
      painter.end();
      if (!known) break;
      icon.addPixmap(pixmap);
    }
    if (known) return icon;
  }
  return icon;
}

}  // namespace Tessarin::QtHelpers

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QLineEdit>
#include <QSettings>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabBar>

namespace Tessarin::QtHelpers {

bool beingEdited(QWidget const* widget) {
  if (!widget || !widget->hasFocus()) return false;
  if (auto const* edit = qobject_cast<QLineEdit const*>(widget)) return edit->isModified();
  if (auto const* box = qobject_cast<QAbstractSpinBox const*>(widget))
    if (auto const* edit = box->findChild<QLineEdit const*>()) return edit->isModified();
  return false;
}

void setSilent(QWidget* widget, double value) {
  if (!widget || beingEdited(widget)) return;
  QSignalBlocker block(widget);
  if (auto* d = qobject_cast<QDoubleSpinBox*>(widget)) d->setValue(value);
  else if (auto* s = qobject_cast<QSpinBox*>(widget)) s->setValue(static_cast<int>(std::lround(value)));
  else if (auto* b = qobject_cast<QAbstractButton*>(widget)) b->setChecked(value != 0);
  else if (auto* c = qobject_cast<QComboBox*>(widget)) c->setCurrentIndex(static_cast<int>(value));
  else if (auto* e = qobject_cast<QLineEdit*>(widget)) e->setText(QString::number(value));
}

namespace {
class WheelOnlyWithFocus : public QObject {
public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w || w->hasFocus()) return false;
    // Ignored and filtered out: the application hands the wheel on to the box's parents (the scroll area).
    event->ignore();
    return true;
  }
};

template <typename F>
void forEditors(QWidget* root, F&& f) {
  if (!root) return;
  auto visit = [&f](QWidget* w) {
    if (qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w)) f(w);
  };
  visit(root);
  for (QWidget* w : root->findChildren<QWidget*>()) visit(w);
}
}  // namespace

void wheelOnlyWithFocus(QWidget* root) {
  static auto* filter = new WheelOnlyWithFocus(QCoreApplication::instance());
  auto take = [](QWidget* w) {
    if (w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
    w->removeEventFilter(filter);
    w->installEventFilter(filter);
  };
  forEditors(root, take);
  // Tab bars (the geometry editor's Global / Detector / Volume) and sliders change what they show under a
  // passing wheel too; they are clicked, not wheeled. The scroll bars themselves keep the wheel.
  if (!root) return;
  for (QWidget* w : root->findChildren<QWidget*>())
    if (qobject_cast<QTabBar*>(w) || (qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QScrollBar*>(w))) take(w);
}

void commitWhenEditingEnds(QWidget* root) {
  forEditors(root, [](QWidget* w) {
    if (auto* box = qobject_cast<QAbstractSpinBox*>(w)) box->setKeyboardTracking(false);
  });
}

namespace {
/// Every spin box is polished once before it is first shown: there it stops telling each key.
class CommitWhenEditingEnds : public QObject {
public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish)
      if (auto* box = qobject_cast<QAbstractSpinBox*>(watched); box && !box->property("commitsWhenEditingEnds").toBool()) {
        box->setProperty("commitsWhenEditingEnds", true);
        box->setKeyboardTracking(false);
        // An ended edit is no longer being typed (beingEdited): refreshes may show the value again.
        QObject::connect(box, &QAbstractSpinBox::editingFinished, box, [box] {
          if (auto* edit = box->findChild<QLineEdit*>()) edit->setModified(false);
        });
      }
    return false;
  }
};
}  // namespace

void commitEditsWhenTheyEnd() {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  static QObject* filter = nullptr;
  if (filter) return;
  filter = new CommitWhenEditingEnds(app);
  app->installEventFilter(filter);
  for (QWidget* w : QApplication::allWidgets())
    if (auto* box = qobject_cast<QAbstractSpinBox*>(w)) box->setKeyboardTracking(false);
}

void setSilent(QWidget* widget, QString const& text) {
  if (!widget || beingEdited(widget)) return;
  QSignalBlocker block(widget);
  if (auto* e = qobject_cast<QLineEdit*>(widget)) e->setText(text);
  else if (auto* c = qobject_cast<QComboBox*>(widget)) c->setCurrentText(text);
}

namespace {
FileDialogHandler& handler() {
  static FileDialogHandler h;
  return h;
}
QString folderFor(std::string const& key) {
  return QSettings().value(QString::fromStdString("dialogs/" + key)).toString();
}
void remember(std::string const& key, QString const& path, bool isFolder) {
  if (path.isEmpty() || key.empty()) return;
  QSettings().setValue(QString::fromStdString("dialogs/" + key), isFolder ? path : QFileInfo(path).absolutePath());
}
}  // namespace

void setFileDialogHandler(FileDialogHandler h) { handler() = std::move(h); }

QString useSettingsFolder(QString const& folder) {
  QSettings::setDefaultFormat(QSettings::IniFormat);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
  QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, folder + "/system");
  return QSettings().fileName();
}

QString getOpenFilename(QWidget* parent, QString const& caption, QString const& filter, std::string const& key) {
  QString path = handler() ? handler()("open", key, caption)
                           : QFileDialog::getOpenFileName(parent, caption, folderFor(key), filter);
  remember(key, path, false);
  return path;
}

QString getSaveFilename(QWidget* parent, QString const& caption, QString const& filter, std::string const& key) {
  QString path = handler() ? handler()("save", key, caption)
                           : QFileDialog::getSaveFileName(parent, caption, folderFor(key), filter);
  remember(key, path, false);
  return path;
}

namespace {
/// Qt's folder dialog refuses a name that is not there yet ("Directory not found"). The folders getExistingDirectory
/// asks for are written into (results, exports), so a new name typed into the name field is made (in an existing
/// folder) and chosen.
class OutputFolderDialog : public QFileDialog {
public:
  OutputFolderDialog(QWidget* parent, QString const& caption, QString const& folder)
      : QFileDialog(parent, caption, folder) {
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly, true);
  }
protected:
  void showEvent(QShowEvent* event) override {
    QFileDialog::showEvent(event);
    auto* name = findChild<QLineEdit*>("fileNameEdit");
    auto* buttons = findChild<QDialogButtonBox*>();
    if (m_wired || !name || !buttons) return;
    m_wired = true;
    // Qt greys Choose while the typed folder is not there; connected after Qt's own updates, this enables it
    // again for a new name in a folder that is.
    auto update = [this, name, buttons] {
      QAbstractButton* choose = buttons->button(QDialogButtonBox::Open);
      QString const typed = name->text().trimmed();
      if (!choose || typed.isEmpty() || choose->isEnabled()) return;
      QFileInfo const info(QDir(directory()).absoluteFilePath(typed));
      if (!info.exists() && info.absoluteDir().exists()) choose->setEnabled(true);
    };
    connect(name, &QLineEdit::textChanged, this, update);
    connect(this, &QFileDialog::directoryEntered, this, update);
    connect(this, &QFileDialog::currentChanged, this, update);
    update();
  }

public:
  void accept() override {
    QStringList const chosen = selectedFiles();
    if (chosen.size() == 1 && !chosen.front().isEmpty()) {
      QFileInfo const info(chosen.front());
      if (!info.exists() && info.absoluteDir().exists() && !QDir().mkdir(info.absoluteFilePath())) {
        QMessageBox::warning(this, windowTitle(), tr("Cannot make the folder %1").arg(info.absoluteFilePath()));
        return;
      }
    }
    QFileDialog::accept();
  }

private:
  bool m_wired = false;
};
}  // namespace

QString getExistingDirectory(QWidget* parent, QString const& caption, std::string const& key) {
  QString path;
  if (handler()) {
    path = handler()("directory", key, caption);
  } else {
    OutputFolderDialog dialog(parent, caption, folderFor(key));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) path = dialog.selectedFiles().front();
  }
  remember(key, path, true);
  return path;
}

}  // namespace Tessarin::QtHelpers
