#pragma once
// A 4x4 matrix editor: sixteen number boxes, the last row fixed. Setting the matrix is silent; an edit emits
// matrixChanged with the new matrix. The convention shown (0 the matrix itself, 1 its inverse) only changes
// what the boxes display. Each box shows its entry in the fewest digits that read back as it and fit the
// box, and an entry smaller than 1e-12 of the matrix's largest as 0; the matrix keeps the exact values.
#include <QWidget>

#include <Eigen/Core>

#include "Core/Signal.h"
#include "Widgets/NumberSpinBox.h"

namespace Tessarin {

class TransformationMatrixWidget : public QWidget {
public:
  TransformationMatrixWidget(Eigen::Matrix4d const& matrix, QWidget* parent, int flags, QString const& fromName,
                             QString const& toName, int decimals, int editableRows);
  void setMatrix(Eigen::Matrix4d const& m);
  Eigen::Matrix4d matrix() const { return m_matrix; }
  void setShownConvention(int convention);
  int shownConvention() const { return m_convention; }
  NumberSpinBox* box(int row, int col) const { return m_boxes[row][col]; }

  Signal<Eigen::Matrix4d> matrixChanged;

private:
  void show(Eigen::Matrix4d const& m);
  void onEdited(int row, int column);
  Eigen::Matrix4d m_matrix;
  int m_convention = 0;
  /// Significant digits a box shows at most.
  int m_digits;
  NumberSpinBox* m_boxes[4][4];
};

}  // namespace Tessarin
