// Point extraction, tracking, editing and the point markers of the calibration controller.
#include <QPushButton>

#include <algorithm>
#include <cmath>

#include "Core/Log.h"
#include "GL/GlObject.h"
#include "Lib/MemImage.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Manipulators.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "calibration/geometric/PointExtraction.h"
#include "gui/ConeBeamCalibrationController.h"
#include "gui/GlGeometryView.h"
#include "gui/PointEditorDialog.h"

namespace Tessarin::CT {

namespace {
// Handles the bead points of the panel: extracting, tracking, joining, editing, loading and
// drawing them. m_points is the panel's working copy. copyBack fetches it from the calibration,
// setImagePoints sends it back, and a handler must use the right direction or one side goes stale.
// Handlers end in showFrame, which redraws the markers and fills the point editor. m_showAllPoints
// says whether the overlay of all frames is wanted, m_allPointsShown whether the drawn overlay is
// still current, so handlers that change points reset the latter.
constexpr double kPi = 3.141592653589793;
Eigen::Vector3d const kMagenta(1, 0, 1);
}  // namespace

// Replaces m_points entirely, so edits made only in the copy, such as those of deletePoint, are
// lost unless they were sent with setImagePoints first.
void ConeBeamCalibrationController::copyBack() {
  if (m_calibration) m_calibration->imagePoints(m_points);
}

void ConeBeamCalibrationController::clearFrameMarkers() {
  // The objects are taken out of the view before the list is cleared, because object() needs the
  // wrappers that clear() destroys.
  for (auto& m : m_frameMarkers)
    if (m_view2D) m_view2D->removeObject(m->object());
  m_frameMarkers.clear();
}

void ConeBeamCalibrationController::clearAllPointMarkers() {
  for (auto& m : m_allPointMarkers)
    if (m_view2D) m_view2D->removeObject(m->object());
  m_allPointMarkers.clear();
}

void ConeBeamCalibrationController::clearResultObjects() {
  // The 3-D view may be gone before these objects are, hence the extra alive flag before it is
  // called.
  for (auto& o : m_resultObjects)
    if (m_glGeometryView && m_geometryViewAlive) m_glGeometryView->removeObject(o.get());
  m_resultObjects.clear();
}

// Track ids count from 0, and -1 means that no point has a track, so the result plus one is the
// number of ids to allow for.
int ConeBeamCalibrationController::largestTrack() const {
  int largest = -1;
  for (auto const& frame : m_points)
    for (auto const& p : frame) largest = std::max(largest, p.trackId);
  return largest;
}

// Turns pixel coordinates into view coordinates with the image centre at the origin; whole numbers
// are pixel centres. With a width of 100 and a spacing of 0.1, x = 0 maps to -4.95 and x = 49.5 to
// 0. Without an image the pixel values are returned unscaled.
Eigen::Vector3d ConeBeamCalibrationController::viewPosition(int frame, double x, double y) const {
  if (!m_projections || m_projections->size() == 0) return {x, y, 0};
  // Points may exist for more frames than there are projections; later frames borrow the geometry
  // of the last one.
  MemImage const* image = m_projections->mem(std::min(frame, m_projections->size() - 1));
  if (!image) return {x, y, 0};
  Eigen::Vector3d const spacing = image->descriptor().spacing();
  return {spacing.x() * (x - image->width() / 2.0 + 0.5), spacing.y() * (y - image->height() / 2.0 + 0.5), 0.0};
}

// Gives a track a stable colour by converting hue, saturation and value to RGB.
Eigen::Vector3d ConeBeamCalibrationController::trackColor(int track, int tracks) {
  if (track < 0 || tracks < 1) return {0.6, 0.6, 0.6};  // untracked points: grey
  // Neighbouring ids lie at least an eighth of the colour wheel apart, and the second term shifts
  // each group of eight. With 16 tracks, track 1 gets hue 0.1875, track 8 gets 0.5, and track 15
  // gets 1.8125, which wraps to 0.8125.
  double h = (static_cast<double>(track % 8) / 8.0 + static_cast<double>(track) / tracks);
  h -= std::floor(h);
  double const s = 0.9, v = 0.9;
  double const h6 = h * 6.0;
  // Each sector is a sixth of the wheel. Track 8 of 16 has hue 0.5, so sector 3 with f = 0, giving
  // (0.09, 0.9, 0.9), a cyan.
  int const sector = static_cast<int>(std::floor(h6)) % 6;
  double const f = h6 - std::floor(h6);
  double const p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (sector) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
  }
}

void ConeBeamCalibrationController::onExtractPointsCurrent() {
  if (!m_calibration || !m_projections) return;
  // Marks the overlay as outdated, so showFrame rebuilds it if it is switched on.
  m_allPointsShown = false;
  int const f = m_projections->focus();
  showImages();
  m_calibration->extractPoints(f);
  copyBack();
  showFrame(f);
  // The focus may lie outside the point lists, for example when nothing was extracted; the count
  // is then 0.
  std::size_t const found = f >= 0 && f < static_cast<int>(m_points.size()) ? m_points[static_cast<std::size_t>(f)].size() : 0;
  if (MainWindowBase* main = MainWindowBase::current())
    main->showStatusMessage(std::to_string(found) + (found == 1 ? " bead" : " beads") + " found in frame " +
                                std::to_string(f + 1),
                            0);
}

// Starts from empty lists and extracts frame by frame, drawing each result as it arrives.
// Cancelling takes effect after the current frame and keeps the points found so far.
void ConeBeamCalibrationController::onExtractPointsAll() {
  if (!m_calibration || !m_projections) return;
  m_calibration->setImagePoints(PointLists{});
  copyBack();
  if (m_ui->pushButtonShowAllPoints->isChecked()) m_ui->pushButtonShowAllPoints->setChecked(false);
  int const frames = m_projections->size();
  Progress* progress = m_calibration->progress();
  Progress::Task task(progress, frames, "Extracting points...");
  m_allPointsShown = false;
  // The beads are drawn into the 2-D view, which another panel (the calibration simulation's) may have hidden.
  showImages();
  // The loop reports whole frames itself, so the calibration's own progress is detached to keep
  // single extractions from reporting into the same bar. It must be put back after the loop,
  // cancelled or not.
  m_calibration->setProgress(nullptr);
  bool cancelled = false;
  for (int i = 0; i < frames && !cancelled; ++i) {
    m_calibration->extractPoints(i);
    // showFrame draws from m_points, so the copy has to be refreshed before each call.
    copyBack();
    showFrame(i);
    task.setCurrentStep(i + 1);
    cancelled = task.wasCanceled();
  }
  m_calibration->setProgress(progress);
  if (!cancelled) copyBack();
  task.end();
  std::size_t found = 0, frameCount = 0;
  for (auto const& frame : m_points) {
    found += frame.size();
    // Counts the frames with at least one bead, not the frames processed.
    frameCount += frame.empty() ? 0 : 1;
  }
  std::string const line = std::to_string(found) + (found == 1 ? " bead" : " beads") + " found in " +
                           std::to_string(frameCount) + " of " + std::to_string(frames) + " frames" +
                           (cancelled ? " (extraction cancelled)" : "");
  Log::log(Log::Info, kCategory, line);
  if (MainWindowBase* main = MainWindowBase::current()) main->showStatusMessage(line, 0);
}

void ConeBeamCalibrationController::onTrackPoints() {
  if (!m_calibration) return;
  m_calibration->trackPoints();
  copyBack();
  m_allPointsShown = false;
  // Without projections -1 is passed, which makes showFrame clear the point editor and draw
  // nothing.
  showFrame(m_projections ? m_projections->focus() : -1);
}

void ConeBeamCalibrationController::onJoinTracks() {
  // askTrack is a replaceable callable and may be unset; an empty answer from it cancels the join.
  if (!m_calibration || !askTrack) return;
  std::optional<int> const first = askTrack(tr("Track 1"));
  if (!first) return;
  std::optional<int> const second = askTrack(tr("Track 2"));
  if (!second) return;
  // Labels start at 1; anything below is no track.
  if (*first < 1 || *second < 1) return;
  // The user types the labels drawn beside the beads, which are one higher than the ids: labels 3
  // and 5 join ids 2 and 4.
  std::vector<std::vector<int>> const groups = {{*first - 1, *second - 1}};
  PointExtraction::joinTracks(m_points, groups);
  int const minLength = static_cast<int>(m_calibration->parameter("pointExtractionMinTrackLength").value_or(2));
  // Tracks below the minimum length are dropped after joining, so two short pieces are judged by
  // their joined length. Sorting then works on what is left.
  int const count = PointExtraction::removeIncompleteTracks(m_points, minLength, nullptr);
  PointExtraction::sortTracks(m_points, true, false);
  // Here the panel's copy is the newer side, so it is sent to the calibration instead of being
  // fetched.
  m_calibration->setImagePoints(m_points);
  Log::log(Log::Debug, kCategory, std::to_string(count) + " tracks");
  m_allPointsShown = false;
  showFrame(m_projections ? m_projections->focus() : -1);
}

void ConeBeamCalibrationController::onClearPoints() {
  m_points.clear();
  // Both sides are emptied; otherwise the next copyBack would bring the points back.
  if (m_calibration) m_calibration->setImagePoints(m_points);
  m_allPointsShown = false;
  showFrame(m_projections ? m_projections->focus() : -1);
  if (m_ui->pushButtonShowAllPoints->isChecked()) m_ui->pushButtonShowAllPoints->setChecked(false);
}

void ConeBeamCalibrationController::onLoadPoints() {
  if (!m_calibration) return;
  QString const path = QtHelpers::getOpenFilename(this, tr("Load points"), tr("Text files (*.txt)"), "cbctCalib/loadPoints");
  if (path.isEmpty()) return;
  if (!m_calibration->loadImagePoints(path.toUtf8().toStdString()))
    showMessage(1, tr("Load points"), tr("Could not load points from %1").arg(path));
  // Done after a failed load too, so the panel shows whatever the calibration now holds.
  copyBack();
  m_allPointsShown = false;
  showFrame(m_projections ? m_projections->focus() : -1);
}

void ConeBeamCalibrationController::onSavePoints() {
  if (!m_calibration) return;
  QString const path = QtHelpers::getSaveFilename(this, tr("Save points"), tr("Text files (*.txt)"), "cbctCalib/savePoints");
  if (path.isEmpty()) return;
  // The calibration writes the file from its own points, so deletions made only in m_points have
  // to be sent first.
  m_calibration->setImagePoints(m_points);
  if (!m_calibration->saveImagePoints(path.toUtf8().toStdString()))
    showMessage(1, tr("Save points"), tr("Could not save points to %1").arg(path));
}

// Changes the panel's copy only. An index out of range removes nothing but still redraws the
// frame.
void ConeBeamCalibrationController::deletePoint(int frame, int idx) {
  if (frame >= 0 && idx >= 0 && frame < static_cast<int>(m_points.size()) &&
      idx < static_cast<int>(m_points[static_cast<std::size_t>(frame)].size())) {
    auto& list = m_points[static_cast<std::size_t>(frame)];
    // Later points of the frame move down by one index, so the editor must be refilled before
    // another index from it is used; showFrame does that.
    list.erase(list.begin() + idx);
  }
  m_allPointsShown = false;
  showFrame(frame);
}

void ConeBeamCalibrationController::selectionChanged() {
  if (m_projections) showFrame(m_projections->focus());
}

// Brings the focus, the markers and the point editor to one frame. The editor is filled even when
// there are no projections, so loaded points can be inspected without images.
void ConeBeamCalibrationController::showFrame(int frame) {
  if (frame < 0) {
    m_pointEditor->clear();
    return;
  }
  if (m_projections && frame < m_projections->size()) {
    if (m_glGeometryView) m_glGeometryView->m_highlightedFrame = frame;
    // Setting the focus emits the selection signal, which shows the frame again: only when it moves.
    if (m_projections->focus() != frame) {
      // The selection is copied, changed and set as a whole, which keeps its other parts.
      Selection selection = m_projections->selection();
      selection.setFocus(frame);
      m_projections->setSelection(selection);
    }
    if (m_showAllPoints) {
      // onShowAllPoints calls showFrame again. It sets m_allPointsShown before doing so, which
      // makes the inner call skip this branch and ends the recursion.
      if (!m_allPointsShown) {
        onShowAllPoints(true);
        m_allPointsShown = true;
      }
      showPoints(frame);
    } else {
      clearAllPointMarkers();
      showPoints(frame);
      m_allPointsShown = false;
    }
    updateDisplay();
  }
  if (frame < static_cast<int>(m_points.size()))
    m_pointEditor->setPoints(frame, m_points[static_cast<std::size_t>(frame)]);
  else
    m_pointEditor->clear();
}

void ConeBeamCalibrationController::showPoints(int frame) {
  // Old markers go first, so a frame without a point list ends up with none instead of those of
  // the previous frame.
  clearFrameMarkers();
  if (frame < 0 || frame >= static_cast<int>(m_points.size())) return;
  for (PointInfo const& p : m_points[static_cast<std::size_t>(frame)]) {
    std::vector<Eigen::Vector3d> circle;
    circle.reserve(21);
    // 21 points make 20 segments; the last point repeats the first and closes the outline.
    for (int i = 0; i <= 20; ++i) {
      double const theta = 2 * kPi * i / 20.0;
      circle.push_back(viewPosition(frame, p.x + p.radius * std::cos(theta), p.y + p.radius * std::sin(theta)));
    }
    auto* line = new GlPolyLine(std::move(circle));
    line->setEditable(false);
    line->setColor(kMagenta);
    line->setLabelVisible(false);
    // The label is anchored 7 image pixels to the right of the rim, so it does not cover the bead.
    auto* label = new GlPoint(viewPosition(frame, p.x + p.radius + 7, p.y));
    label->setEditable(false);
    // Labels start at 1 while ids start at 0, so an untracked point with id -1 is labelled 0.
    label->setLabelText(std::to_string(p.trackId + 1));
    label->setLabelColor(kMagenta);
    label->setLabelVisible(true);
    label->setPointSize(1.f);
    // Wrappers are kept even without a 2-D view; clearFrameMarkers uses them to take the objects
    // out again.
    m_frameMarkers.push_back(std::make_unique<Interactive<GlPolyLine, Manipulator>>(line, nullptr, true));
    m_frameMarkers.push_back(std::make_unique<Interactive<GlPoint, Manipulator>>(label, nullptr, true));
    if (m_view2D) {
      m_view2D->addObject(line);
      m_view2D->addObject(label);
    }
  }
}

// Rebuilds the overlay with one dot for each point of every frame, or removes it. Result objects
// are removed in both cases.
void ConeBeamCalibrationController::onShowAllPoints(bool show) {
  if (!m_projections || m_projections->size() == 0) return;
  clearAllPointMarkers();
  clearResultObjects();
  if (show) {
    // Without any track largestTrack gives -1 and the sum is 0; the minimum of 1 keeps the track
    // count valid for trackColor.
    int const n = std::max(1, largestTrack() + 1);
    for (std::size_t f = 0; f < m_points.size(); ++f)
      for (PointInfo const& p : m_points[f]) {
        auto* dot = new GlPoint(viewPosition(static_cast<int>(f), p.x, p.y));
        dot->setPointSize(3.f);
        dot->setEditable(false);
        dot->setColor(trackColor(p.trackId, n));
        dot->setLabelVisible(false);
        m_allPointMarkers.push_back(std::make_unique<Interactive<GlPoint, Manipulator>>(dot, nullptr, true));
        if (m_view2D) m_view2D->addObject(dot);
      }
    m_allPointsShown = true;
  }
  // Must be set before showFrame, which reads it to decide whether the overlay stays or is
  // cleared.
  m_showAllPoints = show;
  showFrame(m_projections->focus());
}

// Ignores the button state and goes by the editor's actual visibility, so a click still does the
// right thing after the editor was closed some other way.
void ConeBeamCalibrationController::onShowPointEditor(bool) {
  if (m_pointEditor->isVisible()) {
    m_pointEditor->hide();
  } else {
    m_pointEditor->show();
    m_pointEditor->raise();
  }
}

}  // namespace Tessarin::CT
