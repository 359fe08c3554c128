/*
 * Shows a frame's points as list rows and turns a button click or the Delete key into a callback
 * carrying frame and index. setPoints must run first, because it sets the frame and the indexes
 * that deletePoint reports. The dialog works on its own copy of the points and does not change the
 * owner's.
 */
#include "gui/PointEditorDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Tessarin::CT {

PointEditorDialog::PointEditorDialog(QWidget* parent) : QDialog(parent) {
  if (objectName().isEmpty()) setObjectName("PointEditorDialog");
  resize(379, 278);
  setWindowTitle(QCoreApplication::translate("PointEditorDialog", "Point Editor"));
  auto* layout = new QVBoxLayout(this);
  layout->setObjectName("verticalLayout");
  m_pointList = new QListWidget(this);
  m_pointList->setObjectName("pointList");
  m_pointList->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(m_pointList);
  auto* row = new QHBoxLayout;
  row->setObjectName("horizontalLayout");
  m_delete = new QPushButton(QCoreApplication::translate("PointEditorDialog", "Delete"), this);
  m_delete->setObjectName("pushButtonDelete");
  row->addWidget(m_delete);
  row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
  m_buttons->setObjectName("buttonBox");
  row->addWidget(m_buttons);
  layout->addLayout(row);
  connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(m_delete, &QPushButton::clicked, this, [this] { deletePoint(); });
}

PointEditorDialog::~PointEditorDialog() = default;

// Replaces frame, copy and rows together, so that an index read from a row belongs to the stored
// frame.
void PointEditorDialog::setPoints(int frame, std::vector<PointInfo> const& points) {
  m_frame = frame;
  m_points = points;
  m_pointList->clear();
  for (std::size_t i = 0; i < m_points.size(); ++i) {
    // Passing the list as parent inserts the item and gives the list ownership; clear() deletes
    // it.
    auto* item = new QListWidgetItem(QString("Point %1").arg(m_points[i].trackId + 1), m_pointList);
    // The index is stored because the label shows the track: a point with track id 4 at position 2
    // reads "Point 5" but reports 2.
    item->setData(Qt::UserRole, static_cast<int>(i));
  }
}

void PointEditorDialog::clear() { m_pointList->clear(); }

void PointEditorDialog::deletePoint() {
  QList<QListWidgetItem*> selected = m_pointList->selectedItems();
  if (selected.isEmpty()) return;
  // The index is read before the callback, since a refill through setPoints deletes the items in
  // "selected". For the same reason the selection is queried afresh afterwards.
  int const index = selected.front()->data(Qt::UserRole).toInt();
  if (deletePointRequested) deletePointRequested(m_frame, index);
  // The owner usually refills the list from the signal, which already dropped the rows.
  qDeleteAll(m_pointList->selectedItems());
}

void PointEditorDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete) {
    deletePoint();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace Tessarin::CT
