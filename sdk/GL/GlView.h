#pragma once
// Views that draw GL objects into an offscreen framebuffer on the current context and keep the read-back
// image (RGBA, top row first). Qt widgets show that image; the same code runs with no display at all.
//
// Types: 0 a 2-D image view (GlSliceView: one frame of the shown image sets, camera in millimetres from
// the frame's centre, image row 0 at the top); 1 a 3-D view (GlVolumeView: perspective orbit camera).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "GL/ViewState.h"

namespace Tessarin {

class DisplayOptions2d;
class GlObject;
class SharedImageSet;

class GlView {
public:
  GlView(int width = 256, int height = 256);
  virtual ~GlView();
  GlView(GlView const&) = delete;
  GlView& operator=(GlView const&) = delete;

  /// Draws the scene into the view's framebuffer and reads it back; needs a current context.
  virtual void render();
  virtual int type() const { return -1; }
  /// Model-view matrix of the camera.
  virtual void setMatrix(Eigen::Matrix4d const& m) { m_state.setModelView(m); }
  virtual Eigen::Matrix4d matrix() const { return m_state.modelView(); }
  virtual void resize(int width, int height);
  /// Transparency helper of 3-D views (none here: blending in draw order).
  virtual void* orderIndependentTransparency() const { return nullptr; }
  virtual std::string typeName() const { return "GlView"; }

  /// Borrowed; drawn by rendering order, then in the order added, until removed. Adding twice keeps one entry.
  void addObject(GlObject* object);
  void removeObject(GlObject* object);
  bool hasObject(GlObject const* object) const;
  std::vector<GlObject*> const& objects() const { return m_objects; }

  int width() const { return m_width; }
  int height() const { return m_height; }
  void setBackgroundColor(Eigen::Vector3d const& c) { m_background = c; }
  Eigen::Vector3d backgroundColor() const { return m_background; }

  /// The camera of the current draw; objects may replace it while they draw (ViewStateGuard restores it).
  GL::ViewState& viewState() const { return m_state; }
  /// Sets the camera for the current size (called by render before drawing).
  virtual void updateCamera() {}

  /// The user's zoom and pan over the camera a view fits to its data: window positions scaled by `zoom()`
  /// about the centre, then moved by `pan()` (normalised device units, -1..1 across the view).
  double zoom() const { return m_zoom; }
  Eigen::Vector2d pan() const { return m_pan; }
  /// Zooms by `factor` keeping the point at `ndc` (normalised device coordinates) where it is.
  void zoomAt(double factor, Eigen::Vector2d const& ndc);
  void panBy(Eigen::Vector2d const& ndc);
  /// Back to the fitted camera.
  void resetNavigation();

  /// RGBA pixels of the last render, width * height * 4 bytes, top row first.
  std::vector<unsigned char> const& image() const { return m_image; }
  /// Union of the bounds of the objects drawn (hidden ones do not count).
  Eigen::AlignedBox3d sceneBounds() const;

  /// Restores the complete view state (matrices and viewport, also in GL) when it goes.
  class ViewStateGuard {
  public:
    explicit ViewStateGuard(GlView const& view);
    ~ViewStateGuard();
    ViewStateGuard(ViewStateGuard const&) = delete;
    ViewStateGuard& operator=(ViewStateGuard const&) = delete;

  private:
    GlView const& m_view;
    GL::ViewState m_saved;
  };

protected:
  virtual void drawBackground() {}
  void drawObjects();
  /// The fitted projection with the user's zoom and pan applied (in clip space, so it suits perspective too).
  Eigen::Matrix4d navigated(Eigen::Matrix4d const& projection) const;

private:
  struct Target;
  int m_width, m_height;
  double m_zoom = 1;
  Eigen::Vector2d m_pan = Eigen::Vector2d::Zero();
  Eigen::Vector3d m_background{0, 0, 0};
  mutable GL::ViewState m_state;
  std::vector<GlObject*> m_objects;
  std::vector<unsigned char> m_image;
  std::unique_ptr<Target> m_target;
};

/// Placement of an image quad: the matrix maps the quad's plane (centre at the origin) into the world;
/// the quad spans +-halfWidth by +-halfHeight.
struct Slice {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  double halfWidth = 0, halfHeight = 0;
  /// The part of the image across the quad (0 to 1 along the image rows): strips of one image.
  double textureU0 = 0, textureU1 = 1;
};

/// Draws one frame of an image set as a textured quad (grey values through the display options' window).
class GlSliceRendererImage {
public:
  explicit GlSliceRendererImage(bool interpolate = false);
  ~GlSliceRendererImage();
  /// Ignore the image's own pose: the quad is placed by the slice matrix alone.
  void setIgnoreMatrix(bool on) { m_ignoreMatrix = on; }
  bool ignoreMatrix() const { return m_ignoreMatrix; }
  /// Draws frame `frame` (-1: focus) of the set; false when there is no such frame.
  bool draw(GlView const& view, SharedImageSet const& set, DisplayOptions2d const& options, Slice const& slice,
            int frame = -1);

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  bool m_interpolate;
  bool m_ignoreMatrix = false;
};

/// What a 2-D view shows: image sets with their display options, the first giving the frame and camera.
class GlSlice {
public:
  using Entry = std::pair<SharedImageSet*, DisplayOptions2d*>;
  std::vector<Entry> const& data() const { return m_data; }
  void setData(std::vector<Entry> data) { m_data = std::move(data); }
  /// The set drawn last, so the one the user sees: the last one holding 2-D frames (volumes are drawn by
  /// the MPR views); null when there is none. Browsing, the camera and the window act on it.
  Entry const* top() const;
  /// False when the slice takes no further data (it is locked to what it shows).
  bool acceptsData() const { return !m_locked; }
  void setLocked(bool locked) { m_locked = locked; }

private:
  std::vector<Entry> m_data;
  bool m_locked = false;
};

class GlSliceView : public GlView {
public:
  using GlView::GlView;
  int type() const override { return 0; }
  std::string typeName() const override { return "GlSliceView"; }
  GlSlice& slice() { return m_slice; }
  GlSlice const& slice() const { return m_slice; }
  /// Camera: orthographic, millimetres from the centre of the top set's focus frame, y down (row 0 on top),
  /// scaled to fit the view. Without data, +-50 mm.
  void updateCamera() override;

protected:
  void drawBackground() override;

private:
  GlSlice m_slice;
  std::unique_ptr<GlSliceRendererImage> m_renderer;
};

class GlVolumeView : public GlView {
public:
  using GlView::GlView;
  int type() const override { return 1; }
  std::string typeName() const override { return "GlVolumeView"; }
  /// Orbit camera around `center` at `distance`; angles in degrees.
  void setCamera(Eigen::Vector3d const& center, double distance, double azimuth, double elevation);
  /// Places the camera so the scene bounds fill the view (keeps the angles).
  void fitToScene();
  void updateCamera() override;

private:
  Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
  double m_distance = 500, m_azimuth = 30, m_elevation = 20;
  bool m_fitted = false;
};

}  // namespace Tessarin
