// Calibration run, trajectory analysis and result saving of the calibration controller.
#include <QCheckBox>
#include <QLineEdit>

#include <Eigen/LU>

#include <cmath>
#include <sstream>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/StagingFolder.h"
#include "Core/Timer.h"
#include "GL/GlObject.h"
#include "Lib/Geometry/Geometry.h"
#include "Lib/MemImage.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/AlgorithmControllers.h"
#include "Widgets/Interaction3D.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/PlotView.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "calibration/geometric/PointExtraction.h"
#include "gui/ConeBeamCalibrationController.h"
#include "gui/GlGeometryView.h"

namespace Tessarin::CT {

namespace {
// Turns radians into degrees: an angle of 0.0174533 from acos comes out as 1.
constexpr double kDegree = 180.0 / 3.141592653589793;

// Seventeen significant digits are enough for a double to be read back from the log to the same
// value; the price is output such as 0.10000000000000001 for 0.1.
std::string number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}
}  // namespace

// A null function tests as false, so this form runs without the extra save step that runAll passes
// in.
bool ConeBeamCalibrationController::runCalibration() { return runCalibration(nullptr); }

// Prunes the tracks, calibrates into a scratch folder, publishes the files, then logs and draws
// the result. saveResults is called with the scratch folder after a successful run, and its false
// turns the run into a failed one. With an empty output folder nothing is published: the run can
// still succeed, but its files go away with the scratch folder.
bool ConeBeamCalibrationController::runCalibration(std::function<bool(std::string const&)> const& saveResults) {
  if (!m_calibration) return false;
  Timer timer;
  std::vector<Eigen::Vector3d> const A = m_calibration->phantomPoints();
  std::vector<Eigen::Vector3d> const B = A;
  if (m_glGeometryView) m_glGeometryView->setInitialPoints(A);

  // Tracks shorter than the minimum, 2 points unless the parameter says otherwise, are dropped
  // before the points reach the calibration, so the count compared below is that of the remaining
  // tracks.
  int const minLength = static_cast<int>(m_calibration->parameter("pointExtractionMinTrackLength").value_or(2));
  int const n = PointExtraction::removeIncompleteTracks(m_points, minLength, nullptr);
  m_calibration->setImagePoints(m_points);
  int const beads = static_cast<int>(A.size());
  // Each bead needs exactly one track, so too many stops the run just as too few does: 24 beads
  // with 23 or 25 tracks end here, before a folder is created or a setting changed.
  if (n != beads) {
    Log::log(Log::Warning, kCategory,
             "Number of phantom points (" + std::to_string(beads) + ") and number of tracks (" + std::to_string(n) +
                 ") do not match");
    return false;
  }

  // These settings are written anew on every run that gets this far, so values given to them
  // elsewhere do not last. The parameter selection is also fetched again each time.
  m_calibration->setParameter("optimizeDeviceParameters", 0);
  m_calibration->setParameter("fitDeviceParameters", 1);
  m_calibration->m_useInitialIntrinsics = false;
  m_calibration->m_alignResults = true;
  m_calibration->m_deviceParameterSelection = deviceParameterSelection();
  m_calibration->m_useDeviceParameterSelection = true;
  m_calibration->m_debugLevel = 2;

  // The run's intermediate files go to a scratch folder and join the results only when the run succeeds: a
  // failed run leaves the output folder as it was.
  std::string const scratch = Filesystem::createTemporaryDirectory("calibration-run");
  // An empty path means the folder could not be made. Leaving here is still harmless to the output
  // setting, which is redirected only afterwards.
  if (scratch.empty()) {
    Log::log(Log::Error, kCategory, "Calibration failed: cannot make a scratch folder in " + Filesystem::tempDirectory());
    return false;
  }
  // The real output folder is put aside while the calibration writes to the scratch folder, and is
  // set back below for success and failure alike. A return added between the two calls would leave
  // the calibration pointing at a scratch folder.
  std::string const output = m_calibration->outputFolder();
  m_calibration->setOutputFolder(scratch);
  bool ok = m_calibration->run(m_calibration->progress());
  // Runs before the files are listed for staging, so whatever the callback writes is published
  // together with the run's own files.
  if (ok && saveResults && !saveResults(scratch)) {
    Log::log(Log::Error, kCategory, "Calibration failed: its results cannot be written into " + scratch);
    ok = false;
  }
  m_calibration->setOutputFolder(output);
  bool keepScratch = false;
  if (ok && !output.empty()) {
    // The results replace the earlier ones whole or not at all, also when the program is killed meanwhile: they
    // are copied into a staging folder inside the output folder and committed from there (the next run into
    // the folder finishes or undoes a commit a killed run left).
    std::string failure;
    // The folder has to exist first, as both recovery and staging work inside it. Recovery comes
    // before the new staging folder is opened, so that it meets only what earlier runs left.
    Filesystem::createDirectories(output);
    Filesystem::recoverStagingFolders(output);
    Filesystem::StagingFolder staging(output);
    std::vector<std::string> names;
    // open returns the staging path, or an empty one with the reason in failure. From here on a
    // non-empty failure is the one sign that publishing went wrong.
    if (staging.open(failure).empty()) {
      failure = output + "/: " + failure;
    } else {
      // Files are staged under their bare names. A name joins the list only once its copy
      // succeeded, and the first failed copy ends the loop with failure set, which keeps the
      // commit below from starting.
      for (std::string const& from : Filesystem::listFiles(scratch)) {
        std::string const name = Filesystem::fileName(from);
        if (!Filesystem::copyFileDurably(from, Filesystem::joinPath(staging.path(), name))) {
          failure = Filesystem::joinPath(output, name) + ": it cannot be staged in " + staging.path();
          break;
        }
        names.push_back(name);
      }
    }
    std::vector<std::string> written;
    // The commit is tried only when every file was staged. If it fails without giving a reason,
    // the output folder stands in for one, since the next test looks at failure alone.
    if (failure.empty() && !staging.commit(names, written, failure) && failure.empty()) failure = output;
    if (!failure.empty()) {
      staging.discard();
      Log::log(Log::Error, kCategory,
               "Calibration failed: cannot write " + failure + "; the run's files stay in " + scratch);
      ok = false;
      // The computed files exist only in the scratch folder at this point, so it is kept and named
      // in the log for the user to fetch them.
      keepScratch = true;
    } else {
      staging.finish();
    }
  }
  // Also reached when the calibration itself or the callback failed; the scratch folder is then
  // deleted with its partial files.
  if (!keepScratch) Filesystem::removeAll(scratch);
  if (ok) {
    auto const& d = m_calibration->deviceParameters();
    std::string message;
    for (auto const& [name, value] : std::vector<std::pair<char const*, double>>{
             {"SrcPatDist ", d.sourcePatDistance}, {"SrcDetDist ", d.sourceDetDistance}, {"Tilt ", d.angleTilt},
             {"AngleRange ", d.angleRange}, {"DetOffsetX ", d.detOffsetX}, {"DetRotation ", d.detRotation},
             {"DetShearX ", d.detShearX}, {"DetShearY ", d.detShearY}, {"AngleStart ", d.angleStart},
             {"ReconOffsetX ", d.reconOffsetX}, {"ReconOffsetY ", d.reconOffsetY}, {"ReconOffsetZ ", d.reconOffsetZ},
             {"ReconRotX ", d.reconRotX}, {"ReconRotY ", d.reconRotY}})
      message += name + number(value) + "\n";
    Log::log(Log::Info, kCategory, message);

    // X[i] is the estimated position of the bead whose phantom position is A[i]; the labels and
    // both error figures below rely on this shared index.
    std::vector<Eigen::Vector3d> const X = m_calibration->objectPoints();
    if (m_interaction3D) {
      m_interaction3D->reset(false);
      m_interaction3D->setRotation(-50, 0, 0);
      m_interaction3D->setTranslation(0, 0, -4500);
    }
    if (m_glGeometryView) {
      // The first projection gives the image size for the whole geometry; without projections the
      // size is passed as 0 by 0.
      MemImage const* first = m_projections && m_projections->size() > 0 ? m_projections->mem(0) : nullptr;
      m_glGeometryView->setGeometry(m_calibration->intrinsics(), m_calibration->rotations(),
                                    m_calibration->translations(), first ? first->width() : 0,
                                    first ? first->height() : 0);
      m_glGeometryView->setPoints(X);
      m_glGeometryView->setPoints0(A);
      m_glGeometryView->setInitialPoints(B);
      if (m_geometryView) m_geometryView->requestUpdate();
      struct Series {
        std::vector<Eigen::Vector3d> const* points;
        Eigen::Vector3d offset, colour;
      };
      // Three numbered labels are drawn per bead. The starting points are shifted by -1 and the
      // results by +1 along each axis, so that the labels of one bead do not cover each other when
      // the positions nearly agree.
      for (Series const& s : {Series{&B, {-1, -1, -1}, {1, 0, 0.5}}, Series{&X, {1, 1, 1}, {1, 1, 1}},
                              Series{&A, {0, 0, 0}, {1, 1, 0}}})
        for (std::size_t i = 0; i < s.points->size(); ++i) {
          auto label = std::make_unique<GlPoint>((*s.points)[i] + s.offset);
          label->setLabelText(std::to_string(i));
          label->setLabelColor(s.colour);
          label->setLabelVisible(true);
          label->setVisible(true);
          label->setPointSize(1.f);
          // The view gets a plain pointer while m_resultObjects owns the object, so an entry must
          // not be destroyed as long as the view still shows it.
          m_glGeometryView->addObject(label.get());
          m_resultObjects.push_back(std::move(label));
        }
      auto circle = std::make_unique<GlCircle>(m_calibration->sourceCircleCenter(), m_calibration->sourceCircleRadius());
      // The inverse leads from the circle's own frame back to the world, so its first two columns
      // are the directions that span the circle's plane. For a pure rotation they equal the first
      // two rows of the matrix.
      Eigen::Matrix3d const axes = m_calibration->sourceCircleRotation().inverse();
      circle->setAxes(axes.col(0), axes.col(1));
      m_glGeometryView->addObject(circle.get());
      m_resultObjects.push_back(std::move(circle));
    }
    showGeometry();

    // The shorter list sets the range, so a differing number of points cannot index past the end,
    // and the test for zero avoids a division by zero.
    std::size_t const m = std::min(X.size(), A.size());
    if (m > 0) {
      double absolute = 0;
      for (std::size_t i = 0; i < m; ++i) absolute += (A[i] - X[i]).norm();
      Log::log(Log::Debug, kCategory, "Error ground-truth to final (absolute position): " + number(absolute / m));
    }
    // A relative error needs a pair of beads.
    if (m > 1) {
      // Compares the distances between beads instead of their positions, so a shift or rotation of
      // the whole phantom does not count. If every point of X is moved by 1 along x, the absolute
      // error is 1 and the relative error 0.
      double relative = 0;
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) relative += std::abs((A[i] - A[j]).norm() - (X[i] - X[j]).norm());
      // Number of distinct pairs, for example 4 * 3 / 2 = 6 for four beads. The factors are
      // widened before they are multiplied, so the product is not formed in int.
      long long const pairs = static_cast<long long>(m) * static_cast<long long>(m - 1) / 2;
      Log::log(Log::Debug, kCategory,
               "Error ground-truth to final (relative position): " + number(relative / static_cast<double>(pairs)));
    }
    Log::log(Log::Info, kCategory, "Mean reprojection error: " + number(m_calibration->meanReprojectionError()));
  } else {
    Log::log(Log::Error, kCategory, "Calibration failed");
  }
  Log::log(Log::Debug, kCategory, "Calibration took " + number(timer.getPassedMs()) + " ms");
  return ok;
}

// Derives a source and a detector position for each frame from the calibrated poses, fits a circle
// to each path, and plots how far the frames lie off it and how large the angle between neighbours
// is. Without poses, or when a fit fails, it returns before the plots are cleared, so they keep
// their former content.
void ConeBeamCalibrationController::analyzeTrajectory() {
  if (!m_calibration) return;
  auto const& R = m_calibration->rotations();
  auto const& t = m_calibration->translations();
  // The loop below runs over the rotations and reads t with the same index, so t must be at least
  // as long.
  if (R.empty() || t.size() < R.size()) return;
  Eigen::Matrix3d const K = m_calibration->intrinsics();
  double const pixelSize = m_calibration->parameter("pixelSize").value_or(0);
  MemImage const* first = m_projections && m_projections->size() > 0 ? m_projections->mem(0) : nullptr;
  double const w = first ? first->width() : 0, h = first ? first->height() : 0;
  std::size_t const N = R.size();
  std::vector<Eigen::Vector3d> S(N), D(N);
  for (std::size_t i = 0; i < N; ++i) {
    // The source is the point that the pose maps to the camera origin: R * S + t = 0 gives S =
    // -R^T * t. With R the identity and t = (0, 0, 1000), S is (0, 0, -1000).
    S[i] = -R[i].transpose() * t[i];
    // Back-projects the image centre to the direction of its viewing ray in world space. It is
    // normalized because the next step uses it as a unit of length.
    Eigen::Vector3d d = (K * R[i]).inverse() * Eigen::Vector3d(w / 2, h / 2, 1);
    if (d.norm() != 0) d.normalize();
    // K(0, 0) is the focal length in pixels, and the pixel size turns it into a length: 5000
    // pixels of 0.2 give 1000. If the parameter is missing, the pixel size is 0 and D[i] equals
    // S[i].
    D[i] = S[i] + d * K(0, 0) * pixelSize;
  }
  Eigen::Vector3d cS, cD;
  double rS = 0, rD = 0, error = 0;
  Eigen::Matrix3d MS, MD;
  // The fit returns 0 on success. Both fits must succeed, since the deviations need the centre,
  // radius and rotation of each circle.
  if (Geometry::fitCircle3D(S, cS, rS, MS, &error, false) != 0) return;
  if (Geometry::fitCircle3D(D, cD, rD, MD, &error, false) != 0) return;

  std::vector<double> sourceIn(N), sourceOut(N), detectorIn(N), detectorOut(N);
  for (std::size_t i = 0; i < N; ++i) {
    // MS turns the offset from the centre into the circle's frame, where z is the distance from
    // its plane. For q = (3, 4, 0.5) and a radius of 4.9 the in-plane deviation is 5 - 4.9 = 0.1
    // and the out-of-plane one 0.5.
    Eigen::Vector3d const q = MS * (S[i] - cS);
    sourceIn[i] = std::sqrt(q.x() * q.x() + q.y() * q.y()) - rS;
    sourceOut[i] = q.z();
    Eigen::Vector3d const e = MD * (D[i] - cD);
    detectorIn[i] = std::sqrt(e.x() * e.x() + e.y() * e.y()) - rD;
    detectorOut[i] = e.z();
  }
  // Gives the angle in degrees between neighbouring frames as seen from the circle's centre. The
  // result has N - 1 entries, entry 0 being the step from frame 0 to frame 1; 360 evenly spaced
  // frames on a full circle give steps of about 1.
  auto steps = [N](std::vector<Eigen::Vector3d> const& P, Eigen::Vector3d const& c) {
    std::vector<double> out;
    for (std::size_t i = 1; i < N; ++i) {
      Eigen::Vector3d u0 = P[i - 1] - c, u1 = P[i] - c;
      if (u0.norm() != 0) u0.normalize();
      if (u1.norm() != 0) u1.normalize();
      // Rounding can push the dot product of two unit vectors slightly above 1, for which acos
      // would return NaN; the clamp prevents that.
      out.push_back(std::acos(std::clamp(u0.dot(u1), -1.0, 1.0)) * kDegree);
    }
    return out;
  };
  if (m_positionPlot) {
    GlPlotView* plot = m_positionPlot->plot();
    plot->clear();
    plot->setTitle("Position deviation (red = source, green = detector, solid = in-plane, dots = out-of-plane)");
    plot->addPlot2d(sourceIn, "r-", false, true);
    plot->addPlot2d(sourceOut, "r.", false, true);
    plot->addPlot2d(detectorIn, "g-", false, true);
    plot->addPlot2d(detectorOut, "g.", false, true);
    plot->setXLabel("Frame");
    plot->setYLabel("Deviation in mm");
    m_positionPlot->show();
  }
  if (m_anglePlot) {
    GlPlotView* plot = m_anglePlot->plot();
    plot->clear();
    plot->setTitle("Angular deviation (red = source, green = detector)");
    plot->addPlot2d(steps(S, cS), "r-", false, true);
    plot->addPlot2d(steps(D, cD), "g-", false, true);
    plot->setXLabel("Frame");
    plot->setYLabel("Deviation in deg");
    m_anglePlot->show();
  }
}

// Runs the stage as a compute request and returns true only if the request ended as succeeded. The
// lambdas hold ok and stage by reference, so they are valid only until this function returns.
bool ConeBeamCalibrationController::runInDialog(std::string const& title, std::function<bool()> const& stage) {
  if (!m_calibration) return false;
  bool ok = false;
  ComputeRequest request;
  request.title = title;
  request.runner = m_calibration;
  request.work = [&ok, &stage] { ok = stage(); };
  request.status = [this, &ok] {
    Progress const* p = m_calibration->progress();
    // Cancellation is tested first: a stage that returns false because the user stopped it is
    // reported as cancelled, not as an error.
    return p && p->isCancelled() ? Algorithm::Cancelled : ok ? Algorithm::Success : Algorithm::Error;
  };
  return runCompute(this, MainWindowBase::current(), request) == ComputeEnd::Succeeded;
}

// Asks for a folder if none is set. Dismissing the dialog leaves m_outputFolder empty, and the
// false return makes both callers give up before anything is computed.
bool ConeBeamCalibrationController::ensureOutputFolder() {
  if (!m_outputFolder.empty()) return true;
  onBrowseForOutputFolder();
  if (!m_outputFolder.empty()) return true;
  if (MainWindowBase* main = MainWindowBase::current())
    main->showStatusMessage("Calibration not run: its input lies in no folder, choose an output folder for the results", 0);
  return false;
}

// Calibrates with the tracks as they are now; onRunAll is the variant that extracts points first
// if there are none.
void ConeBeamCalibrationController::onCalibrate() {
  if (!m_calibration || !ensureOutputFolder()) return;
  // Plots of a failed run would show stale or meaningless poses.
  if (!runInDialog("Calibration", [this] { return runCalibration(); })) return;
  analyzeTrajectory();
  if (MainWindowBase* main = MainWindowBase::current())
    main->showStatusMessage("Calibration done: its files are in " + m_outputFolder, 0);
}

void ConeBeamCalibrationController::onRunAll() {
  if (!m_calibration || !ensureOutputFolder()) return;
  if (!runInDialog("Calibration run", [this] { return runAll(); })) return;
  analyzeTrajectory();
  if (MainWindowBase* main = MainWindowBase::current())
    main->showStatusMessage("Calibration done: results written to " + m_outputFolder, 0);
}

// Runs as the stage of onRunAll, which has already checked m_calibration. Points are extracted and
// tracked only if there are no tracks yet, so tracks corrected by hand are used as they stand.
bool ConeBeamCalibrationController::runAll() {
  // Tracks are numbered from 0, so a largest number of 23 means 24 tracks, and a result of -1
  // leads to 0 and thus to extraction.
  int tracks = largestTrack() + 1;
  bool extracted = false;
  if (tracks == 0) {
    onExtractPointsAll();
    // A cancelled extraction must not go on to tracking with part of the points; runInDialog then
    // reports the cancellation.
    if (m_calibration->progress() && m_calibration->progress()->isCancelled()) return false;
    tracks = m_calibration->trackPoints();
    copyBack();
    extracted = true;
  }
  // The calibration counts every bead of the phantom (both helices of a double helix).
  int const beads = static_cast<int>(m_calibration->phantomPoints().size());
  if (tracks != beads) {
    showMessage(0, tr("CBCT calibration"),
                tr("Could not track all phantoms points. Please fix tracks using tools in point extraction tab and "
                   "then run calibration from calibration tab."));
    return false;
  }
  // Nothing is written for a failed run, so the folder never holds results that look valid but are not; the
  // results join the run's files and replace the earlier ones together.
  return runCalibration([&](std::string const& folder) {
    if (extracted && !m_calibration->saveImagePoints(Filesystem::joinPath(folder, "points.txt"))) return false;
    return m_calibration->savePhantom(Filesystem::joinPath(folder, "phantom.txt")) &&
           m_calibration->saveCalibration(folder);
  });
}

// Writes the current calibration straight into the chosen folder, without the scratch and staging
// steps of a run. An empty choice means the dialog was dismissed.
void ConeBeamCalibrationController::onSaveCalibration() {
  if (!m_calibration) return;
  QString const folder = QtHelpers::getExistingDirectory(this, tr("Save calibration"), "saveCbctCalib");
  if (folder.isEmpty()) return;
  if (!m_calibration->saveCalibration(folder.toUtf8().toStdString()))
    Log::log(Log::Error, kCategory, "Could not save the calibration to " + folder.toUtf8().toStdString());
}

void ConeBeamCalibrationController::onBrowseForOutputFolder() {
  QString const folder = QtHelpers::getExistingDirectory(this, tr("Select output folder"), "cbctCalibration/outputFolder");
  if (folder.isEmpty()) return;
  QtHelpers::setSilent(m_ui->lineEditOutputFolder, folder);
  // Both copies of the path must change together: runCalibration publishes to the calibration's
  // folder, while the status messages and ensureOutputFolder read m_outputFolder.
  m_outputFolder = folder.toUtf8().toStdString();
  if (m_calibration) m_calibration->setOutputFolder(m_outputFolder);
}

}  // namespace Tessarin::CT
