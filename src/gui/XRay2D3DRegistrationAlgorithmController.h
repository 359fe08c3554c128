#pragma once
// Controller of the X-ray 2D-3D registration driver: lays out the shots' 2-D view and the volume's view
// group, offers the pose-initialisation panels (a mode selector over four slots), the iso-matrix editor
// and the history table, and embeds the shots' geometry editor, the DRR registration controller of the
// current resolution level and the mask editor. The optimisation dialog runs one level at a time; one
// "show masks" switch keeps the masking of shots, DRRs and weights of every level in step.
//
// Ownership: the driver owns its nested algorithms; this controller owns the controllers it built for
// them (the main window only shows them), so each object has exactly one owner.
// The built-in panels and the pose interaction of the X-ray views are made through registered makers, so
// this controller does not depend on their classes. Tests: tests/gui/RegistrationControllersTest.cpp.
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "Core/Signal.h"
#include "Widgets/AlgorithmControllers.h"

class QCheckBox;
class QComboBox;
class QTabWidget;
class QTableView;
class QVBoxLayout;

namespace Tessarin {
class Data;
class ImageView2D;
class MaskEditorController;
class TransformationMatrixWidget;
class ViewGroup;
class ViewInteraction;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamGeometryController;
class Gl2D3DRegistrationController;
class XRay2D3DRegistrationAlgorithm;
class XRay2D3DRegistrationInitializationController;
namespace internal {
class HistoryEntryTableModel;
}

class XRay2D3DRegistrationAlgorithmController : public DefaultAlgorithmController {
public:
  using Panel = XRay2D3DRegistrationInitializationController;
  /// Makes the built-in panel of a slot (0 manual, 1 point and direction, 2 key points); null: none.
  using PanelMaker = std::function<std::unique_ptr<Panel>(int slot, XRay2D3DRegistrationAlgorithm&, ImageView2D&,
                                                          ViewGroup&, MainWindowBase&)>;
  /// The pose interaction of an X-ray view (shot index, -1 for the single view) and how to give an
  /// existing one another shot index (false when the interaction is not of that kind).
  struct ViewInteractionMaker {
    std::function<std::unique_ptr<ViewInteraction>(ImageView2D&, XRay2D3DRegistrationAlgorithm&, MainWindowBase*, int)>
        make;
    std::function<bool(ViewInteraction&, int)> setShotIndex;
  };
  /// Replace the built-in panels and pose interaction (tests); an empty maker restores the built-in one.
  static void setPanelMaker(PanelMaker maker);
  static void setViewInteractionMaker(ViewInteractionMaker maker);

  XRay2D3DRegistrationAlgorithmController(XRay2D3DRegistrationAlgorithm* algorithm, ViewGroup* viewGroup = nullptr,
                                          ImageView2D* view = nullptr);
  ~XRay2D3DRegistrationAlgorithmController() override;

  void init() override;
  void onSceneChanged();
  void onResolutionLevelChanged(int currentResolution);
  void onCompute() override;
  void updatePropertiesWidget() override;
  void onAlgorithmParametersChanged() override;
  void onParameterChanged(std::string const& name) override;
  void setCustomInitializationController(std::unique_ptr<Panel>&& panel);
  void dataRemoved(Data* data);

  Signal<> sceneChanged;

  // Access for embedding code and tests.
  XRay2D3DRegistrationAlgorithm* registration() const { return m_algorithm; }
  ImageView2D* view2D() const { return m_view; }
  ViewGroup* viewGroup() const { return m_viewGroup; }
  bool ownsView2D() const { return m_ownView; }
  bool ownsViewGroup() const { return m_ownViewGroup; }
  bool showMasks() const { return m_showMasks; }
  Panel* panel(int slot) const { return slot >= 0 && slot < 4 ? m_panels[std::size_t(slot)].get() : nullptr; }
  QComboBox* modeSelector() const { return m_modeSelector; }
  QTabWidget* tabs() const { return m_tabs; }
  QTableView* historyView() const { return m_historyView; }
  internal::HistoryEntryTableModel* historyModel() const { return m_historyModel.get(); }
  TransformationMatrixWidget* matrixWidget() const { return m_matrixWidget; }
  ConeBeamGeometryController* geometryEditor() const { return m_geometryEditor.get(); }
  Gl2D3DRegistrationController* nestedRegistrationController() const { return m_nestedController.get(); }
  MaskEditorController* maskEditorController() const { return m_maskController.get(); }
  QPushButton* initializeButton() const { return m_initializeButton; }
  QPushButton* finalizeButton() const { return m_finalizeButton; }
  QPushButton* showMasksButton() const { return m_showMasksButton; }
  QPushButton* multipleDrrButton() const { return m_multipleDrrButton; }
  QCheckBox* advancedBox() const { return m_advancedBox; }

protected:
  void onOptDialogRun();
  /// The shots' geometry (poses) of every level and whether they were initialised: a cancelled or failed
  /// registration leaves the shots where they were before Compute.
  std::function<void()> keepWrittenState() override;
  /// The algorithm that a removal of the shots closes (the driver itself, or an algorithm embedding it).
  virtual Algorithm* closedAlgorithm() const;

private:
  void onModeChanged(int index);
  void onMatrixChanged(Eigen::Matrix4d const& m);
  void onInitialize();
  void onShowMasks(bool checked);
  void onMultipleDrrs(bool checked);
  void onGeometryChanged();
  void onAdvanced(bool checked);
  void applyMaskDisplay();
  void installViewInteractions();
  void fillDialogParameters();

  XRay2D3DRegistrationAlgorithm* m_algorithm;
  std::unique_ptr<ConeBeamGeometryController> m_geometryEditor;
  std::unique_ptr<Gl2D3DRegistrationController> m_nestedController;
  std::unique_ptr<MaskEditorController> m_maskController;
  ImageView2D* m_view;
  ViewGroup* m_viewGroup;
  bool m_ownView = false;
  bool m_ownViewGroup = false;
  bool m_showMasks = false;
  std::array<std::unique_ptr<Panel>, 4> m_panels;
  QWidget* m_initPage = nullptr;
  QComboBox* m_modeSelector = nullptr;
  std::unique_ptr<internal::HistoryEntryTableModel> m_historyModel;
  QTabWidget* m_tabs = nullptr;
  QTableView* m_historyView = nullptr;
  TransformationMatrixWidget* m_matrixWidget = nullptr;
  QPushButton* m_initializeButton = nullptr;
  QPushButton* m_finalizeButton = nullptr;
  QPushButton* m_showMasksButton = nullptr;
  QPushButton* m_multipleDrrButton = nullptr;
  QCheckBox* m_advancedBox = nullptr;
  std::optional<int> m_dialogParameterMode;  // the parameter mode the dialog's rows were made for
  SignalConnectionHandle m_resolutionConnection, m_geometryConnection;
};

}  // namespace Tessarin::CT
