#include "Widgets/Views.h"

#include <QDoubleSpinBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QImage>
#include <QMenu>
#include <QPainter>

#include <algorithm>

#include "GL/Context.h"
#include "GL/GlObject.h"
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

namespace Tessarin {

// --- MPR views: an orthographic view across one volume axis with the volume's middle slice -----------
namespace {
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

  void updateCamera() override {
    Eigen::AlignedBox3d b = sceneBounds();
    if (SharedImageSet* volume = this->volume(); volume && volume->get(0)) {
      ImageDescriptorWorld d = volume->get(0)->descriptorWorld();
      Eigen::Vector3d e = d.extent();
      Eigen::Vector3d c = d.pixelToWorld(0.5 * (d.size().cast<double>() - Eigen::Vector3d::Ones()));
      b.extend(c - e / 2);
      b.extend(c + e / 2);
    }
    if (b.isEmpty()) b = Eigen::AlignedBox3d(Eigen::Vector3d::Constant(-50), Eigen::Vector3d::Constant(50));
    Eigen::Vector3d c = b.center(), e = b.sizes();
    int const u = m_axis == 0 ? 1 : 0, v = m_axis == 2 ? 1 : 2;
    Eigen::Matrix4d mv = Eigen::Matrix4d::Zero();
    mv(0, u) = 1;
    mv(1, v) = 1;
    mv(2, m_axis) = 1;
    mv(3, 3) = 1;
    mv.block<3, 1>(0, 3) = -mv.block<3, 3>(0, 0) * c;
    double const aspect = static_cast<double>(width()) / height();
    double hw = std::max(1e-3, 0.55 * e[u]), hh = std::max(1e-3, 0.55 * e[v]);
    if (hw / hh < aspect) hw = hh * aspect;
    else hh = hw / aspect;
    double const depth = std::max(1.0, e.maxCoeff());
    Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
    p(0, 0) = 1 / hw;
    p(1, 1) = 1 / hh;
    p(2, 2) = -1 / depth;
    viewState().setProjection(p);
    viewState().setModelView(mv);
    m_center = c;
  }

protected:
  void drawBackground() override {
    SharedImageSet* volume = this->volume();
    SharedImage* img = volume ? volume->get(0) : nullptr;
    MemImage* mem = img ? img->mem() : nullptr;
    if (!mem || img->descriptor().size()[2] < 1) return;
    ImageDescriptor const& d = img->descriptor();
    Eigen::Vector3i const n = d.size();
    int const u = m_axis == 0 ? 1 : 0, v = m_axis == 2 ? 1 : 2;
    auto slice = TypedImage<float>::create(Eigen::Vector3i(n[u], n[v], 1));
    Eigen::Vector3i idx;
    idx[m_axis] = n[m_axis] / 2;
    for (int j = 0; j < n[v]; ++j)
      for (int i = 0; i < n[u]; ++i) {
        idx[u] = i;
        // Image row 0 is drawn at the top; this view has v growing upwards.
        idx[v] = n[v] - 1 - j;
        slice->setElementFromDouble(static_cast<std::size_t>(j) * n[u] + i, mem->valueAt(idx[0], idx[1], idx[2]));
      }
    m_sliceSet = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(slice))));
    Eigen::Vector3d e = d.extent();
    ImageDescriptorWorld dw = img->descriptorWorld();
    Eigen::Vector3d c = dw.pixelToWorld(0.5 * (n.cast<double>() - Eigen::Vector3d::Ones()));
    Slice s;
    s.matrix.setZero();
    s.matrix(u, 0) = 1;
    s.matrix(v, 1) = -1;
    s.matrix(m_axis, 2) = 1;
    s.matrix(3, 3) = 1;
    s.matrix.block<3, 1>(0, 3) = c;
    s.halfWidth = e[u] / 2;
    s.halfHeight = e[v] / 2;
    if (!m_renderer) {
      m_renderer = std::make_unique<GlSliceRendererImage>(false);
      m_renderer->setIgnoreMatrix(true);
    }
    m_renderer->draw(*this, *m_sliceSet, volume->components().getOrCreate<DisplayOptions2d>(), s, 0);
  }

private:
  int m_axis;
  std::vector<Data*> const* m_visible = nullptr;
  std::unique_ptr<SharedImageSet> m_sliceSet;
  std::unique_ptr<GlSliceRendererImage> m_renderer;
  Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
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
      break;
    default: break;
  }
  return QWidget::event(e);
}

QImage InteractiveView::grabView() {
  if (m_view->width() != width() || m_view->height() != height()) m_view->resize(width(), height());
  if (GL::Context::current()) m_view->render();
  auto const& pixels = m_view->image();
  if (pixels.size() != static_cast<std::size_t>(m_view->width()) * m_view->height() * 4)
    return QImage(m_view->width(), m_view->height(), QImage::Format_RGBA8888);
  return QImage(pixels.data(), m_view->width(), m_view->height(), m_view->width() * 4, QImage::Format_RGBA8888).copy();
}

void InteractiveView::paintEvent(QPaintEvent*) {
  QImage image = grabView();
  QPainter painter(this);
  painter.drawImage(0, 0, image);
  if (m_drawBorder) {
    painter.setPen(QColor(90, 90, 90));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

void InteractiveView::resizeEvent(QResizeEvent*) { m_view->resize(width(), height()); }

ImageView2D::ImageView2D(QWidget* parent) : InteractiveView(std::make_unique<GlSliceView>(256, 256), parent) {}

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
    m_mpr[i] = new InteractiveView(std::make_unique<GlMprView>(i), this);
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
DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent) : QWidget(parent), m_grid(new QGridLayout(this)) {
  m_grid->setContentsMargins(0, 0, 0, 0);
  m_grid->setSpacing(2);
  addView2D();
  addViewGroup3D();
}

DisplayWidgetMulti::~DisplayWidgetMulti() {
  // Handlers drop their views first; the objects they made go with them, before the views.
  for (auto& h : m_handlers)
    if (h)
      for (InteractiveView* v : views()) h->onViewDeleted(*v);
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
  relayout();
  view->show();
}

void DisplayWidgetMulti::removeView(QWidget* view) {
  if (std::find(m_extra.begin(), m_extra.end(), view) == m_extra.end()) return;
  std::erase(m_extra, view);
  m_grid->removeWidget(view);
  view->hide();
  view->setParent(nullptr);
}

void DisplayWidgetMulti::relayout() {
  int col = 0;
  for (auto* v : m_2d) m_grid->addWidget(v, 0, col++);
  for (auto* g : m_groups) m_grid->addWidget(g, 0, col++);
  int extraCol = 0;
  for (auto* w : m_extra) m_grid->addWidget(w, 1, extraCol++);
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
    for (auto& h : m_handlers)
      for (InteractiveView* v : views()) h->onViewDeleted(*v);
    m_handlers.clear();
    for (auto const& id : ids) m_handlers.push_back(DataDisplayHandlerFactory::get().create(id));
    m_handlerIds = ids;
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
  m_level = new QDoubleSpinBox;
  m_window = new QDoubleSpinBox;
  m_alpha = new QDoubleSpinBox;
  for (auto* b : {m_level, m_window}) b->setRange(-1e9, 1e9);
  m_window->setMinimum(0);
  m_alpha->setRange(0, 1);
  m_alpha->setSingleStep(0.1);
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
