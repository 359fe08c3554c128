/*
 * Finds the bead positions in the X-ray frames of a cone-beam scan, links them into tracks and
 * calibrates the scan geometry against a phantom with known bead positions. compute drives this:
 * it extracts and tracks points unless some are already held, checks the track count against the
 * phantom's bead count, calls run, and puts the previous geometry back on failure. The steps share
 * m_imagePoints, one list per frame, and the phantom, which is a generated helix or comes from a
 * file. applyGeometry writes the shared intrinsics and the pose of each frame into the metadata of
 * the image set as matrices. refinePose improves a single pose by Levenberg-Marquardt, using the
 * residual and Jacobian functions at the end.
 */
#include "calibration/geometric/ConeBeamCalibration.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImageSet.h"
#include "calibration/geometric/LevenbergMarquardt.h"
#include "calibration/geometric/PointExtraction.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace Tessarin::CT {

namespace {
constexpr double kPi = 3.141592653589793;
}

// The image set is held as a plain pointer and is not deleted by the destructor, so it has to
// outlive this object. A null or empty set is accepted; the frame count and the image size then
// keep their initial values.
ConeBeamCalibration::ConeBeamCalibration(SharedImageSet* input) : m_input(input) {
  reset();
  if (m_input && m_input->size() > 0) {
    m_numFrames = m_input->size();
    // The first frame stands for the whole set here. Its size is what applyGeometry falls back on
    // for a frame without a readable image.
    if (MemImage const* first = m_input->mem(0)) {
      m_width = first->width();
      m_height = first->height();
    }
    // reset ran before the frame count was known, so the lists are sized again here: one empty
    // list per frame.
    m_imagePoints.assign(static_cast<std::size_t>(m_numFrames), {});
  }
}

ConeBeamCalibration::~ConeBeamCalibration() = default;

// Drops points, poses and fitted device parameters and restores the run switches. The pixel size,
// the extraction thresholds, the output folder and the description in m_phantom are kept, although
// the phantom's bead positions in m_phantomPoints are cleared.
void ConeBeamCalibration::reset() {
  m_debugLevel = 0;
  m_useInitialIntrinsics = false;
  m_useDeviceParameterSelection = false;
  m_optimizeDeviceParameters = false;
  m_optimizePoints = true;
  m_principalPointAtCenter = m_flipX = m_flipY = false;
  m_alignResults = true;
  m_hasInitialPoses = false;
  m_fitDeviceParameters = false;
  m_fixedSrcPatDist = 0;
  // Leaves one empty list per frame rather than no lists, so the setter and getter for a single
  // frame still accept valid frame numbers. compute counts the points and therefore still sees
  // that there are none.
  m_imagePoints.assign(static_cast<std::size_t>(m_numFrames), {});
  m_objectPoints.clear();
  m_phantomPoints.clear();
  m_rotations.clear();
  m_translations.clear();
  m_deviceParameters = Vision::DeviceParameters();
  m_deviceParametersFitted = false;
}

namespace {
// Plain parameters by key; the phantom, the files and the output folder have their own setters.
template <typename F>
bool visitParameter(std::string const& key, F&& f, double& pixelSize, double& fixedSrcPatDist, bool& optimizePoints,
                    bool& fitDevice, bool& alignMatrices, bool& optimizeDevice, double& radThreshold,
                    double& minDiameter, double& maxDiameter, double& gradient, double& iso, int& minTrack,
                    int& matching, int& tolerance, double& contrast, bool& join, bool& convexity, bool& enhancement,
                    bool& mirror, float& deletedDist, float& duplicateDist) {
  // f receives the member itself by reference, so the same chain serves writing and reading, and
  // its result becomes the result of the visitor. An unknown key reaches the end and gives false
  // without f being called.
  if (key == "pixelSize") return f(pixelSize);
  if (key == "fixedSrcPatDist") return f(fixedSrcPatDist);
  if (key == "optimizePoints") return f(optimizePoints);
  if (key == "fitDeviceParameters") return f(fitDevice);
  if (key == "alignMatricesToDeviceParameters") return f(alignMatrices);
  if (key == "optimizeDeviceParameters") return f(optimizeDevice);
  if (key == "pointExtractionRadThreshold") return f(radThreshold);
  if (key == "pointExtractionMinDiameter") return f(minDiameter);
  if (key == "pointExtractionMaxDiameter") return f(maxDiameter);
  if (key == "pointExtractionGradientThreshold") return f(gradient);
  if (key == "pointExtractionIsoThreshold") return f(iso);
  if (key == "pointExtractionMinTrackLength") return f(minTrack);
  if (key == "pointExtractionMatchingThreshold") return f(matching);
  if (key == "pointExtractionPointTolerance") return f(tolerance);
  if (key == "pointExtractionPointContrast") return f(contrast);
  if (key == "pointExtractionJoinTracks") return f(join);
  if (key == "pointExtractionCheckConvexity") return f(convexity);
  if (key == "pointExtractionContrastEnhancement") return f(enhancement);
  if (key == "completeTracksWithMirrorPoints") return f(mirror);
  if (key == "deletedPointsMaxDist") return f(deletedDist);
  if (key == "duplicatePointsMaxDist") return f(duplicateDist);
  return false;
}
}  // namespace

// Takes every value as a double and converts it to the type of the member: a switch is on for any
// nonzero value, a count is rounded to the nearest integer with halves away from zero (2.5 becomes
// 3, -2.5 becomes -3), and the rest are cast. Returns false for an unknown key, with nothing
// changed.
bool ConeBeamCalibration::setParameter(std::string const& key, double value) {
  auto store = [value](auto& member) {
    using T = std::remove_reference_t<decltype(member)>;
    if constexpr (std::is_same_v<T, bool>)
      member = value != 0;
    else if constexpr (std::is_same_v<T, int>)
      member = static_cast<int>(std::lround(value));
    else
      member = static_cast<T>(value);
    return true;
  };
  // The members are matched to the visitor's parameters by position alone. Many neighbours have
  // the same type, so two swapped arguments would compile and store values under the wrong key. A
  // new parameter has to be added at the same position in the visitor, here and in parameter.
  return visitParameter(key, store, m_pixelSize, m_fixedSrcPatDist, m_optimizePoints, m_fitDeviceParameters,
                        m_alignMatricesToDeviceParameters, m_optimizeDeviceParameters, m_radThreshold, m_minDiameter,
                        m_maxDiameter, m_gradientThreshold, m_isoThreshold, m_minTrackLength, m_matchingThreshold,
                        m_pointTolerance, m_pointContrast, m_joinTracks, m_checkConvexity, m_contrastEnhancement,
                        m_completeTracksWithMirrorPoints, m_deletedPointsMaxDist, m_duplicatePointsMaxDist);
}

// Counterpart of setParameter: switches come back as 1 or 0, counts as whole doubles, and an
// unknown key as nullopt, which keeps it distinct from a stored 0.
std::optional<double> ConeBeamCalibration::parameter(std::string const& key) const {
  double out = 0;
  auto load = [&out](auto& member) {
    out = static_cast<double>(member);
    return true;
  };
  // The visitor is shared with setParameter and takes references; load only reads them.
  ConeBeamCalibration& self = const_cast<ConeBeamCalibration&>(*this);
  if (!visitParameter(key, load, self.m_pixelSize, self.m_fixedSrcPatDist, self.m_optimizePoints,
                      self.m_fitDeviceParameters, self.m_alignMatricesToDeviceParameters, self.m_optimizeDeviceParameters,
                      self.m_radThreshold, self.m_minDiameter, self.m_maxDiameter, self.m_gradientThreshold,
                      self.m_isoThreshold, self.m_minTrackLength, self.m_matchingThreshold, self.m_pointTolerance,
                      self.m_pointContrast, self.m_joinTracks, self.m_checkConvexity, self.m_contrastEnhancement,
                      self.m_completeTracksWithMirrorPoints, self.m_deletedPointsMaxDist, self.m_duplicatePointsMaxDist))
    return std::nullopt;
  return out;
}

// Accepts exactly one X-ray image set that holds cone-beam data with a nonzero p_i0. With a null
// out it is a pure test; otherwise the new object is handed over through a raw pointer and the
// caller has to delete it.
bool ConeBeamCalibration::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  SharedImageSet* set = data.getImage(Data::IMAGESET, Data::XRAY);
  if (!set || !Utils::isConeBeamData(*set)) return false;
  ConeBeamMetadata const* meta = ConeBeamMetadata::get(*set);
  if (!meta || meta->p_i0.value() == 0) return false;
  if (out) *out = new ConeBeamCalibration(set);
  return true;
}

// Reads the settings in an order that matters at the end: the phantom file is tried before the
// helix parameters, and the record of an unreadable file is written last. A null argument leaves
// everything as it is.
void ConeBeamCalibration::configure(Properties const* p) {
  if (!p) return;
  p->param("pixelSize", m_pixelSize);
  p->param("fixedSrcPatDist", m_fixedSrcPatDist);
  p->param("optimizePoints", m_optimizePoints);
  p->param("fitDeviceParameters", m_fitDeviceParameters);
  p->param("alignMatricesToDeviceParameters", m_alignMatricesToDeviceParameters);
  p->param("optimizeDeviceParameters", m_optimizeDeviceParameters);
  p->param("pointExtractionRadThreshold", m_radThreshold);
  p->param("pointExtractionMinDiameter", m_minDiameter);
  p->param("pointExtractionMaxDiameter", m_maxDiameter);
  p->param("pointExtractionGradientThreshold", m_gradientThreshold);
  p->param("pointExtractionIsoThreshold", m_isoThreshold);
  p->param("pointExtractionMinTrackLength", m_minTrackLength);
  p->param("pointExtractionMatchingThreshold", m_matchingThreshold);
  p->param("pointExtractionPointTolerance", m_pointTolerance);
  p->param("pointExtractionContrastEnhancement", m_contrastEnhancement);
  p->param("pointExtractionJoinTracks", m_joinTracks);
  p->param("pointExtractionCheckConvexity", m_checkConvexity);
  p->param("pointExtractionPointContrast", m_pointContrast);
  p->param("completeTracksWithMirrorPoints", m_completeTracksWithMirrorPoints);
  p->param("deletedPointsMaxDist", m_deletedPointsMaxDist);
  p->param("duplicatePointsMaxDist", m_duplicatePointsMaxDist);
  // Written by configuration() as a second name of the same switch; read so that a round trip is accepted.
  bool contrastAlias = m_contrastEnhancement;
  // The second name counts only when the main key is absent, so with both present the main key
  // wins.
  if (p->param("contrastEnhancement", contrastAlias) && !p->hasParam("pointExtractionContrastEnhancement"))
    m_contrastEnhancement = contrastAlias;

  std::string pointsFile;
  // The name is remembered only after the points were loaded, so configuration does not write out
  // a file that could not be read.
  if (p->param("pointsFile", pointsFile) && loadImagePoints(pointsFile)) m_pointsFile = pointsFile;

  // An empty name is no phantom file. A named one that cannot be read fails the next run instead of letting it
  // calibrate against the built helix.
  std::string phantomFile;
  bool const named = p->param("phantomFile", phantomFile) && !phantomFile.empty();
  bool const fromFile = named && setPhantom(phantomFile);
  // Starts from the defaults of Phantom, not from the phantom currently set, so values of an
  // earlier helix do not leak into this one.
  Phantom fresh;
  p->param("phantomSpheres", fresh.spheres);
  p->param("phantomDeltaHeight", fresh.deltaHeight);
  p->param("phantomDeltaAngle", fresh.deltaAngle);
  p->param("phantomDiameter", fresh.diameter);
  p->param("phantomDoubleHelix", fresh.doubleHelix);
  p->param("circularPhantom", fresh.circular);
  // With a phantom read from file the helix parameters are ignored and only the circular flag is
  // taken over; trackPoints passes that flag to the sorting of the tracks.
  if (!fromFile)
    setPhantom(fresh);
  else
    m_phantom.circular = fresh.circular;
  // Has to follow setPhantom(fresh), which clears m_unreadPhantomFile when it succeeds. Set any
  // earlier, the name would be lost and compute would go on with the generated helix.
  if (named && !fromFile) m_unreadPhantomFile = phantomFile;

  p->param("outputFolder", m_outputFolder);
  // An empty folder stays empty: no files are wanted.
  if (!m_outputFolder.empty()) m_outputFolder = Filesystem::absolute(m_outputFolder);
}

// Writes the settings under the keys that configure reads. The type hints come last because they
// are attached to parameters that already exist in p.
void ConeBeamCalibration::configuration(Properties* p) const {
  if (!p) return;
  p->setParam("pixelSize", m_pixelSize);
  p->setParam("fixedSrcPatDist", m_fixedSrcPatDist);
  p->setParam("optimizePoints", m_optimizePoints);
  p->setParam("fitDeviceParameters", m_fitDeviceParameters);
  p->setParam("alignMatricesToDeviceParameters", m_alignMatricesToDeviceParameters);
  p->setParam("optimizeDeviceParameters", m_optimizeDeviceParameters);
  p->setParam("pointExtractionRadThreshold", m_radThreshold);
  p->setParam("pointExtractionMinDiameter", m_minDiameter);
  p->setParam("pointExtractionMaxDiameter", m_maxDiameter);
  p->setParam("pointExtractionGradientThreshold", m_gradientThreshold);
  p->setParam("pointExtractionIsoThreshold", m_isoThreshold);
  p->setParam("pointExtractionMinTrackLength", m_minTrackLength);
  p->setParam("pointExtractionMatchingThreshold", m_matchingThreshold);
  p->setParam("pointExtractionContrastEnhancement", m_contrastEnhancement);
  p->setParam("pointExtractionPointTolerance", m_pointTolerance);
  p->setParam("pointExtractionPointContrast", m_pointContrast);
  p->setParam("pointExtractionJoinTracks", m_joinTracks);
  p->setParam("pointExtractionCheckConvexity", m_checkConvexity);
  p->setParam("contrastEnhancement", m_contrastEnhancement);
  p->setParam("completeTracksWithMirrorPoints", m_completeTracksWithMirrorPoints);
  p->setParam("deletedPointsMaxDist", m_deletedPointsMaxDist);
  p->setParam("duplicatePointsMaxDist", m_duplicatePointsMaxDist);
  if (!m_pointsFile.empty()) p->setParam("pointsFile", m_pointsFile);
  // Either the file name or the helix parameters are written, not both. The helix keys can
  // therefore be absent, which is why the type loops below ask hasParam first.
  if (m_phantom.fromFile) {
    p->setParam("phantomFile", m_phantomFile);
  } else {
    p->setParam("phantomSpheres", m_phantom.spheres);
    p->setParam("phantomDeltaHeight", m_phantom.deltaHeight);
    p->setParam("phantomDeltaAngle", m_phantom.deltaAngle);
    p->setParam("phantomDiameter", m_phantom.diameter);
    p->setParam("phantomDoubleHelix", m_phantom.doubleHelix);
    p->setParam("circularPhantom", m_phantom.circular);
  }
  p->setParam("outputFolder", m_outputFolder);
  // Switches written as "1"/"0": the type tells an editor they are check boxes, not counts.
  for (char const* key : {"optimizePoints", "fitDeviceParameters", "alignMatricesToDeviceParameters",
                          "optimizeDeviceParameters", "pointExtractionContrastEnhancement", "pointExtractionJoinTracks",
                          "pointExtractionCheckConvexity", "contrastEnhancement", "completeTracksWithMirrorPoints",
                          "phantomDoubleHelix", "circularPhantom"})
    if (p->hasParam(key)) p->setParamType(key, PropertiesDetail::Bool);
  // Counts: an editor takes them whole ("1.4" is refused, not read as 14).
  for (char const* key : {"pointExtractionMinTrackLength", "pointExtractionMatchingThreshold",
                          "pointExtractionPointTolerance", "phantomSpheres"})
    if (p->hasParam(key)) p->setParamType(key, PropertiesDetail::Int);
}

// Runs the whole calibration and reports through the status: Success, Cancelled, UnusableInput
// when tracks and beads differ in number, and Error for the other failures.
void ConeBeamCalibration::compute() {
  // Error is set before any work, so a return that sets no status of its own, such as the one for
  // an unreadable phantom file, still reports a failure.
  setStatus(Error);
  if (!m_unreadPhantomFile.empty()) {
    Log::log(Log::Error, kCategory, "Calibration failed: the phantom file " + m_unreadPhantomFile + " cannot be read");
    return;
  }
  std::size_t pointCount = 0;
  for (auto const& frame : m_imagePoints) pointCount += frame.size();
  int tracks = 0;
  // Points that were loaded or set beforehand are used as they stand, with the track ids they
  // carry. Extraction and tracking run only when no frame holds a point; a vector of empty lists,
  // as reset leaves it, counts as none.
  if (m_imagePoints.empty() || pointCount == 0) {
    if (!extractPoints(-1)) {
      bool const cancelled = m_progress && m_progress->isCancelled();
      Log::log(Log::Error, kCategory, cancelled ? "Calibration cancelled during point extraction"
                                                : "Point extraction failed");
      setStatus(cancelled ? Cancelled : Error);
      return;
    }
    tracks = trackPoints();
  } else {
    // Track ids start at 0, so the highest id plus one is the number of tracks: ids 0 to 23 give
    // 24.
    for (auto const& frame : m_imagePoints)
      for (auto const& p : frame) tracks = std::max(tracks, p.trackId + 1);
  }
  // Written before the count is checked, so the points and the phantom are on disk even when the
  // calibration is then refused because the numbers differ.
  if (!m_outputFolder.empty()) {
    Filesystem::Path const folder(m_outputFolder);
    saveImagePoints((folder / "points.txt").string());
    savePhantom((folder / "phantom.txt").string());
  }
  // Beads and tracks have to correspond one to one. For a double helix spheres is the total over
  // both strands, so 24 beads per strand need 48 tracks.
  if (tracks != m_phantom.spheres) {
    Log::log(Log::Error, kCategory,
             fmt::format("Cannot run calibration. Number of tracks ( {}) and beads ({}) does not match.", tracks,
                         m_phantom.spheres));
    setStatus(UnusableInput);
    return;
  }
  // The geometry is written at the end of a run; a failed save puts the previous one back.
  ConeBeamMetadata* meta = m_input ? ConeBeamMetadata::get(*m_input) : nullptr;
  // A full copy, taken before run can touch the geometry. restore assigns it back through the
  // metadata and does nothing if there is no metadata.
  std::optional<ConeBeamGeometry> previous;
  if (meta) previous = meta->geometry();
  auto restore = [&] {
    if (meta && previous) meta->geometry() = *previous;
  };
  // run reports cancellation and failure alike as false; the progress object tells them apart. In
  // both cases the old geometry returns before the status is set.
  if (!run(m_progress)) {
    restore();
    bool const cancelled = m_progress && m_progress->isCancelled();
    Log::log(Log::Error, kCategory, cancelled ? "Calibration cancelled" : "Calibration failed");
    setStatus(cancelled ? Cancelled : Error);
    return;
  }
  // Without an output folder nothing is saved and the run counts as a success. With one, results
  // that cannot be saved fail the run and the new geometry is withdrawn.
  if (!m_outputFolder.empty() && !saveCalibration(m_outputFolder)) {
    restore();
    Log::log(Log::Error, kCategory, "Calibration results could not be saved to " + m_outputFolder);
    setStatus(Error);
    return;
  }
  setStatus(Success);
}

// Uses the mask of the frame in focus (index -1) for the whole set. A null result means that
// extraction runs without a mask. m_input must not be null, which extractPoints checks before
// calling.
std::shared_ptr<Mask> ConeBeamCalibration::setMask() const {
  SharedImage const* focus = m_input->get(-1);
  return focus ? focus->mask() : nullptr;
}

// Replaces the points of one frame. The list is emptied first, so an unreadable image leaves no
// points rather than those of an earlier extraction. It writes to the list of its own frame alone,
// which lets the parallel loop call it without a lock; m_imagePoints must already be large enough.
void ConeBeamCalibration::extractFrame(int frame, Mask const* mask) {
  auto& list = m_imagePoints[static_cast<std::size_t>(frame)];
  list.clear();
  MemImage const* image = m_input->mem(frame);
  if (!image) return;
  PointExtraction::extractPoints(*image, list, m_minDiameter, m_maxDiameter, m_gradientThreshold, m_isoThreshold,
                                 m_pointContrast, true, m_contrastEnhancement, mask);
}

// A frame number of 0 or more extracts that frame alone; a negative one extracts the whole set in
// parallel, with progress and cancellation. Returns false on a bad frame number, an exception, an
// unreadable frame in the full pass, or cancellation. The points found carry no tracks until
// trackPoints has run.
bool ConeBeamCalibration::extractPoints(int frame) {
  if (!m_input) return false;
  int const frames = m_input->size();
  if (frame >= 0) {
    if (frame >= frames) return false;
    // Only ever grows the vector here, so extracting one frame keeps the points of the others.
    if (static_cast<int>(m_imagePoints.size()) < frames) m_imagePoints.resize(static_cast<std::size_t>(frames));
    try {
      extractFrame(frame, setMask().get());
    } catch (std::exception const& e) {
      Log::log(Log::Error, kCategory, fmt::format("Point extraction failed in frame {}: {}", frame, e.what()));
      return false;
    }
    return true;
  }
  Progress::Task task(m_progress, frames, "Extracting Points...");
  // Sized before the parallel loop, because a resize inside it would move the lists while other
  // threads write to them.
  m_imagePoints.resize(static_cast<std::size_t>(frames));
  int threads = 1;
#ifdef _OPENMP
  threads = omp_get_max_threads();
#endif
  // One counter per thread. Each thread adds to its own, and thread 0 sums them for the progress
  // display: four threads with 5 frames done each give step 20. Relaxed ordering is enough, as the
  // counters guard no other data.
  std::vector<std::atomic<int>> done(static_cast<std::size_t>(threads));
  for (auto& d : done) d.store(0);
  std::atomic<bool> cancelled{false};
  std::atomic<bool> failed{false};
  // Taken once: the focus moves with the progress below, and every frame must see the same mask.
  std::shared_ptr<Mask> const mask = setMask();
  // Frames held only on the GPU are read back here, on the thread with the OpenGL context: the worker threads
  // below have none, and a frame they cannot read would silently yield no beads.
  for (int i = 0; i < frames; ++i)
    if (!m_input->mem(i)) {
      Log::log(Log::Error, kCategory, fmt::format("Point extraction failed in frame {}: the frame cannot be read", i));
      return false;
    }
#pragma omp parallel for schedule(static)
  for (int i = 0; i < frames; ++i) {
    // An OpenMP loop cannot be left with break, so after a cancellation the remaining iterations
    // are passed over without work.
    if (cancelled.load(std::memory_order_relaxed)) continue;
    int thread = 0;
#ifdef _OPENMP
    thread = omp_get_thread_num();
#endif
    // An exception must not leave the parallel region: it becomes this frame's failure.
    try {
      extractFrame(i, mask.get());
    } catch (std::exception const& e) {
      Log::log(Log::Error, kCategory, fmt::format("Point extraction failed in frame {}: {}", i, e.what()));
      failed = true;
    } catch (...) {
      Log::log(Log::Error, kCategory, fmt::format("Point extraction failed in frame {}", i));
      failed = true;
    }
    done[static_cast<std::size_t>(thread)].fetch_add(1, std::memory_order_relaxed);
    // Focus and progress are touched by thread 0 alone, since it is the thread that called this
    // method. The other threads learn of a cancellation through the atomic flag.
    if (thread == 0 && m_progress) {
      int sum = 0;
      for (auto const& d : done) sum += d.load(std::memory_order_relaxed);
      m_input->setFocus(i);  // thread 0 is the calling thread
      task.setCurrentStep(sum);
      if (task.wasCanceled()) cancelled = true;
    }
  }
  // Thread 0 may finish its share before the others, and nobody asks for cancellation from then
  // on. This last query catches a request made in that time.
  if (!cancelled && task.wasCanceled()) cancelled = true;
  return !cancelled && !failed;
}

// Turns the separate points of the frames into tracks, optionally completes them with mirror
// points, sorts them and removes big points. The returned count is the one from the tracking step;
// the later steps do not alter it.
int ConeBeamCalibration::trackPoints() {
  auto [count, removed] = PointExtraction::trackPoints(m_imagePoints, static_cast<double>(m_matchingThreshold), true,
                                                       m_minTrackLength, m_pointTolerance, true, m_joinTracks, false,
                                                       true, m_checkConvexity);
  std::size_t const frames = m_imagePoints.size();
  if (m_completeTracksWithMirrorPoints)
    PointExtraction::addPointsOnEllipsoid(m_imagePoints, removed, m_deletePoints, true, m_removeDuplicatePoints,
                                          m_deletedPointsMaxDist, m_duplicatePointsMaxDist);
  PointExtraction::sortTracks(m_imagePoints, true, m_phantom.circular);
  // Brings the vector back to one list per frame, whatever length the steps before have left it
  // with.
  m_imagePoints.resize(frames);
  PointExtraction::removeBigPoints(m_imagePoints, m_radThreshold);
  Log::log(Log::Debug, kCategory, fmt::format("{} tracks", count));
  return count;
}

// On an invalid frame number the error is logged and the caller's vector keeps its old contents.
void ConeBeamCalibration::imagePoints(int frame, std::vector<PointInfo>& points) const {
  if (frame < 0 || frame >= static_cast<int>(m_imagePoints.size())) {
    Log::log(Log::Error, kCategory, "Invalid value of parameter image in imagePoints");
    return;
  }
  points = m_imagePoints[static_cast<std::size_t>(frame)];
}

// Replaces the lists of every frame, including their number. If at least one point is among them,
// the next compute skips extraction and tracking and relies on the track ids given here.
void ConeBeamCalibration::setImagePoints(std::vector<std::vector<PointInfo>> const& points) {
  if (&points != &m_imagePoints) m_imagePoints = points;
}

void ConeBeamCalibration::setImagePoints(int frame, std::vector<PointInfo> const& points) {
  if (frame < 0 || frame >= static_cast<int>(m_imagePoints.size())) {
    Log::log(Log::Error, kCategory, "Invalid value of parameter image in setImagePoints");
    return;
  }
  m_imagePoints[static_cast<std::size_t>(frame)] = points;
}

// Orders each frame by track id. The sort is not stable, so points of one frame that share an id
// may end up in either order.
void ConeBeamCalibration::sortPoints() {
  for (auto& frame : m_imagePoints)
    std::sort(frame.begin(), frame.end(), [](PointInfo const& a, PointInfo const& b) { return a.trackId < b.trackId; });
}

// Builds the bead positions around the z axis, with the first strand centred on z = 0, and turns
// them so that the last bead lies in the direction of -y. Here spheres counts the beads of one
// strand. A diameter that is not positive, NaN included, or fewer than one bead gives an empty
// result, which setPhantom takes as a refusal.
std::vector<Eigen::Vector3d> ConeBeamCalibration::helixPoints(Phantom const& phantom) {
  int const n = phantom.spheres;
  if (!(phantom.diameter > 0) || n < 1) return {};
  double const r = phantom.diameter * 0.5, dh = phantom.deltaHeight, da = phantom.deltaAngle;
  auto bead = [r](double a, double z) {
    double const rad = a / 180.0 * kPi;
    return Eigen::Vector3d(r * std::cos(rad), r * std::sin(rad), z);
  };
  std::vector<Eigen::Vector3d> beads;
  // Half the total height puts the middle of the strand at 0: 3 beads with a step of 2 lie at 2, 0
  // and -2. A negative step reverses the order: 24 beads with -4.5 run from -51.75 up to 51.75.
  double a = 0, z = (dh * 0.5) * (n - 1);
  for (int i = 0; i < n; ++i) {
    beads.push_back(bead(a, z));
    a += da;
    z -= dh;
  }
  if (phantom.doubleHelix) {
    a = 0;
    // The second strand is turned by 180 degrees and shifted by half a step. With 3 beads and a
    // step of 2 it lies at 1, -1 and -3, so after sorting the strands alternate: 2, 1, 0, -1, -2,
    // -3.
    z = (dh * 0.5) * (n - 1) - dh * 0.5;
    for (int j = 0; j < n; ++j) {
      beads.push_back(bead(a + 180, z));
      a += da;
      z -= dh;
    }
    // Highest first; a stable sort keeps A before B at equal heights.
    std::vector<std::size_t> order(beads.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) { return beads[p].z() > beads[q].z(); });
    std::vector<Eigen::Vector3d> sorted;
    for (std::size_t i : order) sorted.push_back(beads[i]);
    beads = std::move(sorted);
  }
  Eigen::Vector2d uv = beads.back().head<2>();
  if (uv.norm() > 0) uv.normalize();
  // The angle between the last bead's direction and (0, -1). acos gives its size but not its sign.
  // The clamp keeps a product that rounding has pushed just past 1 from turning into NaN.
  double const phi = std::acos(std::clamp(-uv.y(), -1.0, 1.0));
  auto rotate = [](Eigen::Vector2d const& p, double angle) {
    return Eigen::Vector2d(p.x() * std::cos(angle) - p.y() * std::sin(angle),
                           p.x() * std::sin(angle) + p.y() * std::cos(angle));
  };
  Eigen::Vector2d test = rotate(uv, phi);
  if (test.norm() > 0) test.normalize();
  // Tries the positive angle and takes the negative one if that misses -y. For a last bead at (1,
  // 0) phi is 90 degrees; turning by +90 gives (0, 1), which is wrong, so -90 is used and gives
  // (0, -1).
  double const angle = 1 - test.dot(Eigen::Vector2d(0, -1)) < 1e-10 ? phi : -phi;
  for (auto& b : beads) b.head<2>() = rotate(b.head<2>(), angle);
  return beads;
}

// The beads are built first, so unusable parameters return false with the current phantom
// untouched. Success also clears the name of an unreadable phantom file, which would otherwise
// make compute fail.
bool ConeBeamCalibration::setPhantom(Phantom const& phantom) {
  std::vector<Eigen::Vector3d> beads = helixPoints(phantom);
  if (beads.empty()) return false;
  m_phantom = phantom;
  m_phantom.fromFile = false;
  m_unreadPhantomFile.clear();
  // From here on spheres is the total number of beads, the figure compute compares with the number
  // of tracks.
  if (phantom.doubleHelix) m_phantom.spheres = 2 * phantom.spheres;
  setPhantomPoints(beads, false);
  return true;
}

// The table has static storage, so the returned span stays valid after the call.
std::span<ConeBeamCalibration::StandardPhantom const> ConeBeamCalibration::standardPhantoms() {
  static constexpr StandardPhantom kStandard[] = {{"Veterinary 121.8 CCW", 24, -4.5, 15, 121.8},
                                                  {"Veterinary 121.8 CW", 24, -4.5, -15, 121.8},
                                                  {"Veterinary 118.8 CCW", 24, -4.5, 15, 118.8},
                                                  {"Veterinary 118.8 CW", 24, -4.5, -15, 118.8}};
  return kStandard;
}

// Stores a copy of the points. With center set, their mean is subtracted so that the centroid lies
// at the origin; the order is kept, since a bead is identified by its index.
void ConeBeamCalibration::setPhantomPoints(std::vector<Eigen::Vector3d> const& points, bool center) {
  Log::log(Log::Debug, kCategory, "Set new phantom points");
  m_phantomPoints = points;
  if (center && !points.empty()) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (auto const& p : points) mean += p;
    mean /= static_cast<double>(points.size());
    for (auto& p : m_phantomPoints) p -= mean;
  }
}

// Needs exactly one rotation and one translation per frame. On a mismatch it returns false before
// anything is stored, so earlier poses survive.
bool ConeBeamCalibration::setInitialPoses(Eigen::Matrix3d const& K, std::vector<Eigen::Matrix3d> const& R,
                                          std::vector<Eigen::Vector3d> const& t) {
  if (static_cast<int>(R.size()) != m_numFrames || t.size() != R.size()) return false;
  m_intrinsics = K;
  m_rotations = R;
  m_translations = t;
  m_hasInitialPoses = true;
  return true;
}

// Expects m_rotations and m_translations to have equal length, as both are read with the same
// index. Without an input or its metadata it does nothing.
void ConeBeamCalibration::applyGeometry() {
  if (!m_input) return;
  ConeBeamMetadata* meta = ConeBeamMetadata::get(*m_input);
  if (!meta) return;
  ConeBeamGeometry& g = meta->geometry();
  MemImage const* current = m_input->mem(-1);
  if (current) {
    // The detector size is the pixel size times the pixel count: 1000 pixels of 0.25 give 250. If
    // the current frame has no image, the previous size stays.
    g.detSizeX = m_pixelSize * current->width();
    g.detSizeY = m_pixelSize * current->height();
  }
  g.useMatrices = true;
  std::size_t const N = m_rotations.size();
  g.projectionMatrices.resize(N);
  g.modelViewMatrices.resize(N);
  for (std::size_t i = 0; i < N; ++i) {
    MemImage const* frame = m_input->mem(static_cast<int>(i));
    // Each frame is converted with its own image size, and with that of the first frame if it has
    // no readable image.
    double const w = frame ? frame->width() : m_width, h = frame ? frame->height() : m_height;
    ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(m_intrinsics, m_rotations[i], m_translations[i], w,
                                                                      h, 10.0, 10000.0, g.projectionMatrices[i],
                                                                      g.modelViewMatrices[i], false);
  }
}

// --- Pose refinement ----------------------------------------------------------------------------------------

namespace {

// Turns a rotation vector, whose direction is the axis and whose length is the angle in radians,
// into a matrix. The zero vector has no axis and would cause a division by zero, so it maps
// directly to the identity.
Eigen::Matrix3d rodrigues(Eigen::Vector3d const& r) {
  double const theta = r.norm();
  if (theta == 0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(theta, r / theta).toRotationMatrix();
}

// Cross product as a matrix: skew(v) * w equals v × w.
Eigen::Matrix3d skew(Eigen::Vector3d const& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

}  // namespace

// Refines R and t in place so that the projected object points fall on the image points, with K
// held fixed. Works on six parameters, the rotation vector followed by t. Points are paired by
// index; with fewer than 3 pairs, or lists of different length, the pose is left unchanged. Three
// pairs give six residuals, just enough for the six unknowns.
void ConeBeamCalibration::refinePose(std::vector<Eigen::Vector3d> const& objectPoints,
                                     std::vector<Eigen::Vector2d> const& imagePoints, Eigen::Matrix3d const& K,
                                     Eigen::Matrix3d& R, Eigen::Vector3d& t) {
  std::size_t const n = imagePoints.size();
  if (n < 3 || objectPoints.size() != n) return;
  LevenbergMarquardt lm;
  lm.init(6, static_cast<int>(2 * n));
  // R has to be a proper rotation for this conversion to make sense.
  Eigen::Quaterniond const q(R);
  Eigen::Vector3d const v = q.vec();
  double const vn = v.norm();
  Eigen::Vector3d axis(1, 0, 0);
  double angle = 0;
  if (vn > 0) {
    // q and -q describe the same rotation. Taking |w| and flipping the axis for a negative w picks
    // the one with an angle of at most 180 degrees: w = -0.5 with |v| = 0.866 gives 120 degrees
    // about -v. If the vector part is zero, the angle stays 0 and the axis is irrelevant.
    angle = 2 * std::atan2(vn, std::abs(q.w()));
    axis = v / vn;
    if (q.w() < 0) axis = -axis;
  }
  Eigen::VectorXd p(6);
  p << axis * angle, t;
  RefinementData const data{objectPoints, imagePoints, K};
  lm.run(p, data, &ConeBeamCalibration::computeEpsRefinement, &ConeBeamCalibration::computeJRefinement, 20, 1e-6, 1e-6,
         nullptr, 0.01);
  R = rodrigues(p.head<3>());
  t = p.tail<3>();
}

// Residuals are projected minus observed position in pixels, u at 2i and v at 2i + 1, the row
// order computeJRefinement uses too. K is taken as upper triangular with last row (0, 0, 1), and
// c.z must not be zero. With a focal length of 1000, a centre of 500, no skew and c = (10, 0,
// 1000), u is 510.
void ConeBeamCalibration::computeEpsRefinement(Eigen::VectorXd const& p, RefinementData const& data,
                                               Eigen::VectorXd& eps) {
  auto const& [X, x, K] = data;
  Eigen::Matrix3d const R = rodrigues(p.head<3>());
  Eigen::Vector3d const t = p.tail<3>();
  for (std::size_t i = 0; i < X.size(); ++i) {
    Eigen::Vector3d const c = R * X[i] + t;
    double const u = (K(0, 0) * c.x() + K(0, 1) * c.y() + K(0, 2) * c.z()) / c.z();
    double const v = (K(1, 1) * c.y() + K(1, 2) * c.z()) / c.z();
    eps(static_cast<Eigen::Index>(2 * i)) = u - x[i].x();
    eps(static_cast<Eigen::Index>(2 * i + 1)) = v - x[i].y();
  }
}

// Chain rule through the point c = R X + t in camera coordinates: the derivative of the projection
// by c, times the derivative of c by the parameters. The observed positions are constants and drop
// out.
void ConeBeamCalibration::computeJRefinement(Eigen::VectorXd const& p, RefinementData const& data,
                                             Eigen::MatrixXd& J) {
  auto const& [X, x, K] = data;
  (void)x;
  Eigen::Vector3d const r = p.head<3>();
  Eigen::Matrix3d const R = rodrigues(r);
  Eigen::Vector3d const t = p.tail<3>();
  double const theta = r.norm();
  for (std::size_t i = 0; i < X.size(); ++i) {
    Eigen::Vector3d const c = R * X[i] + t;
    double const z = c.z();
    // The principal point is left out: it adds a constant to u and v and has no derivative. With a
    // focal length of 1000, no skew and c = (10, 0, 1000), du is (1, 0, -0.01).
    double const Nu = K(0, 0) * c.x() + K(0, 1) * c.y();
    double const Nv = K(1, 1) * c.y();
    Eigen::RowVector3d const du(K(0, 0) / z, K(0, 1) / z, -Nu / (z * z));
    Eigen::RowVector3d const dv(0, K(1, 1) / z, -Nv / (z * z));
    // d(R X)/dr: -[X]x at r = 0; otherwise the exact derivative of the Rodrigues formula in the closed form
    // dR/dr_k = (r_k [r]x + [r × (I - R) e_k]x) / θ² · R, applied to X).
    Eigen::Matrix3d dRX;
    // The general formula divides by θ², so zero needs its own branch. The test matches the one in
    // rodrigues, which returns the identity for the same input.
    if (theta == 0) {
      dRX = -skew(X[i]);
    } else {
      Eigen::Matrix3d const I = Eigen::Matrix3d::Identity();
      for (int k = 0; k < 3; ++k) {
        Eigen::Matrix3d const dR =
            (r(k) * skew(r) + skew(r.cross((I - R) * I.col(k)))) / (theta * theta) * R;
        // Column k is the change of R X with component k of the rotation vector, so dRX has one
        // column per rotation parameter.
        dRX.col(k) = dR * X[i];
      }
    }
    auto const row = static_cast<Eigen::Index>(2 * i);
    J.block<1, 3>(row, 0) = du * dRX;
    J.block<1, 3>(row + 1, 0) = dv * dRX;
    // c changes one to one with t, so the translation columns are the projection derivatives
    // themselves. Columns 0 to 2 belong to the rotation and 3 to 5 to t, as in the parameter
    // vector of refinePose.
    J.block<1, 3>(row, 3) = du;
    J.block<1, 3>(row + 1, 3) = dv;
  }
}

}  // namespace Tessarin::CT
