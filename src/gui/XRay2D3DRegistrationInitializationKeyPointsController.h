#pragma once
// Key-point panel: named landmarks marked in the volume and in every shot, one row per name
// (internal::KeyPointWidgetInternal). The rows are rebuilt from the positions stored in the key-point
// initialisation on every scene change; after a placement in a shot the 2-D view moves on to the next shot
// that still waits for a point. Names are ASCII letters and digits only, typed or imported, since they
// become configuration keys; an empty name field gives the next number after the largest numeric name.
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "Core/Signal.h"
#include "gui/XRay2D3DRegistrationInitializationController.h"

class QLineEdit;
class QPushButton;

namespace Tessarin::CT {

namespace internal {
class KeyPointWidgetInternal;
}

class XRay2D3DRegistrationInitializationKeyPointsController : public XRay2D3DRegistrationInitializationController,
                                                              public SignalReceiver {
public:
  XRay2D3DRegistrationInitializationKeyPointsController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
                                                        XRay2D3DRegistrationInitialization& initialization,
                                                        MainWindowBase& mainWindow);
  ~XRay2D3DRegistrationInitializationKeyPointsController() override;

  std::string name() const override { return "Key Points"; }
  XRay2D3DRegistrationAlgorithm::InitializationMode initializationMode() const override {
    return XRay2D3DRegistrationAlgorithm::KeyPoints;
  }
  void afterInitialization() override;
  void onSceneChanged() override { updateWidget(); }
  void setAnnotationsVisible(bool visible) override;

  void updateWidget();
  void onShotKeypointsSet(int shot);

  bool annotationsVisible() const { return m_annotationsVisible; }
  int keyCounter() const { return m_keyCounter; }
  XRay2D3DRegistrationInitialization& initialization() const { return m_initialization; }
  /// The rows in their order.
  std::vector<internal::KeyPointWidgetInternal*> rows() const;
  internal::KeyPointWidgetInternal* row(std::string const& name) const;

  /// The text a key name keeps: ASCII letters and digits (what the name field accepts).
  static std::string sanitizedName(std::string const& name);

  /// Replaces the Yes/No question box (tests, scripted runs): gets title and text, returns Yes.
  using QuestionHandler = std::function<bool(QString const& title, QString const& text)>;
  void setQuestionHandler(QuestionHandler handler) { m_question = std::move(handler); }

  QLineEdit* nameEdit() const { return m_nameEdit; }
  QPushButton* loadButton() const { return m_loadButton; }
  QPushButton* addButton() const { return m_addButton; }
  QPushButton* visibilityButton() const { return m_visibilityButton; }
  QPushButton* clearAllButton() const { return m_clearAllButton; }

private:
  internal::KeyPointWidgetInternal* createRow(std::string const& name, int position);
  std::string nextName();
  void onAdd();
  void onLoad();
  void onToggleVisibility();
  void onClearAll();
  XRay2D3DRegistrationAlgorithm* driver() const;

  XRay2D3DRegistrationInitializationKeyPoints* m_keyPoints = nullptr;
  bool m_annotationsVisible = true;
  int m_keyCounter = 0;
  QLineEdit* m_nameEdit = nullptr;
  QPushButton* m_loadButton = nullptr;
  QPushButton* m_addButton = nullptr;
  QPushButton* m_visibilityButton = nullptr;
  QPushButton* m_clearAllButton = nullptr;
  QuestionHandler m_question;
};

}  // namespace Tessarin::CT
