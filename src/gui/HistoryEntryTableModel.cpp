/*
 * Presents the algorithm's history as a three-column table and writes edited comments straight
 * back to it. Since nothing is cached, rowCount, data and setData each check the algorithm pointer
 * and go to history() anew. After entries are added or removed, update must be called so that
 * attached views notice.
 */
#include "gui/HistoryEntryTableModel.h"

#include <QWidget>

#include "registration/XRay2D3DRegistrationAlgorithm.h"

namespace Tessarin::CT::internal {

namespace {
// An unlisted value falls to the default text, so its row still shows something.
QString phaseText(int phase) {
  switch (phase) {
    case XRay2D3DRegistrationHistoryEntry::Original: return "Original";
    case XRay2D3DRegistrationHistoryEntry::Initialization: return "Initialization";
    case XRay2D3DRegistrationHistoryEntry::Optimized: return "Optimized";
    default: return "Unknown ";
  }
}
}  // namespace

HistoryEntryTableModel::HistoryEntryTableModel(XRay2D3DRegistrationAlgorithm* algorithm, QWidget* parent)
    : QAbstractTableModel(parent), m_algorithm(algorithm) {}

int HistoryEntryTableModel::rowCount(QModelIndex const&) const {
  return m_algorithm ? int(m_algorithm->history().size()) : 0;
}

int HistoryEntryTableModel::columnCount(QModelIndex const&) const { return 3; }

QVariant HistoryEntryTableModel::data(QModelIndex const& index, int role) const {
  // The edit role gives the comment too, so the editor starts from the text instead of an empty field.
  bool const edit = role == Qt::EditRole && index.column() == 2;
  if ((role != Qt::DisplayRole && !edit) || !index.isValid() || !m_algorithm) return {};
  int const row = index.row();
  // A view may hold an index from before the history shrank, so the row is checked against the
  // current size.
  if (row < 0 || row >= rowCount()) return {};
  auto const& e = m_algorithm->history()[std::size_t(row)];
  switch (index.column()) {
    case 0: return e.p_id.value();
    case 1: return phaseText(e.p_computationPhase.value());
    case 2: return QString::fromUtf8(e.p_comment.value().c_str());
    default: return {};
  }
}

QVariant HistoryEntryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == 0) return QString("ID");
  if (section == 1) return QString("Computation Phase");
  return QString("Comment");
}

Qt::ItemFlags HistoryEntryTableModel::flags(QModelIndex const& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.column() == 2) f |= Qt::ItemIsEditable;
  return f;
}

bool HistoryEntryTableModel::setData(QModelIndex const& index, QVariant const& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.row() < 0 || index.column() != 2 || !m_algorithm ||
      index.row() >= rowCount())
    return false;
  // Stored as UTF-8, which data() decodes with fromUtf8, so non-ASCII comments survive the round
  // trip.
  m_algorithm->history()[std::size_t(index.row())].p_comment.setValue(value.toString().toUtf8().toStdString());
  return true;
}

void HistoryEntryTableModel::update() {
  // Nothing happens between the two calls because there is no copy to refresh; the reset alone
  // makes attached views query again.
  beginResetModel();
  endResetModel();
}

}  // namespace Tessarin::CT::internal
