#include "Widgets/TransformationMatrixWidget.h"

#include <algorithm>
#include <cmath>

#include <QGridLayout>
#include <QLabel>

#include <Eigen/LU>

#include "Widgets/NumberSpinBox.h"
#include "Widgets/QtHelpers.h"

namespace Tessarin {

TransformationMatrixWidget::TransformationMatrixWidget(Eigen::Matrix4d const& matrix, QWidget* parent, int,
                                                       QString const& fromName, QString const& toName, int decimals,
                                                       int editableRows)
    : QWidget(parent), m_matrix(matrix), m_digits(std::max(decimals, 0) + 4) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(new QLabel(fromName + QString::fromUtf8(" \u2192 ") + toName), 0, 0, 1, 4);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      auto* box = new NumberSpinBox;
      // Whole numbers as typed ("12.25", "3e-2"); an entry from a rotation shows the digits a box holds.
      box->setSignificantDigits(m_digits);
      // Up to 100 m in translation, without arrows (the wheel and keys still step): four columns fit a
      // controller panel beside the views.
      box->setRange(-1e5, 1e5);
      box->setButtonSymbols(QAbstractSpinBox::NoButtons);
      // As narrow as a value of 10 m shows whole ("-9999.999"), not as wide as the range's ends.
      box->setMinimumWidth(box->fontMetrics().horizontalAdvance(QString("-9999.") + QString(std::max(0, decimals), '9')) + 16);
      box->setEnabled(r < 3 && ((editableRows >> r) & 1));
      m_boxes[r][c] = box;
      grid->addWidget(box, r + 1, c);
      // Told when the edit ends: a value told at each key comes back through its listeners and rewrites the
      // box while it is typed into ("1.4" became 1).
      box->setKeyboardTracking(false);
      connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this, r, c] { onEdited(r, c); });
    }
  show(m_matrix);
}

void TransformationMatrixWidget::setMatrix(Eigen::Matrix4d const& m) {
  m_matrix = m;
  show(m);
}

void TransformationMatrixWidget::setShownConvention(int convention) {
  m_convention = convention;
  show(m_matrix);
}

void TransformationMatrixWidget::show(Eigen::Matrix4d const& m) {
  Eigen::Matrix4d shown = m_convention == 1 ? Eigen::Matrix4d(m.inverse()) : m;
  // Round-off of a rotation (cos 90 degrees is 6.1e-17) reads as the 0 it stands for: an entry that small
  // beside the matrix's largest is shown as 0. The matrix keeps it; only an edit of that box replaces it.
  double const scale = shown.cwiseAbs().maxCoeff();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      NumberSpinBox* box = m_boxes[r][c];
      // The box being typed into keeps the typed text; it shows the matrix once its edit ends.
      if (QtHelpers::beingEdited(box)) continue;
      double const v = std::abs(shown(r, c)) <= scale * 1e-12 ? 0.0 : shown(r, c);
      // The shortest text that reads back as the value, with fewer digits when it would not fit in the box.
      int const room = box->minimumWidth() - 16;
      int digits = m_digits;
      while (digits > 1 && box->fontMetrics().horizontalAdvance(NumberSpinBox::format(v, digits)) > room) --digits;
      QSignalBlocker block(box);
      if (box->significantDigits() != digits) box->setSignificantDigits(digits);
      box->setValue(v);
    }
}

void TransformationMatrixWidget::onEdited(int row, int column) {
  // Only the edited entry takes the box's value: the others keep their full precision, not the boxes' rounding.
  Eigen::Matrix4d shown = m_convention == 1 ? Eigen::Matrix4d(m_matrix.inverse()) : m_matrix;
  shown(row, column) = m_boxes[row][column]->value();
  m_matrix = m_convention == 1 ? Eigen::Matrix4d(shown.inverse()) : shown;
  matrixChanged.emitSignal(m_matrix);
}

}  // namespace Tessarin
