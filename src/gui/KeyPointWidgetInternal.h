#pragma once
// One row of the key-point panel: a named landmark marked once in the volume and once in every X-ray
// shot. The row keeps the stored positions (in the key-point initialisation), the point annotations the
// user drags and the guide lines derived from them (epipolar lines, back-projected rays, error lines) in
// step. Per shot the point is waiting (annotation, nothing stored), placed (stored) or absent (no
// annotation); the row owns everything it draws and leaves the stored positions alone when it dies.
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "Core/Signal.h"
#include "GL/GlObject.h"
#include "Widgets/Manipulators.h"

class QPushButton;

namespace Tessarin {
class ImageView2D;
class InteractiveView;
class MainWindowBase;
class ViewGroup;
}  // namespace Tessarin

namespace Tessarin::CT {

class XRay2D3DRegistrationAlgorithm;
class XRay2D3DRegistrationInitializationKeyPoints;
class XRay2D3DRegistrationInitializationKeyPointsController;

namespace internal {

/// The 3-D view of the group, picked by its view type (not by its place in the group); null when none.
InteractiveView* find3DView(ViewGroup& group);

class KeyPointWidgetInternal : public QWidget, public ManipulatorListener, public SignalReceiver {
public:
  using PointObject = Interactive<GlPoint, Manipulator>;
  using LineObject = Interactive<GlLine, Manipulator>;

  KeyPointWidgetInternal(QWidget* parent, int shotCount, std::string keyName,
                         XRay2D3DRegistrationInitializationKeyPointsController* panel, MainWindowBase* mainWindow,
                         ImageView2D* view2D, ViewGroup* viewGroup);
  ~KeyPointWidgetInternal() override;

  std::string const& keyName() const { return m_keyName; }

  void addShotAnnot(int i);
  void updateShotAnnot(int i, Eigen::Vector3d const& position);
  void unsetShotAnnot(int i);
  void addVolumeAnnot();
  void updateVolumeAnnot(Eigen::Vector3d const& position);
  void unsetVolumeAnnot();
  void updateEpipolarLineAnnot(int j);
  void unsetEpipolarLineAnnot(int j);
  void updateTargetPointRays(int i);
  void updateShotErrorLineAnnot(int i);
  void clearKeyPoint();
  void afterInitialization();
  void onManipulatorEvent(Manipulator* manipulator, void* event) override;

  /// Visibility of every display object from the panel's flag, the focused shot and "initialized".
  void refreshVisibility();
  /// Takes every display object out of the views and ends the row's connections (the stored positions
  /// stay); what the destructor does, for a row that is deleted later.
  void releaseDisplay();

  /// After the user set, moved or removed the point of a shot.
  Signal<int> shotKeyPointSet;

  // Read by the panel and by tests.
  bool shotSettled(int i) const { return m_shotSettled[std::size_t(i)]; }
  PointObject* shotPoint(int i) const { return m_shotPoints[std::size_t(i)].get(); }
  PointObject* volumePoint() const { return m_volumePoint.get(); }
  LineObject* targetRay(int i) const { return m_targetRays[std::size_t(i)].get(); }
  LineObject* errorLine(int i) const { return m_errorLines[std::size_t(i)].get(); }
  LineObject* epipolarLine(int j, int k) const { return m_epipolarLines[std::size_t(j)][std::size_t(k)].get(); }
  QPushButton* shotButton(int i) const { return m_shotButtons[std::size_t(i)]; }
  QPushButton* volumeButton() const { return m_volumeButton; }
  QPushButton* reloadButton() const { return m_reloadButton; }
  QPushButton* clearButton() const { return m_clearButton; }

private:
  XRay2D3DRegistrationAlgorithm* driver() const;
  int focusedShot() const;
  bool annotationsShown() const;
  bool initialized() const;
  std::unique_ptr<PointObject> makePoint();
  void removeShotPoint(int i);
  void removeVolumePoint();
  void removeErrorLine(int i);
  void removeRay(int i);
  void removeEpipolarLine(int j, int k);
  void onShotButton(int i, bool checked);
  void onVolumeButton(bool checked);
  void onReload();
  void onSelectionChanged();
  void redraw2D();
  void redraw3D();

  std::string m_keyName;
  int m_shotCount;
  XRay2D3DRegistrationInitializationKeyPointsController* m_panel;
  MainWindowBase* m_mainWindow;
  ImageView2D* m_view2D;
  ViewGroup* m_viewGroup;
  XRay2D3DRegistrationInitializationKeyPoints* m_keyPoints = nullptr;
  std::vector<QPushButton*> m_shotButtons;
  QPushButton* m_volumeButton = nullptr;
  QPushButton* m_reloadButton = nullptr;
  QPushButton* m_clearButton = nullptr;
  std::vector<std::unique_ptr<PointObject>> m_shotPoints;
  std::unique_ptr<PointObject> m_volumePoint;
  std::vector<std::unique_ptr<LineObject>> m_targetRays;
  InteractiveView* m_rayView = nullptr;  // where the rays were added
  std::vector<std::unique_ptr<LineObject>> m_errorLines;
  std::vector<std::vector<std::unique_ptr<LineObject>>> m_epipolarLines;
  std::vector<bool> m_shotSettled;
};

}  // namespace internal
}  // namespace Tessarin::CT
