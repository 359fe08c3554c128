#pragma once
// Controller of the mask editor: the mask type of the focus frame (none or box) and its box in
// normalised image coordinates. `selectionChanged` refreshes the form from the focus frame (silently);
// owners call it whenever the focus frame or the masks may have changed.
#include "Widgets/AlgorithmControllers.h"

class QComboBox;

namespace Tessarin {

class MaskEditor;
class NumberSpinBox;

class MaskEditorController : public DefaultAlgorithmController {
public:
  explicit MaskEditorController(MaskEditor* editor);
  ~MaskEditorController() override;

  void init() override;
  void selectionChanged();
  /// How often the form was refreshed.
  int refreshCount() const { return m_refreshCount; }
  QComboBox* typeBox() const { return m_type; }

private:
  void onTypeChosen(int index);
  void onBoxEdited();
  MaskEditor* m_editor;
  QComboBox* m_type = nullptr;
  NumberSpinBox* m_box[4] = {};
  int m_refreshCount = 0;
};

}  // namespace Tessarin
