#include "Widgets/Views.h"

#include <QDoubleSpinBox>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QBoxLayout>
#include <QImage>
#include <QMenu>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "GL/Context.h"
#include "GL/GlObject.h"
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "Widgets/NumberSpinBox.h"

namespace Tessarin {

// --- MPR views: world-aligned planes through a volume, in radiological orientation ---------------------
namespace {
/// Screen directions of MPR view `axis` in the LPS world: the axial view (0 0 1) seen from the feet, anterior
/// up and the patient's left on the right; the coronal view from the front (left on the right, superior up);
/// the sagittal view from the patient's left (anterior on the left, superior up). Slices step along +axis.
struct MprAxes {
  Eigen::Vector3d right, up, normal;
};
MprAxes mprAxes(int axis) {
  MprAxes a;
  a.normal = Eigen::Vector3d::Unit(axis);
  switch (axis) {
    case 0: a.right = Eigen::Vector3d::UnitY(); a.up = Eigen::Vector3d::UnitZ(); break;
    case 1: a.right = Eigen::Vector3d::UnitX(); a.up = Eigen::Vector3d::UnitZ(); break;
    default: a.right = Eigen::Vector3d::UnitX(); a.up = -Eigen::Vector3d::UnitY(); break;
  }
  return a;
}

/// The patient direction a world direction points to most (LPS: +x left, +y posterior, +z superior).
char const* patientLetter(Eigen::Vector3d const& d) {
  static char const* const positive[3] = {"L", "P", "S"};
  static char const* const negative[3] = {"R", "A", "I"};
  Eigen::Index k = 0;
  d.cwiseAbs().maxCoeff(&k);
  return d[k] >= 0 ? positive[k] : negative[k];
}

/// A volume's sampling grid in the world: its world bounding box, and along each world axis the spacing of
/// the volume axis closest to it and the number of samples (the voxel counts, for a volume without rotation).
struct MprGrid {
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
  Eigen::Vector3d step = Eigen::Vector3d::Ones();
  Eigen::Vector3i count = Eigen::Vector3i::Zero();
  Eigen::Vector3d extent() const { return count.cast<double>().cwiseProduct(step); }
};
MprGrid mprGrid(SharedImage const& img) {
  ImageDescriptorWorld const d = img.descriptorWorld();
  Eigen::Vector3i const n = d.size();
  Eigen::Matrix4d const toWorld = d.pixelToWorldMatrix();
  Eigen::AlignedBox3d box;
  for (int corner = 0; corner < 8; ++corner) {
    Eigen::Vector3d p;
    for (int a = 0; a < 3; ++a) p[a] = (corner >> a & 1) ? n[a] - 0.5 : -0.5;
    box.extend((toWorld * p.homogeneous()).head<3>());
  }
  MprGrid g;
  g.center = box.center();
  Eigen::Vector3d const size = box.sizes();
  for (int k = 0; k < 3; ++k) {
    Eigen::Index a = 0;
    toWorld.block<1, 3>(k, 0).cwiseAbs().maxCoeff(&a);
    g.step[k] = std::max(1e-9, toWorld.block<3, 1>(0, a).norm());
    g.count[k] = std::max(1, static_cast<int>(std::lround(size[k] / g.step[k])));
  }
  return g;
}

/// A volume drawn without a window takes its own range as the window, shared by the three tiles: each tile
/// used its slice's range, so a slice that missed the phantom's beads stayed black ("W 1 L -1024") beside one
/// that crossed them. A uniform volume (a reconstruction not computed yet) is left unset. Above 2^24 values
/// every k-th one is read, so the first draw of a large volume stays quick.
void windowFromRange(SharedImageSet& volume, MemImage const& mem) {
  DisplayOptions2d& options = volume.components().getOrCreate<DisplayOptions2d>();
  if (options.isWindowingInitialized()) return;
  std::size_t const n = mem.elementCount();
  std::size_t const step = std::max<std::size_t>(1, n >> 24);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::size_t i = 0; i < n; i += step) {
    double const v = mem.elementAsDouble(i);
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!(hi > lo)) return;
  options.p_window.setValue(hi - lo);
  options.p_level.setValue((lo + hi) / 2);
}

class GlMprView : public GlView {
public:
  GlMprView(int axis) : GlView(200, 200), m_axis(axis) {}
  int type() const override { return 2; }
  std::string typeName() const override { return "GlMprView"; }
  /// The data shown by the view group; the first volume among them is drawn (looked up at each draw,
  /// so a set that becomes a volume later, such as a reconstruction filled by its first run, shows).
  void setVisibleData(std::vector<Data*> const* visible) { m_visible = visible; }
  SharedImageSet* volume() const {
    if (!m_visible) return nullptr;
    for (Data* d : *m_visible)
      if (auto* set = dynamic_cast<SharedImageSet*>(d); set && set->kind() == Data::VOLUME) return set;
    return nullptr;
  }
  SharedImage* image() const {
    SharedImageSet* v = volume();
    return v ? v->get(0) : nullptr;
  }

  /// Fits the volume (the objects drawn when there is none), whatever else the view holds: a hidden outer
  /// region or the scan's source far away do not shrink the picture.
  void updateCamera() override {
    MprAxes const a = mprAxes(m_axis);
    Eigen::Vector3d c, e;
    if (SharedImage* img = image()) {
      MprGrid const g = mprGrid(*img);
      c = g.center;
      e = g.extent();
    } else {
      Eigen::AlignedBox3d b = sceneBounds();
      if (b.isEmpty()) b = Eigen::AlignedBox3d(Eigen::Vector3d::Constant(-50), Eigen::Vector3d::Constant(50));
      c = b.center();
      e = b.sizes();
    }
    Eigen::Matrix4d mv = Eigen::Matrix4d::Identity();
    mv.block<1, 3>(0, 0) = a.right.transpose();
    mv.block<1, 3>(1, 0) = a.up.transpose();
    mv.block<1, 3>(2, 0) = a.right.cross(a.up).transpose();
    mv.block<3, 1>(0, 3) = -mv.block<3, 3>(0, 0) * c;
    double const aspect = static_cast<double>(width()) / height();
    double const eu = std::abs(a.right.dot(e)), ev = std::abs(a.up.dot(e));
    double hw = std::max(1e-3, 0.55 * eu), hh = std::max(1e-3, 0.55 * ev);
    if (hw / hh < aspect) hw = hh * aspect;
    else hh = hw / aspect;
    double const depth = std::max(1.0, e.maxCoeff());
    Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
    p(0, 0) = 1 / hw;
    p(1, 1) = 1 / hh;
    p(2, 2) = -1 / depth;
    viewState().setProjection(navigated(p));
    viewState().setModelView(mv);
  }

protected:
  /// Samples the volume on the world plane of the shown slice (nearest voxel; NaN, undrawn, outside it), so
  /// the picture and the letters at its edges agree whatever the volume's pose.
  void drawBackground() override {
    SharedImageSet* volume = this->volume();
    SharedImage* img = volume ? volume->get(0) : nullptr;
    MemImage* mem = img ? img->mem() : nullptr;
    if (!mem || img->descriptor().size()[2] < 1) return;
    windowFromRange(*volume, *mem);
    MprAxes const a = mprAxes(m_axis);
    MprGrid const g = mprGrid(*img);
    auto along = [&](Eigen::Vector3d const& dir) {
      Eigen::Index k = 0;
      dir.cwiseAbs().maxCoeff(&k);
      return static_cast<int>(k);
    };
    int const ku = along(a.right), kv = along(a.up);
    int const nu = std::min(g.count[ku], 4096), nv = std::min(g.count[kv], 4096);
    double const su = g.extent()[ku] / nu, sv = g.extent()[kv] / nv;
    Eigen::Vector3d const plane = g.center + a.normal * ((shownSlice() - 0.5 * (g.count[m_axis] - 1)) * g.step[m_axis]);
    Eigen::Matrix4d const toPixel = img->descriptorWorld().worldToPixelMatrix();
    Eigen::Vector3i const n = img->descriptor().size();
    auto slice = TypedImage<float>::create(Eigen::Vector3i(nu, nv, 1));
    float const undrawn = std::numeric_limits<float>::quiet_NaN();
    for (int j = 0; j < nv; ++j)
      for (int i = 0; i < nu; ++i) {
        // Row 0 at the top of the view.
        Eigen::Vector3d const w = plane + a.right * ((i - 0.5 * (nu - 1)) * su) + a.up * ((0.5 * (nv - 1) - j) * sv);
        Eigen::Vector3d const q = (toPixel * w.homogeneous()).head<3>();
        Eigen::Vector3i idx;
        bool inside = true;
        for (int k = 0; k < 3; ++k) {
          idx[k] = static_cast<int>(std::lround(q[k]));
          inside = inside && idx[k] >= 0 && idx[k] < n[k];
        }
        slice->setElementFromDouble(static_cast<std::size_t>(j) * nu + i,
                                    inside ? mem->valueAt(idx[0], idx[1], idx[2]) : undrawn);
      }
    m_sliceSet = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(slice))));
    Slice s;
    s.matrix.setIdentity();
    s.matrix.block<3, 1>(0, 0) = a.right;
    s.matrix.block<3, 1>(0, 1) = -a.up;  // the quad's first row is the image's row 0
    s.matrix.block<3, 1>(0, 2) = a.normal;
    // In the camera's middle plane: what the view holds besides is drawn over it, not cut by it.
    s.matrix.block<3, 1>(0, 3) = g.center;
    s.halfWidth = nu * su / 2;
    s.halfHeight = nv * sv / 2;
    if (!m_renderer) {
      m_renderer = std::make_unique<GlSliceRendererImage>(false);
      m_renderer->setIgnoreMatrix(true);
    }
    m_renderer->draw(*this, *m_sliceSet, volume->components().getOrCreate<DisplayOptions2d>(), s, 0);
  }

public:
  int axis() const { return m_axis; }
  int sliceCount() const {
    SharedImage* img = image();
    return img ? mprGrid(*img).count[m_axis] : 0;
  }
  /// The chosen slice kept inside the volume; the middle one until a slice is chosen.
  int shownSlice() const {
    int const n = sliceCount();
    if (n <= 0) return -1;
    return m_slice < 0 ? n / 2 : std::min(m_slice, n - 1);
  }
  void setSlice(int slice) { m_slice = slice; }
  /// The slice image drawn last (its range is the window until one is set).
  MemImage const* drawnSlice() const { return m_sliceSet ? m_sliceSet->mem(0) : nullptr; }

private:
  int m_axis;
  int m_slice = -1;
  std::vector<Data*> const* m_visible = nullptr;
  std::unique_ptr<SharedImageSet> m_sliceSet;
  std::unique_ptr<GlSliceRendererImage> m_renderer;
};
}  // namespace

// --- interactive view ------------------------------------------------------------------------------
InteractiveView::InteractiveView(std::unique_ptr<GlView> view, QWidget* parent) : QWidget(parent), m_view(std::move(view)) {
  setMinimumSize(64, 64);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

InteractiveView::~InteractiveView() = default;

void InteractiveView::setBackgroundColor(Eigen::Vector3d const& c) {
  m_view->setBackgroundColor(c);
  requestUpdate();
}

void InteractiveView::requestUpdate() { QWidget::update(); }

void InteractiveView::addObject(GlObject* object) {
  m_view->addObject(object);
  requestUpdate();
}

void InteractiveView::removeObject(GlObject* object) {
  m_view->removeObject(object);
  requestUpdate();
}

void InteractiveView::addInteraction(std::unique_ptr<ViewInteraction> interaction, int priority) {
  if (!interaction) return;
  m_interactions.emplace_back(priority, std::move(interaction));
  std::stable_sort(m_interactions.begin(), m_interactions.end(),
                   [](auto const& a, auto const& b) { return a.first > b.first; });
}

void InteractiveView::setInteractions(std::vector<std::unique_ptr<ViewInteraction>> interactions) {
  m_interactions.clear();
  for (auto& i : interactions) addInteraction(std::move(i));
}

std::vector<ViewInteraction*> InteractiveView::interactions() const {
  std::vector<ViewInteraction*> out;
  for (auto const& [p, i] : m_interactions) out.push_back(i.get());
  return out;
}

std::unique_ptr<ViewInteraction> InteractiveView::takeInteraction(ViewInteraction* interaction) {
  for (auto it = m_interactions.begin(); it != m_interactions.end(); ++it)
    if (it->second.get() == interaction) {
      auto out = std::move(it->second);
      m_interactions.erase(it);
      return out;
    }
  return nullptr;
}

void InteractiveView::openContextMenu(QPoint const& position, QPoint const& globalPosition,
                                      Qt::KeyboardModifiers /*modifiers*/) {
  signalContextMenu.emitSignal(position);
  if (actions().isEmpty()) return;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addActions(actions());
  menu->popup(globalPosition);
}

ViewActionMap ViewActionMap::defaultMap() {
  ViewActionMap m;
  m.bind(ViewActionRotate, Qt::LeftButton);
  m.bind(ViewActionPan, Qt::RightButton);
  m.bind(ViewActionPan, Qt::MiddleButton);
  m.bind(ViewActionWindowLevel, Qt::LeftButton, Qt::ShiftModifier);
  m.bind(ViewActionZoom, Qt::NoButton);
  return m;
}

void ViewActionMap::bind(ViewActionType type, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
  if (!matches(type, button, modifiers)) m_bindings.push_back({type, button, modifiers});
}

void ViewActionMap::unbind(ViewActionType type) {
  std::erase_if(m_bindings, [&](Binding const& b) { return b.type == type; });
}

bool ViewActionMap::matches(ViewActionType type, Qt::MouseButton button, Qt::KeyboardModifiers modifiers) const {
  // Keypad state says nothing about the gesture.
  modifiers &= ~Qt::KeypadModifier;
  return std::any_of(m_bindings.begin(), m_bindings.end(), [&](Binding const& b) {
    return b.type == type && b.button == button && b.modifiers == modifiers;
  });
}

bool ViewInteraction::matchMappedActions(ViewActionType type, Qt::MouseButton button,
                                         Qt::KeyboardModifiers modifiers) const {
  return m_view.actionMap().matches(type, button, modifiers);
}

void ViewInteraction::openContextMenu(QPoint const& position, QPoint const& globalPosition,
                                      Qt::KeyboardModifiers modifiers) {
  m_view.openContextMenu(position, globalPosition, modifiers);
}

bool InteractiveView::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
      for (auto& [p, i] : m_interactions)
        if (i->sceneEvent(e)) {
          requestUpdate();
          return true;
        }
      if (navigationEvent(e) || browseEvent(e)) {
        requestUpdate();
        return true;
      }
      break;
    default: break;
  }
  return QWidget::event(e);
}

bool InteractiveView::navigationEvent(QEvent* e) {
  int const w = std::max(1, width()), h = std::max(1, height());
  auto ndc = [&](QPointF const& p) { return Eigen::Vector2d(2 * (p.x() + 0.5) / w - 1, 1 - 2 * (p.y() + 0.5) / h); };
  switch (e->type()) {
    case QEvent::Wheel: {
      auto* we = static_cast<QWheelEvent*>(e);
      if (!(we->modifiers() & Qt::ControlModifier) || we->angleDelta().y() == 0) return false;
      // A notch (120) zooms by a fifth; finer deltas of touch pads by as much less.
      m_view->zoomAt(std::pow(1.2, we->angleDelta().y() / 120.0), ndc(we->position()));
      return true;
    }
    case QEvent::KeyPress: {
      auto* ke = static_cast<QKeyEvent*>(e);
      Qt::KeyboardModifiers const mods = ke->modifiers() & ~Qt::KeypadModifier;
      bool const reset = (ke->key() == Qt::Key_R && mods == Qt::NoModifier) ||
                         (ke->key() == Qt::Key_0 && mods == Qt::ControlModifier);
      if (!reset) return false;
      m_view->resetNavigation();
      return true;
    }
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (m_panButton != Qt::NoButton || !m_actionMap.matches(ViewActionPan, me->button(), me->modifiers())) return false;
      m_panButton = me->button();
      m_panLast = me->pos();
      return true;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (m_panButton == Qt::NoButton || !(me->buttons() & m_panButton)) return false;
      QPoint const d = me->pos() - m_panLast;
      m_panLast = me->pos();
      m_view->panBy(Eigen::Vector2d(2.0 * d.x() / w, -2.0 * d.y() / h));
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (m_panButton == Qt::NoButton || me->button() != m_panButton) return false;
      m_panButton = Qt::NoButton;
      return true;
    }
    default: return false;
  }
}

QImage InteractiveView::grabView() {
  if (m_view->width() != width() || m_view->height() != height()) m_view->resize(width(), height());
  if (GL::Context::current()) m_view->render();
  auto const& pixels = m_view->image();
  if (pixels.size() != static_cast<std::size_t>(m_view->width()) * m_view->height() * 4) {
    // Nothing was drawn (no GL context): the background colour, never uninitialised pixels.
    QImage blank(m_view->width(), m_view->height(), QImage::Format_RGBA8888);
    Eigen::Vector3d const c = m_view->backgroundColor();
    blank.fill(QColor::fromRgbF(std::clamp(c[0], 0.0, 1.0), std::clamp(c[1], 0.0, 1.0), std::clamp(c[2], 0.0, 1.0)));
    return blank;
  }
  return QImage(pixels.data(), m_view->width(), m_view->height(), m_view->width() * 4, QImage::Format_RGBA8888).copy();
}

QImage InteractiveView::picture() {
  QImage image = grabView();
  QPainter painter(&image);
  drawOverlay(painter);
  return image;
}

namespace {
int g_renderingPaused = 0;
}

void InteractiveView::setRenderingPaused(bool paused) { g_renderingPaused = std::max(0, g_renderingPaused + (paused ? 1 : -1)); }
bool InteractiveView::renderingPaused() { return g_renderingPaused > 0; }

void InteractiveView::paintEvent(QPaintEvent*) {
  QImage image;
  if (!renderingPaused()) {
    image = picture();
    m_lastPicture = image;
  } else if (m_lastPicture.size() == size()) {
    image = m_lastPicture;
  } else {
    image = QImage(size(), QImage::Format_RGBA8888);
    Eigen::Vector3d const c = m_view->backgroundColor();
    image.fill(QColor::fromRgbF(std::clamp(c[0], 0.0, 1.0), std::clamp(c[1], 0.0, 1.0), std::clamp(c[2], 0.0, 1.0)));
  }
  QPainter painter(this);
  painter.drawImage(0, 0, image);
  if (m_drawBorder) {
    painter.setPen(QColor(90, 90, 90));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

void InteractiveView::resizeEvent(QResizeEvent*) { m_view->resize(width(), height()); }

// --- browsing: frames and slices, window and level -----------------------------------------------------
namespace {
/// The step a wheel turn or key asks for (0: none); `count` for Home/End jumps.
int browseStep(QEvent* e, int current, int count) {
  if (e->type() == QEvent::Wheel) {
    // One step per notch (120), at least one for the finer deltas of touch pads.
    int const dy = static_cast<QWheelEvent*>(e)->angleDelta().y();
    return dy / 120 != 0 ? dy / 120 : dy > 0 ? 1 : dy < 0 ? -1 : 0;
  }
  if (e->type() != QEvent::KeyPress) return 0;
  switch (static_cast<QKeyEvent*>(e)->key()) {
    case Qt::Key_Up:
    case Qt::Key_Right: return 1;
    case Qt::Key_Down:
    case Qt::Key_Left: return -1;
    case Qt::Key_PageUp: return std::max(1, count / 10);
    case Qt::Key_PageDown: return -std::max(1, count / 10);
    case Qt::Key_Home: return -current;
    case Qt::Key_End: return count - 1 - current;
    default: return 0;
  }
}

/// Window and level in effect for a frame: the options' own, or the frame's range when they are not set.
std::pair<double, double> windowLevel(DisplayOptions2d const& options, MemImage const* mem) {
  if (options.isWindowingInitialized()) return {options.p_window.value(), options.p_level.value()};
  if (!mem || mem->elementCount() == 0) return {1.0, 0.5};
  double lo = 0, hi = 0;
  bool first = true;
  ImageDescriptor const& d = mem->descriptor();
  for (int z = 0; z < d.size()[2]; ++z)
    for (int y = 0; y < d.size()[1]; ++y)
      for (int x = 0; x < d.size()[0]; ++x) {
        double const v = mem->valueAt(x, y, z);
        if (!std::isfinite(v)) continue;
        if (first) lo = hi = v;
        first = false;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
  double const window = hi > lo ? hi - lo : 1.0;
  return {window, (lo + hi) / 2};
}

/// Left-button drag: right widens the window, up raises the level (each by the window per view size).
bool windowLevelDrag(QEvent* e, QWidget& view, DisplayOptions2d* options, MemImage const* mem, QPoint& start,
                     double& startWindow, double& startLevel, bool& dragging) {
  if (!options) return false;
  auto* m = static_cast<QMouseEvent*>(e);
  switch (e->type()) {
    case QEvent::MouseButtonPress:
      if (m->button() != Qt::LeftButton) return false;
      std::tie(startWindow, startLevel) = windowLevel(*options, mem);
      start = m->pos();
      dragging = true;
      return true;
    case QEvent::MouseMove: {
      if (!dragging || !(m->buttons() & Qt::LeftButton)) return false;
      QPoint const d = m->pos() - start;
      double const scale = startWindow / std::max(1, std::min(view.width(), view.height()));
      options->p_window.setValue(std::max(startWindow * 1e-6, startWindow + d.x() * scale));
      options->p_level.setValue(startLevel - d.y() * scale);
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (!dragging || m->button() != Qt::LeftButton) return false;
      dragging = false;
      return true;
    default: return false;
  }
}

/// Small yellow text in a corner (Qt::AlignTop or Qt::AlignBottom, on the left).
void drawCornerText(QPainter& painter, QRect const& area, QString const& text, Qt::Alignment vertical = Qt::AlignTop) {
  QFont font = painter.font();
  font.setPointSizeF(std::max(6.0, font.pointSizeF() * 0.85));
  painter.setFont(font);
  painter.setPen(QColor(255, 220, 80));
  painter.drawText(area.adjusted(6, 4, -6, -4), Qt::AlignLeft | vertical, text);
}

/// Window and level are kept in stored numbers (what the renderer compares pixels with); the user reads them
/// in the values the numbers stand for (an integer set's rescale: stored s means s / scale - shift).
QString windowLevelText(DisplayOptions2d const& options, MemImage const* mem, ImageDescriptor const* descriptor,
                        bool twoLines = false) {
  auto [window, level] = windowLevel(options, mem);
  if (descriptor && descriptor->scale() != 0) {
    window = window / std::abs(descriptor->scale());
    level = descriptor->storageToValue(level);
  }
  return QString(twoLines ? "W %1\nL %2" : "W %1 L %2").arg(window, 0, 'g', 4).arg(level, 0, 'g', 4);
}
}  // namespace

ImageView2D::ImageView2D(QWidget* parent) : InteractiveView(std::make_unique<GlSliceView>(256, 256), parent) {
  setFocusPolicy(Qt::WheelFocus);
}

SharedImageSet* ImageView2D::browsedSet() const {
  GlSlice::Entry const* top = sliceView()->slice().top();
  return top && top->first->size() > 0 ? top->first : nullptr;
}

int ImageView2D::frame() const {
  SharedImageSet* set = browsedSet();
  return set ? std::clamp(set->focus(), 0, set->size() - 1) : -1;
}

void ImageView2D::showFrame(int frame) {
  SharedImageSet* set = browsedSet();
  if (!set) return;
  frame = std::clamp(frame, 0, set->size() - 1);
  if (frame != set->focus()) set->setFocus(frame);
  requestUpdate();
}

bool ImageView2D::browseEvent(QEvent* e) {
  SharedImageSet* set = browsedSet();
  if (!set) return false;
  if (int const step = browseStep(e, frame(), set->size())) {
    showFrame(frame() + step);
    return true;
  }
  if (e->type() == QEvent::Wheel || e->type() == QEvent::KeyPress) return false;
  return windowLevelDrag(e, *this, sliceView()->slice().top()->second, set->mem(frame()), m_dragStart, m_dragWindow,
                         m_dragLevel, m_dragging);
}

QString ImageView2D::overlayText() const {
  SharedImageSet* set = browsedSet();
  if (!set) return {};
  QString text = QString("Frame %1/%2").arg(frame() + 1).arg(set->size());
  if (DisplayOptions2d const* options = sliceView()->slice().top()->second) {
    SharedImage const* image = set->get(frame());
    text += "\n" + windowLevelText(*options, set->mem(frame()), image ? &image->descriptor() : nullptr);
  }
  return text;
}

void ImageView2D::drawOverlay(QPainter& painter) {
  QString const text = overlayText();
  if (text.isEmpty()) return;
  drawCornerText(painter, QRect(0, 0, painter.device()->width(), painter.device()->height()), text);
}

MprView::MprView(int axis, QWidget* parent) : InteractiveView(std::make_unique<GlMprView>(axis), parent), m_axis(axis) {
  setFocusPolicy(Qt::WheelFocus);
}

SharedImageSet* MprView::volume() const { return static_cast<GlMprView*>(glView())->volume(); }
int MprView::sliceCount() const { return static_cast<GlMprView*>(glView())->sliceCount(); }
int MprView::slice() const { return static_cast<GlMprView*>(glView())->shownSlice(); }

void MprView::setSlice(int slice) {
  int const n = sliceCount();
  static_cast<GlMprView*>(glView())->setSlice(n > 0 ? std::clamp(slice, 0, n - 1) : slice);
  requestUpdate();
}

bool MprView::browseEvent(QEvent* e) {
  SharedImageSet* set = volume();
  if (!set || sliceCount() <= 0) return false;
  if (int const step = browseStep(e, slice(), sliceCount())) {
    setSlice(slice() + step);
    return true;
  }
  if (e->type() == QEvent::Wheel || e->type() == QEvent::KeyPress) return false;
  bool const used = windowLevelDrag(e, *this, &set->components().getOrCreate<DisplayOptions2d>(),
                                    static_cast<GlMprView*>(glView())->drawnSlice(),
                                    m_dragStart, m_dragWindow, m_dragLevel, m_dragging);
  // The three views share the volume's window: all of them follow.
  if (used && parentWidget()) parentWidget()->update();
  if (used)
    if (auto* group = dynamic_cast<ViewGroup*>(parentWidget())) group->requestUpdate();
  return used;
}

void MprView::drawOverlay(QPainter& painter) {
  SharedImageSet* set = volume();
  int const w = painter.device()->width(), h = painter.device()->height();
  // The patient directions of the screen's edges (see mprAxes), the same the slice was sampled in.
  MprAxes const a = mprAxes(m_axis);
  painter.setPen(QColor(120, 220, 255));
  QRect const area(4, 2, w - 8, h - 4);
  painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, patientLetter(a.right));
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, patientLetter(-a.right));
  painter.drawText(area, Qt::AlignHCenter | Qt::AlignTop, patientLetter(a.up));
  painter.drawText(area, Qt::AlignHCenter | Qt::AlignBottom, patientLetter(-a.up));
  if (!set || sliceCount() <= 0) return;
  // The slice above, window and level below: the edge letters keep the middle of each edge.
  drawCornerText(painter, QRect(0, 0, w, h), QString("%1/%2").arg(slice() + 1).arg(sliceCount()));
  SharedImage const* image = set->get(0);
  drawCornerText(painter, QRect(0, 0, w, h),
                 windowLevelText(set->components().getOrCreate<DisplayOptions2d>(),
                                 static_cast<GlMprView*>(glView())->drawnSlice(), image ? &image->descriptor() : nullptr,
                                 true),
                 Qt::AlignBottom);
}

GlSliceView* ImageView2D::sliceView() const { return static_cast<GlSliceView*>(glView()); }

void ImageView2D::setVisibleData(std::vector<SharedImageSet*> const& sets) {
  std::vector<GlSlice::Entry> entries;
  for (SharedImageSet* s : sets)
    if (s) entries.emplace_back(s, &s->components().getOrCreate<DisplayOptions2d>());
  sliceView()->slice().setData(std::move(entries));
  requestUpdate();
}

std::vector<SharedImageSet*> ImageView2D::visibleData() const {
  std::vector<SharedImageSet*> out;
  for (auto const& e : sliceView()->slice().data()) out.push_back(e.first);
  return out;
}

// --- view group ------------------------------------------------------------------------------------
ViewGroup::ViewGroup(QWidget* parent) : QWidget(parent) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(2);
  m_3d = new InteractiveView(std::make_unique<GlVolumeView>(256, 256), this);
  m_3d->setObjectName("3d");
  for (int i = 0; i < 3; ++i) {
    m_mpr[i] = new MprView(i, this);
    m_mpr[i]->setObjectName(QString("mpr%1").arg(i));
    m_mpr[i]->setDrawBorder(true);
  }
  grid->addWidget(m_mpr[0], 0, 0);
  grid->addWidget(m_mpr[1], 0, 1);
  grid->addWidget(m_mpr[2], 1, 0);
  grid->addWidget(m_3d, 1, 1);
}

ViewGroup::~ViewGroup() = default;

GlVolumeView* ViewGroup::volumeView() const { return static_cast<GlVolumeView*>(m_3d->glView()); }

void ViewGroup::addObject(GlObject* object) {
  if (!object || hasObject(object)) return;
  m_objects.push_back(object);
  m_3d->addObject(object);
  for (auto* v : m_mpr) v->addObject(object);
}

void ViewGroup::removeObject(GlObject* object) {
  std::erase(m_objects, object);
  m_3d->removeObject(object);
  for (auto* v : m_mpr) v->removeObject(object);
}

bool ViewGroup::hasObject(GlObject const* object) const {
  return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end();
}

void ViewGroup::setVisibleData(std::vector<Data*> data) {
  m_visible = std::move(data);
  for (auto* v : m_mpr) static_cast<GlMprView*>(v->glView())->setVisibleData(&m_visible);
  requestUpdate();
}

void ViewGroup::showMPR(bool on) {
  for (auto* v : m_mpr) v->setVisible(on);
}

void ViewGroup::show3D(bool on) { m_3d->setVisible(on); }

void ViewGroup::requestUpdate() {
  m_3d->requestUpdate();
  for (auto* v : m_mpr) v->requestUpdate();
}

// --- display ---------------------------------------------------------------------------------------
DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent)
    : QWidget(parent), m_grid(new QGridLayout), m_extraRow(new QHBoxLayout) {
  // The extra views have a row of their own below the data views' grid: in the grid their columns would
  // share out the data views' width (three plots under one view group left its tiles a sixth of the display).
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(2);
  m_grid->setContentsMargins(0, 0, 0, 0);
  m_grid->setSpacing(2);
  m_extraRow->setContentsMargins(0, 0, 0, 0);
  m_extraRow->setSpacing(2);
  rows->addLayout(m_grid, 3);
  rows->addLayout(m_extraRow, 0);
  m_rows = rows;
  addView2D();
  addViewGroup3D();
}

DisplayWidgetMulti::~DisplayWidgetMulti() {
  for (auto& [d, c] : m_handled)
    if (c) c->disconnect();
  // The views are still alive here: the handlers take their objects out of them, then go.
  m_handlers.clear();
}

ImageView2D* DisplayWidgetMulti::view2D(int i) const { return i >= 0 && i < int(m_2d.size()) ? m_2d[i] : nullptr; }

ViewGroup* DisplayWidgetMulti::viewGroup(int i) const {
  return i >= 0 && i < int(m_groups.size()) ? m_groups[i] : nullptr;
}

InteractiveView* DisplayWidgetMulti::view3D(int i) const {
  ViewGroup* g = viewGroup(i);
  return g ? g->view3D() : nullptr;
}

ImageView2D* DisplayWidgetMulti::addView2D() {
  auto* v = new ImageView2D(this);
  v->setObjectName(m_2d.empty() ? "2d" : QString("2d%1").arg(m_2d.size()));
  v->setDrawBorder(true);
  m_2d.push_back(v);
  relayout();
  return v;
}

ViewGroup* DisplayWidgetMulti::addViewGroup3D() {
  auto* g = new ViewGroup(this);
  m_groups.push_back(g);
  relayout();
  return g;
}

bool DisplayWidgetMulti::removeView2D(ImageView2D* view) {
  auto it = std::find(m_2d.begin(), m_2d.end(), view);
  if (it == m_2d.end()) return false;
  for (auto& h : m_handlers)
    if (h) h->onViewDeleted(*view);
  m_2d.erase(it);
  m_grid->removeWidget(view);
  view->hide();
  relayout();
  return true;
}

bool DisplayWidgetMulti::removeViewGroup(ViewGroup* group) {
  auto it = std::find(m_groups.begin(), m_groups.end(), group);
  if (it == m_groups.end()) return false;
  for (auto& h : m_handlers)
    if (h) {
      h->onViewDeleted(*group->view3D());
      for (int i = 0; i < 3; ++i) h->onViewDeleted(*group->viewMPR(i));
    }
  m_groups.erase(it);
  m_grid->removeWidget(group);
  group->hide();
  relayout();
  return true;
}

void DisplayWidgetMulti::showMPRViews(bool on) {
  m_showMPR = on;
  for (auto* g : m_groups) g->showMPR(on);
}

void DisplayWidgetMulti::show3DView(bool on) {
  m_show3D = on;
  for (auto* g : m_groups) g->show3D(on);
}

void DisplayWidgetMulti::show2DViews(bool on) {
  m_show2D = on;
  for (auto* v : m_2d) v->setVisible(on);
}

void DisplayWidgetMulti::addView(QWidget* view) {
  if (!view || std::find(m_extra.begin(), m_extra.end(), view) != m_extra.end()) return;
  m_extra.push_back(view);
  view->setParent(this);
  view->installEventFilter(this);
  relayout();
  view->show();
}

bool DisplayWidgetMulti::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) fitExtraRow();
  return QWidget::eventFilter(watched, event);
}

void DisplayWidgetMulti::fitExtraRow() {
  // A row whose views are all hidden (a calibration's plots before its first run) folds away; the layout
  // would give it its share of the height all the same.
  bool const shown = std::any_of(m_extra.begin(), m_extra.end(), [this](QWidget* w) { return w->isVisibleTo(this); });
  m_rows->setStretchFactor(m_extraRow, shown ? 1 : 0);
}

void DisplayWidgetMulti::removeView(QWidget* view) {
  if (std::find(m_extra.begin(), m_extra.end(), view) == m_extra.end()) return;
  std::erase(m_extra, view);
  view->removeEventFilter(this);
  m_extraRow->removeWidget(view);
  view->hide();
  view->setParent(nullptr);
  fitExtraRow();
}

void DisplayWidgetMulti::relayout() {
  int col = 0;
  for (auto* v : m_2d) m_grid->addWidget(v, 0, col++);
  for (auto* g : m_groups) m_grid->addWidget(g, 0, col++);
  // Plots and other extra views share the row below, side by side in their order: a quarter of the height
  // while one of them is shown (the row folds away when none is), so the images stay the main thing.
  for (auto* w : m_extra) m_extraRow->removeWidget(w);
  for (auto* w : m_extra) m_extraRow->addWidget(w, 1);
  fitExtraRow();
}

void DisplayWidgetMulti::update() {
  for (auto* v : m_2d) v->requestUpdate();
  for (auto* g : m_groups) g->requestUpdate();
  for (auto* w : m_extra) w->update();
}

std::vector<InteractiveView*> DisplayWidgetMulti::views() const {
  std::vector<InteractiveView*> out(m_2d.begin(), m_2d.end());
  for (auto* g : m_groups) {
    out.push_back(g->view3D());
    for (int i = 0; i < 3; ++i) out.push_back(g->viewMPR(i));
  }
  return out;
}

InteractiveView* DisplayWidgetMulti::viewByName(std::string const& name) const {
  if (name == "2d") return view2D(0);
  if (name == "3d") return view3D(0);
  if (name.size() == 4 && name.rfind("mpr", 0) == 0 && viewGroup(0)) {
    int i = name[3] - '0';
    if (i >= 0 && i < 3) return viewGroup(0)->viewMPR(i);
  }
  return nullptr;
}

DataDisplayHandler* DisplayWidgetMulti::handlerFor(Data const* data) {
  auto ids = DataDisplayHandlerFactory::get().ids();
  if (m_handlerIds != ids) {
    // The views stay: each old handler takes its objects out of them as it goes (telling it the views were
    // deleted would make it forget them and leave its objects behind, freed).
    m_handlers.clear();
    for (auto const& id : ids) m_handlers.push_back(DataDisplayHandlerFactory::get().create(id));
    m_handlerIds = ids;
    // The data the old handlers showed keep their geometry and frames: the new ones show them again.
    for (auto const& [shown, c] : m_handled)
      for (auto& h : m_handlers)
        if (h && h->handlesType(shown)) {
          for (InteractiveView* v : views())
            if (h->canBeShownInView(shown, *v)) h->show(shown, *v);
          break;
        }
  }
  for (auto& h : m_handlers)
    if (h && h->handlesType(data)) return h.get();
  return nullptr;
}

void DisplayWidgetMulti::showData(Data* data) {
  if (!data) return;
  if (DataDisplayHandler* h = handlerFor(data)) {
    for (InteractiveView* v : views())
      if (h->canBeShownInView(data, *v)) h->show(data, *v);
    if (std::none_of(m_handled.begin(), m_handled.end(), [data](auto const& e) { return e.first == data; }))
      m_handled.emplace_back(data, data->signalDeleted.connect(nullptr, [this](Data const* gone) {
        std::erase_if(m_handled, [gone](auto const& e) { return e.first == gone; });
      }));
    update();
    return;
  }
  auto* set = dynamic_cast<SharedImageSet*>(data);
  if (!set) return;
  // A set without images yet (a reconstruction before its first run) goes with the volumes.
  if (set->kind() == Data::VOLUME || set->kind() == Data::VOLUMESET || set->size() == 0) {
    for (auto* g : m_groups) {
      auto visible = g->visibleData();
      if (std::find(visible.begin(), visible.end(), data) == visible.end()) visible.insert(visible.begin(), data);
      g->setVisibleData(visible);
    }
  } else if (!m_2d.empty()) {
    GlSlice& slice = m_2d.front()->sliceView()->slice();
    auto entries = slice.data();
    entries.emplace_back(set, &set->components().getOrCreate<DisplayOptions2d>());
    slice.setData(entries);
  }
  update();
}

void DisplayWidgetMulti::hideData(Data* data) {
  if (DataDisplayHandler* h = handlerFor(data))
    for (InteractiveView* v : views()) h->hide(data, *v);
  for (auto it = m_handled.begin(); it != m_handled.end();)
    if (it->first == data) {
      if (it->second) it->second->disconnect();
      it = m_handled.erase(it);
    } else {
      ++it;
    }
  for (auto* v : m_2d) {
    auto entries = v->sliceView()->slice().data();
    std::erase_if(entries, [data](auto const& e) { return e.first == data; });
    v->sliceView()->slice().setData(entries);
  }
  for (auto* g : m_groups) {
    auto visible = g->visibleData();
    std::erase(visible, data);
    g->setVisibleData(visible);
  }
  update();
}

// --- display handlers ------------------------------------------------------------------------------
DataDisplayHandlerFactory& DataDisplayHandlerFactory::get() {
  static DataDisplayHandlerFactory factory;
  return factory;
}

void DataDisplayHandlerFactory::registerHandler(std::string const& id, Creator creator) {
  for (auto& [n, c] : m_creators)
    if (n == id) {
      c = std::move(creator);
      return;
    }
  m_creators.emplace_back(id, std::move(creator));
}

void DataDisplayHandlerFactory::unregisterHandler(std::string const& id) {
  std::erase_if(m_creators, [&](auto const& e) { return e.first == id; });
}

bool DataDisplayHandlerFactory::has(std::string const& id) const {
  return std::any_of(m_creators.begin(), m_creators.end(), [&](auto const& e) { return e.first == id; });
}

std::unique_ptr<DataDisplayHandler> DataDisplayHandlerFactory::create(std::string const& id) const {
  for (auto const& [n, c] : m_creators)
    if (n == id && c) return c();
  return nullptr;
}

std::vector<std::string> DataDisplayHandlerFactory::ids() const {
  std::vector<std::string> out;
  for (auto const& [n, c] : m_creators) out.push_back(n);
  return out;
}

DisplayOptions2dWidget::DisplayOptions2dWidget(GUI::DisplayBase* display, GUI::View*, QWidget* parent)
    : QWidget(parent), m_display(display) {
  auto* form = new QFormLayout(this);
  // Typed numbers arrive whole ("3e-2", "1e5"); what is none in range is refused with the reason.
  m_level = new NumberSpinBox;
  m_window = new NumberSpinBox;
  m_alpha = new NumberSpinBox;
  m_level->setObjectName("level");
  m_window->setObjectName("window");
  m_alpha->setObjectName("opacity");
  for (auto* b : {m_level, m_window, m_alpha}) b->setSignificantDigits(6);
  for (auto* b : {m_level, m_window}) b->setRange(-1e9, 1e9);
  m_window->setMinimum(0);
  m_alpha->setRange(0, 1);
  m_alpha->setSingleStep(0.1);
  for (auto* b : {m_level, m_window}) b->fitText("-1.23457e+06");
  m_alpha->fitText("0.123457");
  form->addRow(tr("Level:"), m_level);
  form->addRow(tr("Window:"), m_window);
  form->addRow(tr("Opacity:"), m_alpha);
  auto apply = [this] {
    if (!m_options) return;
    m_options->p_level.setValue(m_level->value());
    m_options->p_window.setValue(m_window->value());
    m_options->p_alpha.setValue(m_alpha->value());
    if (m_display) m_display->update();
  };
  for (auto* b : {m_level, m_window, m_alpha})
    connect(b, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, apply);
}

void DisplayOptions2dWidget::setOptions(DisplayOptions2d* options, SharedImageSet*) {
  m_options = options;
  if (!options) return;
  QSignalBlocker a(m_level), b(m_window), c(m_alpha);
  m_level->setValue(options->p_level.value());
  m_window->setValue(options->p_window.value());
  m_alpha->setValue(options->p_alpha.value());
}

}  // namespace Tessarin
