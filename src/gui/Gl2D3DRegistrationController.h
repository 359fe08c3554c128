#pragma once
// Controller of the DRR registration: shows each DRR beside its shot in one 2-D view, or one view per shot
// ("multiple DRRs"), optionally with the shot's weight image or the local similarity image, and puts the
// current similarity in the status bar ("Similarity %1"). The DRRs, weights and similarity come from the
// "DRR registration", the compute buttons optimise the "optimisation registration"; both are the
// controlled registration unless an embedding controller points them at another resolution level.
// Views this controller made are removed from the display and deleted when no longer needed.
// Tests: tests/gui/RegistrationControllersTest.cpp.
#include <QPointer>

#include <memory>
#include <vector>

#include "Core/Signal.h"
#include "Widgets/AlgorithmControllers.h"

class QCheckBox;

namespace Tessarin {
class Data;
class ImageView2D;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamGeometryController;
class GeometryAlgorithmController;
class Gl2D3DRegistration;

class Gl2D3DRegistrationController : public DefaultAlgorithmController {
public:
  explicit Gl2D3DRegistrationController(Gl2D3DRegistration* registration);
  ~Gl2D3DRegistrationController() override;

  void init() override;
  /// Recomputes the similarity and refreshes every view.
  void selectionChanged();
  void setRegDRR(Gl2D3DRegistration& registration);
  void setRegOptimize(Gl2D3DRegistration& registration);
  void transformationChanged(Data const* data);

  void onGeometryChanged() { selectionChanged(); }
  void onWeightsChanged();
  ImageView2D* view() const { return m_views.empty() ? nullptr : m_views.front(); }
  std::vector<ImageView2D*> views() const { return m_views; }
  void setMultipleDRRs(bool multipleDRRs);
  /// Weight set i, null out of range.
  SharedImageSet* weightImage(int which) const;
  int weightImageCount() const { return int(m_weightSets.size()); }
  SharedImageSet* projectionSet(int i) const;

  void onCompute() override;
  void onAlgorithmParametersChanged() override;
  void updatePropertiesWidget() override;
  void onParameterChanged(std::string const& name) override;

  Gl2D3DRegistration* registration() const { return m_registration; }
  Gl2D3DRegistration* regDRR() const { return m_regDRR; }
  Gl2D3DRegistration* regOptimize() const { return m_regOptimize; }
  ConeBeamGeometryController* geometryEditor() const { return m_geometryEditor.get(); }
  QCheckBox* weightsBox() const { return m_weightsBox; }
  QCheckBox* similarityBox() const { return m_similarityBox; }
  /// The similarity shown last.
  double lastSimilarity() const { return m_lastSimilarity; }

  Signal<> geometryChanged;

private:
  ImageView2D* newView();
  void deleteView(ImageView2D* view);
  void fillParameterList();
  void onShowWeights(bool checked);
  void onShowSimilarity(bool checked);
  void onCopyDrr();
  void onReset();
  void hide(SharedImageSet* set);

  Gl2D3DRegistration* m_registration;
  bool m_multipleDRRs = false;
  QCheckBox* m_similarityBox = nullptr;
  QCheckBox* m_weightsBox = nullptr;
  Gl2D3DRegistration* m_regDRR;
  Gl2D3DRegistration* m_regOptimize;
  std::unique_ptr<ConeBeamGeometryController> m_geometryEditor;
  std::vector<ImageView2D*> m_views;
  std::vector<std::unique_ptr<SharedImageSet>> m_projectionSets;
  std::vector<std::unique_ptr<SharedImageSet>> m_weightSets;
  // Window controllers this one borrows: either may be closed first.
  QPointer<GeometryAlgorithmController> m_geometryAlgorithmController;
  double m_lastSimilarity = 0.0;
  bool m_ready = false;
};

}  // namespace Tessarin::CT
