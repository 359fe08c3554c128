#pragma once
// Manual pose panel: a translate / rotate gizmo in the 3-D view on a proxy whose pose is the inverse of the
// shots' iso-matrix, Reset (to the last initialisation, else to where the level-0 registration started),
// "Move to center" (keeps the rotation, re-centres on the volume) and a draggable rotation-centre marker.
// ManualInitializationViewInteraction moves the pose from the X-ray views themselves: with the space key
// on, drags rotate about a pivot, pan parallel to the detector or (Control) roll about the pivot's ray; the
// wheel moves along that ray; a double click picks a pivot on a mesh annotation or the brightest voxel.
// Every step rewrites the iso-matrix from the pose at the press and emits the driver's geometryChanged.
#include <memory>
#include <optional>
#include <string>

#include <Eigen/Core>
#include <QPoint>

#include "Core/LineSegment.h"
#include "Core/Signal.h"
#include "GL/GlObject.h"
#include "Widgets/Manipulators.h"
#include "Widgets/Views.h"
#include "gui/XRay2D3DRegistrationInitializationController.h"

class QMouseEvent;
class QPushButton;
class QToolButton;

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConeBeamGeometry;
class GlProjectiveObject;

class XRay2D3DRegistrationManualInitializationController : public XRay2D3DRegistrationInitializationController,
                                                           public SignalReceiver,
                                                           public ManipulatorListener {
public:
  /// The pose proxy the gizmo moves: matrix() is the inverse of the iso-matrix, setMatrix(M) sets iso = M^-1.
  class CBGeometryWrapper : public Gl3DObject {
  public:
    CBGeometryWrapper(ConeBeamGeometry& geometry, SharedImageSet const& volume);
    ~CBGeometryWrapper() override;
    void draw(GlView const&) override {}
    Eigen::AlignedBox3d bounds() const override;
    void setMatrix(Eigen::Matrix4d const& m) override;
    Eigen::Matrix4d matrix() const override;
    std::string typeName() const override { return "CBGeometryWrapper"; }
    Eigen::Vector3d center() const override { return Eigen::Vector3d::Zero(); }
    /// Five times the volume's extent, so the gizmo stands clear of it.
    Eigen::Vector3d extent() const override;
    /// After every setMatrix.
    Signal<> signalMatrixChanged;

  private:
    ConeBeamGeometry& m_geometry;
    SharedImageSet const& m_volume;
    mutable Eigen::Matrix4d m_cached = Eigen::Matrix4d::Identity();
  };

  class ManualInitializationViewInteraction : public ViewInteraction {
  public:
    ManualInitializationViewInteraction(ImageView2D& view, XRay2D3DRegistrationAlgorithm& driver,
                                        MainWindowBase& mainWindow, int shotIndex);
    ~ManualInitializationViewInteraction() override;

    void setSisIndex(int index);
    bool sceneEvent(QEvent* e) override;
    bool changePose(QMouseEvent* e, Eigen::Vector2d const& delta);
    /// The pose change of a step: M Q with M the press model matrix and Q about the pivot (see .cpp).
    Eigen::Matrix4d transformation(Eigen::Vector3d const& t, Eigen::Vector3d const& angles,
                                   std::optional<Eigen::Vector3d> axis) const;
    /// A new pivot on a ray (source to detector): a mesh crossing, else the brightest sampled voxel.
    Eigen::Vector3d findIntersection(Geometry::LineSegment const& ray) const;

    bool active() const { return m_active; }
    Eigen::Vector3d const& pivot() const { return m_pivot; }
    void setPivot(Eigen::Vector3d const& p);
    int shotIndex() const { return m_shotIndex; }
    double rotationSensitivity() const { return m_rotationSensitivity; }
    GlPoint& pivotMarker() const { return *m_marker; }

  private:
    int workingShot() const;
    void applyStep(Eigen::Matrix4d const& T);
    /// The first ray through the pivot's projection in the working shot.
    std::optional<Geometry::LineSegment> pivotRay() const;

    bool m_dragged = false;
    QPoint m_pressPosition{0, 0};
    Qt::MouseButton m_pressedButton = Qt::NoButton;
    Eigen::Matrix4d m_pressModelMatrix = Eigen::Matrix4d::Identity();
    double m_rotationSensitivity = 0.2;
    Eigen::Vector3d m_pivot = Eigen::Vector3d::Zero();
    bool m_active = false;
    int m_shotIndex;
    ImageView2D& m_view2D;
    XRay2D3DRegistrationAlgorithm& m_driver;
    MainWindowBase& m_mainWindow;
    std::unique_ptr<GlPoint> m_marker;
    std::unique_ptr<GlProjectiveObject> m_projectedMarker;
  };

  XRay2D3DRegistrationManualInitializationController(ConeBeamGeometry& geometry, QWidget* parent, ImageView2D& view,
                                                     ViewGroup& viewGroup,
                                                     XRay2D3DRegistrationInitialization& initialization,
                                                     MainWindowBase& mainWindow);
  ~XRay2D3DRegistrationManualInitializationController() override;

  std::string name() const override { return "Manual"; }
  void setAnnotationsVisible(bool visible) override;
  void onManipulatorEvent(Manipulator* manipulator, void* event) override;

  // Read by tests.
  MeshManipulator& meshManipulator() const { return *m_meshManipulator; }
  CBGeometryWrapper& proxy() { return m_proxy; }
  Interactive<GlPoint, Manipulator>* rotationCenterObject() const { return m_rotationCenter.get(); }
  QToolButton* translateButton() const { return m_translate; }
  QToolButton* rotateButton() const { return m_rotate; }
  QToolButton* resetButton() const { return m_reset; }
  QPushButton* moveToCenterButton() const { return m_moveToCenter; }
  QPushButton* showRotationCenterButton() const { return m_showRotationCenter; }

private:
  XRay2D3DRegistrationAlgorithm& driver() const { return *m_driver; }
  void refreshRotationCenter();
  void onReset();
  void onMoveToCenter();

  ConeBeamGeometry& m_geometry;
  XRay2D3DRegistrationAlgorithm* m_driver = nullptr;
  CBGeometryWrapper m_proxy;
  MeshManipulator* m_meshManipulator = nullptr;  // owned by the proxy's view object
  std::unique_ptr<Interactive<CBGeometryWrapper, MeshManipulator>> m_proxyObject;
  std::unique_ptr<Interactive<GlPoint, Manipulator>> m_rotationCenter;
  QToolButton* m_rotate = nullptr;
  QToolButton* m_translate = nullptr;
  QToolButton* m_reset = nullptr;
  QPushButton* m_moveToCenter = nullptr;
  QPushButton* m_showRotationCenter = nullptr;
};

}  // namespace Tessarin::CT
