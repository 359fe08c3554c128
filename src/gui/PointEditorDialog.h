#pragma once
// Non-modal list of the bead points of one frame of a calibration, to delete a wrongly detected one. Row i
// reads "Point " + (track id + 1) and keeps i, the point's index in the frame's list, under Qt::UserRole.
// The dialog only announces a deletion (deletePointRequested); the owner deletes the point and refills the
// list. Delete removes the selected point; every other key goes to QDialog, so Escape closes the dialog.
// Tests: tests/gui/CalibrationControllerTest.cpp.
#include <QDialog>

#include <functional>
#include <vector>

#include "calibration/geometric/PointInfo.h"

class QDialogButtonBox;
class QListWidget;
class QPushButton;

namespace Tessarin::CT {

class PointEditorDialog : public QDialog {
public:
  explicit PointEditorDialog(QWidget* parent = nullptr);
  ~PointEditorDialog() override;

  void setPoints(int frame, std::vector<PointInfo> const& points);
  /// Empties the list; the frame and the copy of its points stay.
  void clear();
  /// Announces the selected row's point (if a row is selected) and drops the selected rows.
  void deletePoint();

  /// Receiver of the deletion signal: (frame, index in the frame's list).
  std::function<void(int, int)> deletePointRequested;

  int frame() const { return m_frame; }
  QListWidget* pointList() const { return m_pointList; }

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  QListWidget* m_pointList;
  QPushButton* m_delete;
  QDialogButtonBox* m_buttons;
  int m_frame = 0;
  std::vector<PointInfo> m_points;
};

}  // namespace Tessarin::CT
