/*
 * Keeps one row widget per named key point in step with the positions stored in the key-point
 * initialisation, which hold the truth. Points enter by a typed or numbered name, or by importing
 * the scene's annotations; updateWidget() then adds, drops and refreshes rows until they match the
 * stored names. Rows report a placement in a shot through a signal, which may move the focus to
 * the following shot. If the initialisation object has the wrong type, the panel stays without
 * controls and m_keyPoints stays null, which the entry points test before they use driver().
 */
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "Core/Log.h"
#include "GL/GlObject.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"
#include "gui/KeyPointWidgetInternal.h"
#include "registration/XRay2D3DRegistrationInitialization.h"

namespace Tessarin::CT {

using internal::KeyPointWidgetInternal;

namespace {
constexpr char kKeyPointsPanelCategory[] = "CT.XRay2D3DRegistration.InitializationKeyPoints.Controller";

// The int a name stands for when it is exactly its decimal form ("12", not "012" or "x5").
std::optional<int> keyNameValue(std::string const& name) {
  // The round trip through std::to_string rejects leading zeros: "012" parses to 12, but "12"
  // differs from "012". Text after the digits stops the parse before the end, and a number too
  // large for int sets ec; both give nullopt.
  int v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || std::to_string(v) != name) return std::nullopt;
  return v;
}
}  // namespace

XRay2D3DRegistrationInitializationKeyPointsController::XRay2D3DRegistrationInitializationKeyPointsController(
    QWidget* parent, ImageView2D& view, ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
    MainWindowBase& mainWindow)
    : XRay2D3DRegistrationInitializationController(parent, view, viewGroup, initialization, mainWindow) {
  // The layout installs itself on the panel, and createRow() needs it, so it comes before the
  // first updateWidget().
  new QVBoxLayout(this);
  m_keyPoints = dynamic_cast<XRay2D3DRegistrationInitializationKeyPoints*>(&initialization);
  if (!m_keyPoints) {
    Log::error(kKeyPointsPanelCategory, "Invalid argument passed to constructor for keypoints initialization");
    return;
  }
  // Runs before the name field exists: the rows for positions already stored land above the
  // controls, and m_keyCounter is raised before the placeholder shows it.
  updateWidget();

  m_nameEdit = new QLineEdit(this);
  // The validator matches the whole text, so the pattern needs no end anchor. It restrains typing
  // only; imported names go through sanitizedName() instead.
  m_nameEdit->setValidator(new QRegularExpressionValidator(QRegularExpression("^[A-Za-z0-9]+"), m_nameEdit));
  m_nameEdit->setPlaceholderText(QString::number(m_keyCounter));
  layout()->addWidget(m_nameEdit);

  m_loadButton = new QPushButton("Load Annotations as Keypoints", this);
  AnnotationModel& annotations = m_mainWindow.annotationModel();
  bool const any = !annotations.getAnnotations(&driver()->shots(), true).empty() ||
                   (driver()->registrationVolume() &&
                    !annotations.getAnnotations(driver()->registrationVolume(), true).empty());
  m_loadButton->setEnabled(any);
  layout()->addWidget(m_loadButton);
  connect(m_loadButton, &QPushButton::clicked, this, [this] { onLoad(); });

  m_addButton = new QPushButton("Add keypoint", this);
  m_visibilityButton = new QPushButton("Hide annotations", this);
  m_clearAllButton = new QPushButton("Clear all", this);
  for (QPushButton* b : {m_addButton, m_visibilityButton, m_clearAllButton}) layout()->addWidget(b);
  connect(m_addButton, &QPushButton::clicked, this, [this] { onAdd(); });
  connect(m_visibilityButton, &QPushButton::clicked, this, [this] { onToggleVisibility(); });
  connect(m_clearAllButton, &QPushButton::clicked, this, [this] { onClearAll(); });
}

XRay2D3DRegistrationInitializationKeyPointsController::~XRay2D3DRegistrationInitializationKeyPointsController() {
  // Comes first so that no signal calls into the panel while its rows are being deleted.
  disconnectAll();
  // The rows draw into views the panel borrows: let them go while everything they use is still here.
  for (KeyPointWidgetInternal* r : rows()) delete r;
}

XRay2D3DRegistrationAlgorithm* XRay2D3DRegistrationInitializationKeyPointsController::driver() const {
  return m_keyPoints ? &m_keyPoints->driver() : nullptr;
}

// Returns a copy of the list, because callers delete or reparent rows while they walk it, which
// changes children(). The cast passes over the layout, the buttons and the name field. Rows come
// in the order they became children, which is also their order on screen, as new ones are placed
// after the existing ones.
std::vector<KeyPointWidgetInternal*> XRay2D3DRegistrationInitializationKeyPointsController::rows() const {
  std::vector<KeyPointWidgetInternal*> out;
  for (QObject* c : children())
    if (auto* r = dynamic_cast<KeyPointWidgetInternal*>(c)) out.push_back(r);
  return out;
}

KeyPointWidgetInternal* XRay2D3DRegistrationInitializationKeyPointsController::row(std::string const& name) const {
  for (KeyPointWidgetInternal* r : rows())
    if (r->keyName() == name) return r;
  return nullptr;
}

// Compares against ASCII ranges, so the result does not depend on the locale and the bytes of
// accented letters drop out. "L-1" becomes "L1", which can collide with an existing "L1", and a
// name of punctuation alone becomes empty; onLoad() deals with both.
std::string XRay2D3DRegistrationInitializationKeyPointsController::sanitizedName(std::string const& name) {
  std::string out;
  for (char c : name)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// Precondition: driver() is not null. Putting the row into the layout makes it a child of the
// panel, which is how rows() finds it; the position counts layout items, with the rows at the
// front.
KeyPointWidgetInternal* XRay2D3DRegistrationInitializationKeyPointsController::createRow(std::string const& name,
                                                                                          int position) {
  auto* r = new KeyPointWidgetInternal(nullptr, driver()->numShots(), name, this, &m_mainWindow, &m_view,
                                       &m_viewGroup);
  r->shotKeyPointSet.connect(this, [this](int shot) { onShotKeypointsSet(shot); });
  if (auto* box = dynamic_cast<QVBoxLayout*>(layout())) box->insertWidget(position, r);
  else layout()->addWidget(r);
  return r;
}

// Matches the rows to the union of names stored for the shots and the volume. A row whose name has
// no stored position anywhere is removed, which onClearAll() relies on.
void XRay2D3DRegistrationInitializationKeyPointsController::updateWidget() {
  if (!m_keyPoints) {
    Log::error(kKeyPointsPanelCategory, "Keypoints initialization mis-constructed");
    return;
  }
  int const n = driver()->numShots();
  std::set<std::string> names;  // byte-wise order
  for (int i = 0; i < n; ++i)
    for (auto const& [k, v] : m_keyPoints->shotKeyPoints(i)) names.insert(k);
  for (auto const& [k, v] : m_keyPoints->volumeKeyPoints()) names.insert(k);

  int kept = 0;
  for (KeyPointWidgetInternal* r : rows()) {
    // Erasing leaves in the set just the names that still need a row. With rows a and b and stored
    // names b and c, a goes, b stays (kept = 1) and c is created at position 1.
    if (names.erase(r->keyName())) {
      ++kept;
      continue;
    }
    // Gone from the panel and the views now; deleted later, since a resynchronisation can run from inside
    // one of the row's own handlers (its clear button, a manipulator event).
    r->releaseDisplay();
    r->hide();
    // Takes the row out of children() at once, so the loops below and later calls of rows() no
    // longer meet it although it is not yet deleted.
    r->setParent(nullptr);
    r->deleteLater();
  }
  for (std::string const& name : names) {
    createRow(name, kept++);
    // The counter only rises. From 0, the names "012", "12", "3" and "x5" leave it at 12, so
    // generated numbers continue at 13.
    if (auto v = keyNameValue(name); v && *v > m_keyCounter) m_keyCounter = *v;
  }
  if (m_nameEdit) m_nameEdit->setPlaceholderText(QString::number(m_keyCounter));

  for (KeyPointWidgetInternal* r : rows()) {
    for (int i = 0; i < n; ++i) {
      auto const& table = m_keyPoints->shotKeyPoints(i);
      if (auto it = table.find(r->keyName()); it != table.end()) r->updateShotAnnot(i, it->second);
      else r->unsetShotAnnot(i);
    }
    // Lines drawn in shot i come from the points of every shot: all of them are placed first.
    for (int i = 0; i < n; ++i) {
      r->updateTargetPointRays(i);
      r->updateShotErrorLineAnnot(i);
      r->updateEpipolarLineAnnot(i);
    }
    auto const& vol = m_keyPoints->volumeKeyPoints();
    if (auto it = vol.find(r->keyName()); it != vol.end()) r->updateVolumeAnnot(it->second);
    else r->unsetVolumeAnnot();
  }
}

// A typed name is returned as it is and may already be in use, which the caller must check. A
// generated one is free: with the counter at 3 and a row "4" present, the result is "5".
std::string XRay2D3DRegistrationInitializationKeyPointsController::nextName() {
  std::string name = m_nameEdit ? m_nameEdit->text().toStdString() : std::string();
  if (name.empty()) {
    // Numbers taken by imported names are passed over.
    do name = std::to_string(++m_keyCounter);
    while (row(name));
    if (m_nameEdit) m_nameEdit->setPlaceholderText(QString::number(m_keyCounter));
  }
  return name;
}

void XRay2D3DRegistrationInitializationKeyPointsController::onAdd() {
  if (!m_keyPoints) return;
  // Placement starts at the first shot; onShotKeypointsSet() moves on from there.
  driver()->shots().setFocus(0);
  setAnnotationsVisible(true);
  m_visibilityButton->setText("Hide annotations");
  std::string const name = nextName();
  // Can only be true for a typed name. The text stays in the field, so the user can change it.
  if (row(name)) {
    Log::error(kKeyPointsPanelCategory, "Key already present");
    return;
  }
  // The number of rows is the layout index just behind the last row, which keeps the new one above
  // the name field.
  createRow(name, int(rows().size()));
  m_nameEdit->clear();
}

// Pairs annotations by index, not by name: the i-th of the shots and the i-th of the volume form
// one key point, named after the shots' one. Shots {a, b} and volume {c} give row a, with the
// volume position of c, and row b without one.
void XRay2D3DRegistrationInitializationKeyPointsController::onLoad() {
  if (!m_keyPoints) return;
  AnnotationModel& model = m_mainWindow.annotationModel();
  std::vector<GlObject*> const V = driver()->registrationVolume()
                                       ? model.getAnnotations(driver()->registrationVolume(), true)
                                       : std::vector<GlObject*>{};
  std::vector<GlObject*> const S = model.getAnnotations(&driver()->shots(), true);
  if (V.empty() && S.empty()) {
    Log::error(kKeyPointsPanelCategory, "Could not load points from empty annotation lists.");
    return;
  }
  int const n = driver()->numShots();
  // With fewer than two shots there is nothing to ask, and the 2-D points are imported.
  bool import2D = true;
  if (n >= 2) {
    char const* const context = "XRay2D3DRegistrationInitializationKeyPointsController";
    QString const title = QCoreApplication::translate(context, "Import keypoints for multiple frames");
    QString const text = QCoreApplication::translate(
        context, "Multiple XRay frames detected. Do you want to import 2D keypoints for all the frames?");
    import2D = m_question ? m_question(title, text)
                          : QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No) ==
                                QMessageBox::Yes;
  }
  std::size_t const count = std::max(V.size(), S.size());
  for (std::size_t i = 0; i < count; ++i) {
    auto* s = i < S.size() ? dynamic_cast<GlPoint*>(S[i]) : nullptr;
    auto* v = i < V.size() ? dynamic_cast<GlPoint*>(V[i]) : nullptr;
    // Objects that are not points keep their index, so the pairs after them do not shift.
    if (!s && !v) continue;
    setAnnotationsVisible(true);
    m_visibilityButton->setText("Hide annotations");
    // Names become configuration keys ("Shot<i>/keyPoint_<name>"): they get what a typed name may hold.
    std::string const original = s ? s->name() : v->name();
    std::string name = sanitizedName(original);
    if (name.empty())
      do name = std::to_string(++m_keyCounter);
      while (row(name));
    if (name != original) Log::warn(kKeyPointsPanelCategory, "Annotation name '{}' imported as '{}'", original, name);
    // Skipped before anything is stored or hidden: the existing key point keeps its positions and
    // the source annotations stay visible.
    if (row(name)) {
      Log::error(kKeyPointsPanelCategory, "Key already present");
      continue;  // the other annotations still come in
    }
    KeyPointWidgetInternal* r = createRow(name, int(rows().size()));
    if (v) {
      r->addVolumeAnnot();
      if (!v->points().empty()) {
        Eigen::Vector3d const p = v->points().front();
        m_keyPoints->setVolumeKeyPoint(name, p);
        r->updateVolumeAnnot(p);
      }
      // The row now draws this point, so the source would show it twice.
      v->setVisible(false);
    }
    if (s && import2D) {
      // The same position is stored for every shot: one annotation and three shots give three
      // entries under one name.
      for (int k = 0; k < n; ++k) {
        r->addShotAnnot(k);
        if (!s->points().empty()) {
          Eigen::Vector3d const p = s->points().front();
          m_keyPoints->setShotKeyPoint(k, name, p);
          r->updateShotAnnot(k, p);
        }
      }
      s->setVisible(false);
    }
    m_nameEdit->clear();
  }
  if (m_nameEdit) m_nameEdit->setPlaceholderText(QString::number(m_keyCounter));
}

void XRay2D3DRegistrationInitializationKeyPointsController::onToggleVisibility() {
  // The button's text names what the next click does, the opposite of the current state.
  if (m_annotationsVisible) {
    m_visibilityButton->setText("Show annotations");
    setAnnotationsVisible(false);
  } else {
    m_visibilityButton->setText("Hide annotations");
    setAnnotationsVisible(true);
  }
}

void XRay2D3DRegistrationInitializationKeyPointsController::onClearAll() {
  // A row may trigger a resynchronisation while it is cleared. The pointers in this copied list
  // stay valid even then, since updateWidget() defers the deletion.
  for (KeyPointWidgetInternal* r : rows()) r->clearKeyPoint();
  onSceneChanged();  // no name is stored any more: every row leaves
}

// Moves the focus once every row is settled in this shot and at least one still waits in the
// following one. The order wraps: with three shots, shot 2 leads to shot 0. With a single shot,
// next equals shot, so nothing waits and the focus stays.
void XRay2D3DRegistrationInitializationKeyPointsController::onShotKeypointsSet(int shot) {
  if (!m_keyPoints) return;
  int const n = driver()->numShots();
  // Guards the modulo below against a zero divisor.
  if (n <= 0) return;
  int const next = (shot + 1) % n;
  bool nextWaits = false;
  for (KeyPointWidgetInternal* r : rows()) {
    if (!r->shotSettled(shot)) return;
    if (!r->shotSettled(next)) nextWaits = true;
  }
  if (nextWaits) driver()->shots().setFocus(next);
}

void XRay2D3DRegistrationInitializationKeyPointsController::afterInitialization() {
  for (KeyPointWidgetInternal* r : rows()) r->afterInitialization();
}

void XRay2D3DRegistrationInitializationKeyPointsController::setAnnotationsVisible(bool visible) {
  // Set before the rows refresh: refreshVisibility() gets no argument, so the state has to be
  // readable from the panel by then.
  m_annotationsVisible = visible;
  for (KeyPointWidgetInternal* r : rows()) r->refreshVisibility();
  m_view.requestUpdate();
  m_viewGroup.requestUpdate();
}

}  // namespace Tessarin::CT
