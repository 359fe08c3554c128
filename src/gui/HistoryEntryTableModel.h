#pragma once
// Table model of a registration's history: one row per stored state, oldest first; columns "ID",
// "Computation Phase" and the editable "Comment". It keeps no copy: every call reads the algorithm's
// history. Edits only change the comment (whose parameter signals only a real change); the editor opens
// with the current comment. Tests: tests/gui/RegistrationControllersTest.cpp.
#include <QAbstractTableModel>

namespace Tessarin::CT {
class XRay2D3DRegistrationAlgorithm;
}

namespace Tessarin::CT::internal {

class HistoryEntryTableModel : public QAbstractTableModel {
public:
  HistoryEntryTableModel(XRay2D3DRegistrationAlgorithm* algorithm, QWidget* parent = nullptr);

  int rowCount(QModelIndex const& parent = QModelIndex()) const override;
  int columnCount(QModelIndex const& parent = QModelIndex()) const override;
  QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(QModelIndex const& index) const override;
  bool setData(QModelIndex const& index, QVariant const& value, int role = Qt::EditRole) override;
  /// Re-reads everything (after the history changed).
  void update();

private:
  XRay2D3DRegistrationAlgorithm* m_algorithm;
};

}  // namespace Tessarin::CT::internal
