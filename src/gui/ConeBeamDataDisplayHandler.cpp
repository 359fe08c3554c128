/*
 * Puts cone-beam projection sets into slice and volume views, takes them out again and builds the
 * options panel that fits the kind of view. show() opens a record for a set and subscribes to its
 * deletion; hide(), the panel and the clean-up then act only on views noted in that record. Views
 * are held as plain pointers, so onViewDeleted() has to run before a view goes, or later passes
 * over the records would touch a dead one.
 */
#include "gui/ConeBeamDataDisplayHandler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QVBoxLayout>

#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/NumberSpinBox.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/ConeBeamDisplayOptions.h"
#include "gui/ConeBeamGeometryVisualisation.h"

namespace Tessarin::CT {

ConeBeamDataDisplayHandler::ConeBeamDataDisplayHandler() { m_records.max_load_factor(1.0f); }

// The records own the visualisations while volume views hold bare pointers to them, so they are
// taken out here, before the map is destroyed.
ConeBeamDataDisplayHandler::~ConeBeamDataDisplayHandler() {
  for (auto& [data, info] : m_records)
    if (info.visualisation)
      for (GUI::View* v : info.views)
        if (GlView* gl = v->glView()) gl->removeObject(info.visualisation.get());
}

// Being an image set is not enough: the set must carry a ConeBeamMetadata component. Null gives
// false, since dynamic_cast passes null through.
bool ConeBeamDataDisplayHandler::handlesType(Data const* data) const {
  auto const* set = dynamic_cast<SharedImageSet const*>(data);
  return set && set->components().get<ConeBeamMetadata>() != nullptr;
}

// A slice view that takes no data is refused at once; a view without a GlView fails both casts and
// gives false.
bool ConeBeamDataDisplayHandler::canBeShownInView(Data const* data, GUI::View const& view) const {
  if (!data || !handlesType(data)) return false;
  GlView* gl = view.glView();
  if (auto* slice = dynamic_cast<GlSliceView*>(gl)) return slice->slice().acceptsData();
  return dynamic_cast<GlVolumeView*>(gl) != nullptr;
}

// Showing a set again in a view already recorded for it changes nothing.
void ConeBeamDataDisplayHandler::show(Data* data, GUI::View& view) {
  if (!handlesType(data)) return;
  auto* set = static_cast<SharedImageSet*>(data);
  auto it = m_records.find(data);
  if (it == m_records.end()) {
    it = m_records.emplace(data, DisplayInfo{}).first;
    // Connected only when the record is created, so showing the set in a second view does not add
    // a second subscription.
    data->signalDeleted.connect(this, [this](Data const* d) { onConeBeamDataDeleted(d); });
  }
  DisplayInfo& info = it->second;
  if (info.views.count(&view)) return;
  GlView* gl = view.glView();
  if (auto* slice = dynamic_cast<GlSliceView*>(gl); slice && slice->slice().acceptsData()) {
    auto entries = slice->slice().data();
    // A set already in the slice's list must not be entered twice.
    bool const present = std::any_of(entries.begin(), entries.end(), [set](auto const& e) { return e.first == set; });
    if (!present) {
      entries.emplace_back(set, &set->components().getOrCreate<DisplayOptions2d>());
      slice->slice().setData(entries);
      info.views.insert(&view);
    }
  } else if (auto* volume = dynamic_cast<GlVolumeView*>(gl)) {
    // Made at the first volume view; a set shown only in slices has none.
    if (!info.visualisation) info.visualisation = std::make_unique<ConeBeamGeometryVisualisation>(*set);
    volume->addObject(info.visualisation.get());
    info.views.insert(&view);
  }
}

// Only the view leaves the record. The record and its visualisation stay, so a later show() in a
// volume view reuses the same object.
void ConeBeamDataDisplayHandler::hide(Data* data, GUI::View& view) {
  auto it = m_records.find(data);
  if (it == m_records.end() || !it->second.views.count(&view)) return;
  DisplayInfo& info = it->second;
  GlView* gl = view.glView();
  if (auto* slice = dynamic_cast<GlSliceView*>(gl); slice && slice->slice().acceptsData()) {
    auto entries = slice->slice().data();
    auto kept = entries;
    std::erase_if(kept, [data](auto const& e) { return e.first == data; });
    if (kept != entries) {
      slice->slice().setData(kept);
      info.views.erase(&view);
    }
  } else if (auto* volume = dynamic_cast<GlVolumeView*>(gl)) {
    volume->removeObject(info.visualisation.get());
    info.views.erase(&view);
  }
}

void ConeBeamDataDisplayHandler::onViewDeleted(GUI::View& view) {
  for (auto& [data, info] : m_records) info.views.erase(&view);
}

// The erase comes last because it destroys the visualisation and the list of views that both loops
// need. The data pointer serves only as a key and for comparison.
void ConeBeamDataDisplayHandler::onConeBeamDataDeleted(Data const* data) {
  auto it = m_records.find(data);
  if (it == m_records.end()) return;
  // Views only borrow the visualisation: take it out of each before it goes.
  if (it->second.visualisation)
    for (GUI::View* v : it->second.views)
      if (GlView* gl = v->glView()) gl->removeObject(it->second.visualisation.get());
  // Slice views would keep a pointer to the deleted set.
  for (GUI::View* v : it->second.views)
    if (auto* slice = dynamic_cast<GlSliceView*>(v->glView())) {
      auto entries = slice->slice().data();
      std::erase_if(entries, [data](auto const& e) { return e.first == data; });
      slice->slice().setData(entries);
    }
  m_records.erase(it);
}

// Null also for a recorded set that has been shown in slice views only.
ConeBeamGeometryVisualisation* ConeBeamDataDisplayHandler::visualisation(Data const* data) const {
  auto it = m_records.find(data);
  return it == m_records.end() ? nullptr : it->second.visualisation.get();
}

namespace {
// Decides whether the source checkbox is offered. Legacy geometry answers by useFanBeam; otherwise
// a FANFLAT detector curvature means no. Missing metadata or detector properties count as a point
// source.
bool hasPointSource(SharedImageSet const& set) {
  auto const* metadata = set.components().get<ConeBeamMetadata>();
  if (!metadata) return true;
  if (metadata->usingLegacyGeometry) return !metadata->geometry().useFanBeam;
  auto const* detector = set.components().get<DetectorPropertiesDataComponent>();
  return !detector || detector->curvature.value() != DetectorPropertiesDataComponent::FANFLAT;
}
}  // namespace

// Returns null unless the set was shown in this view through show(). The widget has no parent, so
// the caller takes it over.
QWidget* ConeBeamDataDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) {
  auto it = m_records.find(data);
  if (it == m_records.end() || !it->second.views.count(&view)) return nullptr;
  auto* set = static_cast<SharedImageSet*>(data);
  GlView* gl = view.glView();
  if (dynamic_cast<GlSliceView*>(gl)) {
    auto* w = new DisplayOptions2dWidget(&display, &view, nullptr);
    w->setOptions(&set->components().getOrCreate<DisplayOptions2d>(), set);
    return w;
  }
  if (!dynamic_cast<GlVolumeView*>(gl)) return nullptr;
  ConeBeamDisplayOptions& options = set->components().getOrCreate<ConeBeamDisplayOptions>();
  auto* widget = new QWidget;
  widget->setObjectName("ConeBeamDisplayOptionsWidget");
  auto* layout = new QVBoxLayout(widget);
  layout->addWidget(new QLabel(QWidget::tr("Render Mode:")));
  auto* combo = new QComboBox;
  combo->setObjectName("renderMode");
  // The item index is cast straight to RenderMode3d, so this order must match the enum: choosing
  // "Trajectory" stores value 2.
  for (char const* text : {"Off", "Outline", "Trajectory", "Image", "Selection", "Everything", "Images"})
    combo->addItem(QWidget::tr(text));
  combo->setCurrentIndex(static_cast<int>(options.renderMode3d.value()));
  layout->addWidget(combo);
  GUI::DisplayBase* disp = &display;
  ConeBeamDisplayOptions* opts = &options;
  // The lambda keeps bare pointers to the options and the display, so both must outlive the
  // widget. Connecting after setCurrentIndex() keeps the initial fill from writing back.
  QObject::connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), widget, [opts, disp](int i) {
    opts->renderMode3d.setValue(static_cast<ConeBeamDisplayOptions::RenderMode3d>(i));
    disp->update();
  });
  if (hasPointSource(*set)) {
    auto* box = new QCheckBox(QWidget::tr("Show source points"));
    box->setObjectName("renderSource");
    box->setChecked(options.renderSource.value());
    layout->addWidget(box);
    // clicked comes from the user's action, not from setChecked().
    QObject::connect(box, &QCheckBox::clicked, widget, [opts, disp, box] {
      opts->renderSource.setValue(box->isChecked());
      disp->update();
    });
  }
  layout->addWidget(new QLabel(QWidget::tr("Opacity:")));
  // "3e-2" arrives whole; what is no number in range is refused with the reason.
  auto* spin = new NumberSpinBox;
  spin->setSignificantDigits(6);
  spin->setObjectName("sliceOpacity");
  spin->setRange(0.0, 1.0);
  spin->setSingleStep(0.1);
  spin->setValue(options.sliceOpacity.value());
  layout->addWidget(spin);
  QObject::connect(spin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), widget, [opts, disp](double v) {
    opts->sliceOpacity.setValue(v);
    disp->update();
  });
  return widget;
}

}  // namespace Tessarin::CT
