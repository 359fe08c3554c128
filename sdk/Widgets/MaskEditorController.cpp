/*
 * Keeps a small form and the MaskEditor in step in both directions. init builds the widgets and
 * connects them, then selectionChanged fills them from the editor with their signals blocked. A
 * user's edit goes the other way, through onTypeChosen or onBoxEdited, into the editor's mask or
 * its Properties.
 */
#include "Widgets/MaskEditorController.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QVBoxLayout>

#include "Core/Properties.h"
#include "Lib/MaskEditor.h"
#include "Widgets/NumberSpinBox.h"

namespace Tessarin {

MaskEditorController::MaskEditorController(MaskEditor* editor)
    : DefaultAlgorithmController(editor, QString(), false, false), m_editor(editor) {}

MaskEditorController::~MaskEditorController() = default;

void MaskEditorController::init() {
  DefaultAlgorithmController::init();
  auto* form = new QFormLayout;
  m_type = new QComboBox(this);
  m_type->setObjectName("maskType");
  m_type->addItems({tr("None"), tr("Box")});
  form->addRow(tr("Mask"), m_type);
  char const* names[4] = {"minX", "minY", "maxX", "maxY"};
  for (int i = 0; i < 4; ++i) {
    // "3e-2" arrives whole; what is no number in range is refused with the reason.
    m_box[i] = new NumberSpinBox(this);
    m_box[i]->setObjectName(names[i]);
    m_box[i]->setRange(-1, 2);
    m_box[i]->setSignificantDigits(7);
    m_box[i]->fitText("-0.1234567");
    m_box[i]->setSingleStep(0.01);
    form->addRow(names[i], m_box[i]);
    connect(m_box[i], QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this] { onBoxEdited(); });
  }
  layout()->addLayout(form);
  connect(m_type, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int i) { onTypeChosen(i); });
  selectionChanged();
}

void MaskEditorController::selectionChanged() {
  // Counted before the guard, so a call made ahead of init, while m_type is still null, raises the
  // count too.
  ++m_refreshCount;
  if (!m_type || !m_editor) return;
  bool const hasBox = m_editor->mask(-1) != nullptr;
  QSignalBlocker block(m_type);
  m_type->setCurrentIndex(hasBox ? 1 : 0);
  Properties p;
  m_editor->configuration(&p);
  Eigen::Vector3d lo(0, 0, 0), hi(1, 1, 1);
  p.param("min", lo);
  p.param("max", hi);
  double const v[4] = {lo.x(), lo.y(), hi.x(), hi.y()};
  for (int i = 0; i < 4; ++i) {
    // Unblocked, setting minX could run onBoxEdited while maxX and maxY still show old values, and
    // store that mixture.
    QSignalBlocker b(m_box[i]);
    m_box[i]->setValue(v[i]);
    m_box[i]->setEnabled(hasBox);
  }
}

void MaskEditorController::onTypeChosen(int index) {
  if (!m_editor) return;
  m_editor->setMaskType(index == 1 ? MaskEditor::Box : MaskEditor::None, -1);
  // Reading back enables or disables the number boxes, and the type shows what the editor really
  // holds.
  selectionChanged();
}

void MaskEditorController::onBoxEdited() {
  if (!m_editor || !m_editor->mask(-1)) return;
  // Starting from the stored configuration keeps the z of min and max, since the form edits x and
  // y alone.
  Properties p;
  m_editor->configuration(&p);
  Eigen::Vector3d lo(0, 0, 0), hi(1, 1, 1);
  p.param("min", lo);
  p.param("max", hi);
  lo.x() = m_box[0]->value(), lo.y() = m_box[1]->value();
  hi.x() = m_box[2]->value(), hi.y() = m_box[3]->value();
  p.setParam("min", lo);
  p.setParam("max", hi);
  m_editor->configure(&p);
}

}  // namespace Tessarin
