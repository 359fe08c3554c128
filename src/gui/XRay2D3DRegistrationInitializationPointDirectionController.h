#pragma once
// Point-and-direction panel: an arrow (target point, direction point) in every shot and in the volume,
// optionally a second volume direction that goes with shot 0's viewing direction. The arrows' points are
// stored in the point-and-direction initialisation as soon as the user sets them; the panel rebuilds every
// annotation from there on each scene change. Helpers drawn: the rays through the shot points (3-D view,
// once initialised), the epipolar lines of each shot's target in the other shots, shot 0's viewing
// direction. A slider turns the pose about the volume direction through the volume target point.
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "Core/Signal.h"
#include "GL/GlObject.h"
#include "Widgets/Manipulators.h"
#include "gui/XRay2D3DRegistrationInitializationController.h"

class QPushButton;
class QSlider;

namespace Tessarin {
class InteractiveView;
class SharedImage;
}  // namespace Tessarin

namespace Tessarin::CT {

class XRay2D3DRegistrationInitializationPointDirection;

class XRay2D3DRegistrationInitializationPointDirectionController : public XRay2D3DRegistrationInitializationController,
                                                                   public ManipulatorListener,
                                                                   public SignalReceiver {
public:
  using Points = std::vector<Eigen::Vector3d>;
  using ArrowObject = Interactive<GlArrow, Manipulator>;
  using LineObject = Interactive<GlLine, Manipulator>;

  XRay2D3DRegistrationInitializationPointDirectionController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
                                                             XRay2D3DRegistrationInitialization& initialization,
                                                             MainWindowBase& mainWindow);
  ~XRay2D3DRegistrationInitializationPointDirectionController() override;

  std::string name() const override { return "Point + Direction"; }
  XRay2D3DRegistrationAlgorithm::InitializationMode initializationMode() const override {
    return XRay2D3DRegistrationAlgorithm::PointDirection;
  }
  void afterInitialization() override { m_annotationsVisible = true; }
  void onSceneChanged() override;
  void setAnnotationsVisible(bool visible) override;
  void onManipulatorEvent(Manipulator* manipulator, void* event) override;

  ArrowObject* addShotAnnot(int i);
  void updateShotAnnot(int i, Points const& points);
  void unsetShotAnnot(int i);
  ArrowObject* addVolumeAnnot();
  void updateVolumeAnnot(Points const& points);
  void unsetVolumeAnnot();
  ArrowObject* addVolumeSecondDirectionAnnot();
  void updateVolumeSecondDirectionAnnot(Points const& points);
  void unsetVolumeSecondDirectionAnnot();
  void updateEpipolarLinesAnnot(int j);
  void updateTargetPointRaysAnnot(int k);
  void updateShot0Annot();
  /// The slider's rotation: `degrees` about the volume direction, from the shortest-arc alignment.
  void rotateVolume(int degrees);

  /// The new iso-matrix of the manual rotation (T^-1), or nothing without two volume points.
  static Eigen::Matrix4d rotatedIsoMatrix(Eigen::Matrix4d const& iso, Eigen::Vector3d const& a, Eigen::Vector3d const& b,
                                          double degrees);

  // Read by tests.
  ArrowObject* arrow(SharedImage const* image, std::string const& role) const;
  LineObject* targetRay(int k) const { return m_targetRays[std::size_t(k)].get(); }
  int numTargetRays() const { return int(m_targetRays.size()); }
  GlLine* epipolarLine(int j, int k) const { return m_epipolarLines[std::size_t(j)][std::size_t(k)].get(); }
  ArrowObject* shot0Arrow() const { return m_shot0Arrow.get(); }
  bool shotSettled(int i) const { return m_shotSettled[std::size_t(i)]; }
  bool annotationsVisible() const { return m_annotationsVisible; }
  QSlider* slider() const { return m_slider; }
  QPushButton* addShotsButton() const { return m_addShots; }
  QPushButton* unsetShotsButton() const { return m_unsetShots; }
  QPushButton* addVolumeButton() const { return m_addVolume; }
  QPushButton* unsetVolumeButton() const { return m_unsetVolume; }
  QPushButton* addSecondButton() const { return m_addSecond; }
  QPushButton* unsetSecondButton() const { return m_unsetSecond; }
  QPushButton* visibilityButton() const { return m_visibility; }

private:
  struct Arrow {
    SharedImage* image;
    std::string role;
    std::unique_ptr<ArrowObject> object;
  };
  XRay2D3DRegistrationAlgorithm& driver() const;
  SharedImage* shotImage(int i) const;
  SharedImage* volumeImage() const;
  int focusedShot() const;
  ArrowObject* addArrow(SharedImage* image, std::string const& role, Eigen::Vector3d const& color, bool in2D);
  void updateArrow(ArrowObject* arrow, Points const& points, bool in2D);
  void removeArrows(SharedImage* image, std::string const& role, bool in2D);
  /// Stores points when they differ from `stored`; true when they did.
  bool store(Points& stored, Points const& points);
  void emitParametersChanged();
  void onSelectionChanged();
  void showAnnotationsText();
  InteractiveView* view3D() const;

  XRay2D3DRegistrationInitializationPointDirection* m_pointDirection = nullptr;
  std::vector<Arrow> m_arrows;
  std::vector<std::unique_ptr<LineObject>> m_targetRays;
  std::vector<std::vector<std::unique_ptr<GlLine>>> m_epipolarLines;
  std::unique_ptr<ArrowObject> m_shot0Arrow;
  InteractiveView* m_3dView = nullptr;  // where the rays and the first-shot arrow were added
  std::vector<bool> m_shotSettled;
  bool m_annotationsVisible = true;
  QPushButton *m_addShots = nullptr, *m_unsetShots = nullptr, *m_addVolume = nullptr, *m_unsetVolume = nullptr,
              *m_addSecond = nullptr, *m_unsetSecond = nullptr, *m_visibility = nullptr;
  QSlider* m_slider = nullptr;
};

}  // namespace Tessarin::CT
