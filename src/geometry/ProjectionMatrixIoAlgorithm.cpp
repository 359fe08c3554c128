/*
 * Moves per-frame camera matrices between text files and a scan geometry. compute gathers a width,
 * height and spacing for each frame, then hands over to loadProjectionMatrices or
 * saveProjectionMatrices according to the mode. A load reads the file, checks each matrix,
 * compares the count with the frames, mirrors and converts where needed, and ends in loadLegacy or
 * loadFrames, chosen by m_legacy. A save builds its rows in saveLines before writing anything. The
 * load and save workers return true on failure, while frameSizesValid, targetFrames and saveLines
 * return true on success, so their results are tested the opposite way round.
 */
#include "geometry/ProjectionMatrixIoAlgorithm.h"

#include <algorithm>
#include <Eigen/LU>

#include <cmath>
#include <optional>

#include "Core/Log.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/ImageProcessing.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/VisionDeviceParameters.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryUtils.h"
#include "geometry/ProjectionMatrixFiles.h"
#include "geometry/ProjectionMatrixFormats.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.ProjectionMatrixIoAlgorithm";
constexpr int kEnumParamType = 8;
using Matrix34d = Eigen::Matrix<double, 3, 4>;
using Rep = GeometryUtils::FullGeometryRepresentation;
namespace Formats = ProjectionMatrixFormats;

// The three lists must be equally long, since widths sets the loop length and the same index is
// used on the others. Empty lists pass. `what` is the verb put into the log text ("loading",
// "saving OpenCV").
bool frameSizesValid(std::vector<int> const& widths, std::vector<int> const& heights,
                     std::vector<Eigen::Vector2d> const& spacings, char const* what) {
  for (size_t i = 0; i < widths.size(); ++i) {
    if (widths[i] <= 0 || heights[i] <= 0) {
      Log::error(kCategory, "Width and height values in pixels cannot be 0 while {} projection matrices.", what);
      return false;
    }
    if (!(spacings[i].x() != 0) || !(spacings[i].y() != 0)) {
      Log::error(kCategory, "Pixel spacing values in mm cannot be 0 while {} projection matrices.", what);
      return false;
    }
  }
  return true;
}

}  // namespace

// A set without cone-beam metadata gets it created here. The legacy flag is copied once, so
// switching the metadata to the other geometry later does not change which branch this object
// takes.
ProjectionMatrixIoAlgorithm::ProjectionMatrixIoAlgorithm(SharedImageSet& set) : m_set(&set) {
  ConeBeamMetadata* meta = ConeBeamMetadata::get(set);
  if (!meta) meta = &Utils::makeConeBeamData(set);
  m_legacy = meta->usingLegacyGeometry;
  setupParameters();
  connectSignals();
}

// This target skips setupParameters, which would hide width, height and pixelSpacing; compute
// reads those three for a bare geometry because there are no images to take them from.
ProjectionMatrixIoAlgorithm::ProjectionMatrixIoAlgorithm(ConeBeamGeometry* geometry)
    : m_legacy(true), m_geometry(geometry) {
  connectSignals();
}

// The list is borrowed and is replaced in place by a load, so it must outlive this object. A null
// pointer is accepted here and ends in the "Input does not exist" error of compute.
ProjectionMatrixIoAlgorithm::ProjectionMatrixIoAlgorithm(std::vector<Rep>* frames) : m_frames(frames) {
  setupParameters();
  if (frames) p_frames.setValue(static_cast<int>(frames->size()));
  connectSignals();
}

ProjectionMatrixIoAlgorithm::~ProjectionMatrixIoAlgorithm() = default;

// Reads m_set and m_frames to decide what to hide or lock, so the constructors call it after the
// target pointers are set.
void ProjectionMatrixIoAlgorithm::setupParameters() {
  p_mode.setAttribute("values", "Load, Save");
  p_mode.setAttribute("keys", "0, 1");
  p_matrixFormat.setAttribute("values", "OpenCV (3x4), OpenGL (4x4), Iso-matrices (4x4), Ini format, All formats");
  p_matrixFormat.setAttribute("keys", "0, 1, 2, 3, 4");
  p_projectionCoordinateSpace.setAttribute("values", "Pixel, Image");
  p_projectionCoordinateSpace.setAttribute("keys", "0, 1");
  p_flipDirection.setAttribute("values", "None,X,Y");
  p_flipDirection.setAttribute("keys", "0, 1, 2");
  // The same rule as in onModeChanged, repeated because the signals are not connected yet and no
  // handler runs for the initial mode.
  p_outputFilename.setAttribute("hidden", p_mode.value() == Load ? "true" : "false");
  p_mode.setAttribute("tooltip", "Load reads the matrix file into the target's geometry; Save writes the target's matrices");
  p_path.setAttribute("tooltip", "the matrix file to load (relative: beside the set's data file), or the folder to "
                                 "save into");
  p_outputFilename.setAttribute("tooltip", "file name of a save (empty: the format's default name)");
  p_matrixFormat.setAttribute("tooltip", "file format: 3x4 pixel matrices (\"P_CV.txt\"), 4x4 OpenGL world-to-clip "
                                         "matrices, 4x4 per-frame iso-matrices, one INI shot, or all three (save)");
  p_frames.setAttribute("tooltip", "frames the matrices are for (a set's own frame count)");
  p_width.setAttribute("tooltip", "frame width in pixels, for a geometry without frames");
  p_height.setAttribute("tooltip", "frame height in pixels, for a geometry without frames");
  p_pixelSpacing.setAttribute("tooltip", "pixel size in mm (x y), for a geometry without frames");
  p_projectionCoordinateSpace.setAttribute("tooltip", "whether 3x4 matrices map to pixel indices (Pixel) or to mm on "
                                                      "the detector about its centre (Image)");
  p_flipDirection.setAttribute("tooltip", "for matrices of a mirrored detector: None uses them as given; X or Y "
                                          "mirrors them, and their frames with them, along x or y");
  // compute overwrites the frame count from the set at each run, so a value typed by the user
  // would be lost.
  if (m_set) p_frames.setAttribute("read-only", "true");
  if (m_frames) p_frames.setAttribute("hidden", "true");
  for (ParameterBase* p : std::initializer_list<ParameterBase*>{&p_width, &p_height, &p_pixelSpacing})
    p->setAttribute("hidden", "true");
  for (ParameterBase* p : std::initializer_list<ParameterBase*>{&p_mode, &p_matrixFormat,
                                                                &p_projectionCoordinateSpace, &p_flipDirection})
    p->setParamType(kEnumParamType);
}

// Connecting does not run the handlers: they act on later changes of mode and format, not on the
// values present now.
void ProjectionMatrixIoAlgorithm::connectSignals() {
  p_mode.signalValueChanged.connect(this, [this] { onModeChanged(); });
  p_matrixFormat.signalValueChanged.connect(this, [this] { onFormatChanged(); });
}

// Keeps the visible fields and the format choices in step with the mode: a load picks a file, a
// save picks a folder and may name the output file.
void ProjectionMatrixIoAlgorithm::onModeChanged() {
  bool const load = p_mode.value() == Load;
  p_outputFilename.setAttribute("hidden", load ? "true" : "false");
  p_path.setAttribute("type", load ? "OpenFile" : "OpenDirectory");
  if (load) {
    p_matrixFormat.setAttribute("values",
                                "OpenCV (3x4), OpenGL (4x4), Iso-matrices (4x4), Ini format, All formats");
    p_matrixFormat.setAttribute("keys", "0, 1, 2, 3, 4");
  } else {
    // INI is left out because saveProjectionMatrices refuses it. The keys therefore skip 3, and
    // "All formats" keeps key 4, matching the enum values instead of the position in the list.
    p_matrixFormat.setAttribute("values", "OpenCV (3x4), OpenGL (4x4), Iso-matrices (4x4), All formats");
    p_matrixFormat.setAttribute("keys", "0, 1, 2, 4");
  }
}

// Coordinate space and flip direction concern the 3x4 matrices. Hiding them does not reset them: a
// save of all formats still reads the coordinate space for its 3x4 file.
void ProjectionMatrixIoAlgorithm::onFormatChanged() {
  char const* hidden = p_matrixFormat.value() == OpenCV ? "false" : "true";
  p_projectionCoordinateSpace.setAttribute("hidden", hidden);
  p_flipDirection.setAttribute("hidden", hidden);
}

// Without a set, a path or a "filename" property there is nothing to resolve against, and the path
// comes back unchanged.
Filesystem::Path ProjectionMatrixIoAlgorithm::resolveAgainstDataFile(SharedImageSet const* set,
                                                                     Filesystem::Path const& path) {
  std::string dataFile;
  if (path.empty() || !set || !set->properties()->param("filename", dataFile) || dataFile.empty()) return path;
  // With the data file /scans/a.dcm, "P_CV.txt" becomes /scans/P_CV.txt. If neither that file nor
  // the one as given exists, the resolved form is returned, so the caller's error names the place
  // beside the data.
  std::string const resolved = Filesystem::resolveAgainst(path.string(), Filesystem::parentPath(dataFile));
  // A path that names a file only as given (relative to the working folder) keeps working.
  return Filesystem::exists(resolved) || !Filesystem::exists(path.string()) ? Filesystem::Path(resolved) : path;
}

// An explicitly given geometry wins; otherwise the metadata of the set is looked up afresh on each
// call. The pointer is borrowed, and callers must handle null.
ConeBeamGeometry* ProjectionMatrixIoAlgorithm::legacyGeometry() const {
  if (m_geometry) return m_geometry;
  if (m_set)
    if (ConeBeamMetadata* meta = ConeBeamMetadata::get(*m_set)) return &meta->geometry();
  return nullptr;
}

// With a null `out` this is a pure test and creates nothing. Otherwise the caller receives a newly
// allocated object that keeps a pointer to the set.
bool ProjectionMatrixIoAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  SharedImageSet* set = data.getImage(Data::IMAGESET, Data::XRAY);
  if (!set || !Utils::isConeBeamData(*set)) return false;
  if (out) *out = new ProjectionMatrixIoAlgorithm(*set);
  return true;
}

// A save only reads the set, and the other two targets are not image sets, so in those cases
// nothing is reported.
InPlaceWrites ProjectionMatrixIoAlgorithm::writtenInPlace() const {
  if (p_mode.value() != Load || !m_set) return {};
  return {{}, {m_set}};
}

void ProjectionMatrixIoAlgorithm::compute() {
  // The status starts as Error, so each early return below reports failure without setting it
  // again; it becomes Success at the end of a completed save or load.
  setStatus(Error);
  std::vector<int> widths, heights;
  std::vector<Eigen::Vector2d> spacings;
  if (m_set) {
    p_frames.setValue(m_set->size());
    for (int i = 0; i < m_set->size(); ++i) {
      ImageDescriptor const& d = m_set->get(i)->descriptor();
      widths.push_back(d.width());
      heights.push_back(d.height());
      spacings.push_back(d.spacing().head<2>());
    }
  } else if (m_frames || m_geometry) {
    if (m_frames) p_frames.setValue(static_cast<int>(m_frames->size()));
    // A negative frame count becomes 0, because assign takes an unsigned size. With 3 frames and
    // width 512 the list is {512, 512, 512}: each frame of these targets shares one size and
    // spacing.
    int const n = std::max(0, p_frames.value());
    widths.assign(n, p_width.value());
    heights.assign(n, p_height.value());
    spacings.assign(n, p_pixelSpacing.value());
  } else {
    Log::error(kCategory, "Input does not exist");
    return;
  }

  if (p_mode.value() == Save) {
    Filesystem::Path const directory = p_path.value();
    if (directory.empty()) {
      Log::error(kCategory, "Output directory was not provided.");
      return;
    }
    // A file name, not a path: the folder is "path", and a name may not lead out of it.
    if (std::string const& name = p_outputFilename.value();
        name.find('/') != std::string::npos || name == "." || name == "..") {
      Log::error(kCategory, "The output file name '{}' is not a plain file name.", name);
      return;
    }
    if (!Filesystem::Directory::createRecursive(directory)) {
      Log::error(kCategory, "Could not create this folder: {}", directory.string());
      return;
    }
    if (!Filesystem::Directory::exists(directory)) {
      Log::error(kCategory, "This output directory does not exist: {}", directory.string());
      return;
    }
    bool failed = false;
    // The save call stands before `|| failed`, so a failure of one format does not short-circuit
    // the next ones; one failure is still enough to keep the status at Error. The empty name gives
    // each format its own default file name, as a shared one would make the files overwrite each
    // other.
    if (p_matrixFormat.value() == All) {
      for (int format : {OpenCV, OpenGL, IsoMatrices})
        failed = saveProjectionMatrices(format, directory, widths, heights, spacings, {}) || failed;
    } else {
      failed = saveProjectionMatrices(p_matrixFormat.value(), directory, widths, heights, spacings,
                                      p_outputFilename.value());
    }
    if (!failed) setStatus(Success);
    return;
  }
  if (p_mode.value() == Load) {
    Filesystem::Path const file = resolveAgainstDataFile(m_set, p_path.value());
    if (file.empty()) {
      Log::error(kCategory, "Input file was not provided.");
      return;
    }
    if (!Filesystem::File::exists(file)) {
      // A device or a FIFO exists but would block or stream for ever.
      if (Filesystem::exists(file.string()))
        Log::error(kCategory, "This input file is not a regular file: {}", file.string());
      else
        Log::error(kCategory, "This input file does not exist: {}", file.string());
      return;
    }
    bool const failed = loadProjectionMatrices(p_matrixFormat.value(), file, widths, heights, spacings);
    if (!failed) setStatus(Success);
    // Sent after the status is final and on failure too, so a listener that reads the status sees
    // the outcome of this load.
    signalChanged.emitSignal();
  }
}

// Everything that can be refused without knowing the target kind is refused here. The lists must
// hold one entry per frame, since they are indexed by matrix number after the count check.
bool ProjectionMatrixIoAlgorithm::loadProjectionMatrices(int format, Filesystem::Path const& file,
                                                         std::vector<int> const& widths,
                                                         std::vector<int> const& heights,
                                                         std::vector<Eigen::Vector2d> const& spacings) {
  if (!frameSizesValid(widths, heights, spacings, "loading")) return true;
  std::string const path = file.string();
  std::vector<Matrix34d> cv;
  std::vector<Eigen::Matrix4d> gl;
  // Stays 0 for INI and All, which read no matrices here. The checks in the loop are then skipped,
  // and the count check lets them through only when the frame count is 0 as well.
  size_t count = 0;
  if (format == OpenCV) {
    if (!Formats::readProjectionMatrices(path, cv)) return true;
    count = cv.size();
  } else if (format == OpenGL || format == IsoMatrices) {
    if (!Formats::readProjectionMatrices(path, gl)) return true;
    count = gl.size();
  } else if (format != Ini && format != All) {
    Log::error(kCategory, "Unknown matrix format {}.", format);
    return true;
  }
  // Every matrix must be a camera: finite, not singular, the scan's centre in front of the source.
  for (size_t i = 0; i < count; ++i) {
    std::string defect;
    if (format == OpenCV) {
      defect = Formats::projectionDefect(cv[i]);
    } else if (format == OpenGL) {
      Matrix34d rows;  // rows x, y and w: the projective part, whatever the depth row holds
      rows << gl[i].row(0), gl[i].row(1), gl[i].row(3);
      defect = Formats::projectionDefect(rows);
    } else {
      // A determinant of a 4x4 matrix grows with the fourth power of its entries, so the limit is
      // scaled likewise. For diag(100, 100, 100, 1) the scale is 100 and the limit 1e-12 * 1e8 =
      // 1e-4, which the determinant 1e6 clears. The negated comparison also refuses NaN and the
      // all-zero matrix (0 > 0 is false).
      double const scale = gl[i].cwiseAbs().maxCoeff();
      if (!(std::abs(gl[i].determinant()) > 1e-12 * std::pow(scale, 4))) defect = "is singular";
    }
    if (!defect.empty()) {
      Log::error(kCategory, "The matrix of frame {} in {} {}.", i, path, defect);
      return true;
    }
    // -P is the same camera as P: the sign that puts the scan in front of the source is the one used.
    if (format == OpenCV) cv[i] = Formats::facingScan(cv[i]);
    else if (format == OpenGL && gl[i](3, 3) < 0) gl[i] = -gl[i];
  }
  int const frames = p_frames.value();
  // 5 matrices for 3 frames are refused. The extra test on a negative count matters for an empty
  // read: -1 is clamped to 0 and would otherwise match 0 matrices. Past this point i < count is a
  // valid frame index.
  if (count != static_cast<size_t>(std::max(frames, 0)) || frames < 0) {
    Log::error(kCategory, "Loaded {} matrices for {} frames. Abort setting geometry.", count, frames);
    return true;
  }
  // A mirrored matrix (rows counting upwards, or columns leftwards) is a valid camera and is kept as given.
  // "flipDirection" X or Y instead mirrors it, and its frame with it, so that frame and matrix stay a pair.
  std::vector<int> flipped;
  if (format == OpenCV) {
    int const flip = p_flipDirection.value();
    int mirrored = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!Formats::isMirrored(cv[i])) continue;
      ++mirrored;
      // Without a flip direction the matrix is still counted as mirrored, for the log message
      // below, but is left unchanged.
      if (flip != X && flip != Y) continue;
      // Runs before the conversion to pixel space further down, so the matrix is still in the
      // space the file uses and that space has to be passed along.
      cv[i] = Formats::correctReflection(cv[i], flip, p_projectionCoordinateSpace.value(), widths[i], heights[i],
                                         spacings[i]);
      flipped.push_back(static_cast<int>(i));
    }
    if (mirrored > 0 && flipped.empty())
      Log::info(kCategory, "{} of the {} matrices in {} describe a mirrored detector; they are used as given.",
                mirrored, count, path);
    else if (!flipped.empty())
      Log::info(kCategory, "{} of the {} matrices in {} describe a mirrored detector; they and their frames are "
                "mirrored along {}.", flipped.size(), count, path, flip == X ? "x" : "y");
    if (!flipped.empty() && !m_set)
      Log::warn(kCategory, "The target holds no frames: mirror the frames of the {} mirrored matrices of {} along {} "
                "as well, or they no longer match.", flipped.size(), path, flip == X ? "x" : "y");
  }
  // The mirrored frames are prepared before anything changes, so a failure leaves the set as it was.
  std::vector<std::shared_ptr<SharedImage>> mirroredFrames;
  if (m_set)
    for (int i : flipped) {
      // The flip is done on a clone, so the frame in the set keeps its pixels until the geometry
      // has been loaded.
      std::shared_ptr<SharedImage> copy = m_set->get(i) ? m_set->get(i)->clone() : nullptr;
      MemImage* mem = copy ? copy->mem() : nullptr;
      // Axis 0 is x and 1 is y. `flipped` has entries only when the direction is X or Y, so "not
      // X" means Y here.
      if (!mem || !ImageProcessing::computeFlipped(*mem, p_flipDirection.value() == X ? 0 : 1)) {
        Log::error(kCategory, "Frame {} could not be mirrored to match its matrix in {}.", i, path);
        return true;
      }
      copy->setDirtyMem();
      // One copy per entry of `flipped`, in the same order; the replacement loop at the end pairs
      // them by position.
      mirroredFrames.push_back(std::move(copy));
    }
  // Image-space OpenCV matrices are taken to pixel space, the form every consumer below expects.
  if (format == OpenCV && p_projectionCoordinateSpace.value() == Image)
    for (size_t i = 0; i < count; ++i) cv[i] = Formats::imageToPixel(widths[i], heights[i], spacings[i]) * cv[i];

  bool const failed = m_legacy ? loadLegacy(format, path, widths, heights, spacings, cv, gl)
                               : loadFrames(format, widths, heights, spacings, cv, gl);
  if (failed) return true;
  // Runs over mirroredFrames, not `flipped`: without a set there are flipped matrices but no
  // frames, and the loop does nothing.
  for (size_t k = 0; k < mirroredFrames.size(); ++k) m_set->replace(flipped[k], mirroredFrames[k]);
  Log::info(kCategory, "Loaded matrices from {}", path);
  return false;
}

// Expects 3x4 matrices already in pixel space. INI and iso-matrices are handled first and return
// early; the camera formats build all their results in local variables and touch the geometry only
// after the last check.
bool ProjectionMatrixIoAlgorithm::loadLegacy(int format, std::string const& path, std::vector<int> const& widths,
                                             std::vector<int> const& heights,
                                             std::vector<Eigen::Vector2d> const& spacings,
                                             std::vector<Matrix34d> const& cv,
                                             std::vector<Eigen::Matrix4d> const& gl) {
  ConeBeamGeometry* g = legacyGeometry();
  if (!g) {
    Log::error(kCategory, "Input does not exist");
    return true;
  }
  if (format == Ini) {
    if (Filesystem::fullExtension(path) != "dat") {
      Log::error(kCategory, "Incompatible file extension with the INI format: {}", path);
      return true;
    }
    Log::info(kCategory, "Loading INI file.");
    std::string error;
    // The size comes from the parameters because the per-frame lists are empty: an INI load gets
    // past the count check only with 0 frames.
    auto shot = ProjectionMatrixFiles::readIniShot(path, p_width.value(), p_height.value(), error);
    if (!shot) {
      Log::error(kCategory, "{}", error);
      return true;
    }
    // Adds a shot to what the geometry already holds, unlike the other formats, which replace.
    ProjectionMatrixFiles::appendIniShot(*g, *shot);
    return false;
  }
  if (format == IsoMatrices) {
    g->frameIsoMatrices = gl;
    Log::warn(kCategory, "The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
    // A save writes frame matrix times shared matrix, so the loaded matrices already contain the
    // shared part. Leaving it in place would apply it twice.
    g->setIsoMatrix(Eigen::Matrix4d::Identity());
    return false;
  }
  if (format != OpenCV && format != OpenGL) return false;  // All: nothing to apply

  size_t const n = format == OpenCV ? cv.size() : gl.size();
  // For OpenGL input `cv` is empty, so the converted matrices appended below land at their own
  // frame index.
  std::vector<Matrix34d> pixel = cv;
  if (format == OpenGL)
    for (size_t i = 0; i < n; ++i)
      pixel.push_back(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(gl[i], widths[i],
                                                                                        heights[i]));
  // The pixel size of the fit: the detector width over its pixels, or the frame spacing on a geometry that
  // has no detector size yet (a zero pixel size would make the fit meaningless).
  double pixelSize = widths.empty() ? 0.0 : g->detSizeX / widths[0];
  // Written as a negation so that NaN counts as "no size" too. A 400 mm detector with 1000 pixels
  // gives 0.4 mm; with a width of 0 mm the spacing of the first frame is used instead.
  bool const noDetectorSize = !(pixelSize > 0);
  if (noDetectorSize && !spacings.empty()) pixelSize = spacings[0].x();
  // The device fit expects right-handed cameras: a mirrored matrix enters with its rows mirrored (v -> h - 1 - v),
  // which keeps its distances and angles.
  std::vector<Matrix34d> fitInput = pixel;
  for (size_t i = 0; i < n; ++i)
    if (Formats::isMirrored(fitInput[i])) {
      // F mirrors the image rows: with a height of 512, row 0 goes to 511 and row 511 to 0. Its
      // determinant is -1, which turns the handedness round. Just the fit input is changed;
      // `pixel` keeps the matrix as loaded.
      Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
      F(1, 1) = -1;
      F(1, 2) = heights[i] - 1;
      fitInput[i] = F * fitInput[i];
    }
  Vision::DeviceParameters device;
  // The fit takes one detector size and one pixel size for the whole scan, those of the first
  // frame. A failed fit does not fail the load, since the matrices alone describe the poses.
  bool const fitted = Vision::extractDeviceParametersFromProjectionMatrices(fitInput, widths[0], heights[0],
                                                                            pixelSize, device);
  std::vector<Eigen::Matrix4d> projections, modelViews;
  for (size_t i = 0; i < n; ++i) {
    // The one decomposition every legacy matrix reader uses (the acquisition and NRRD loaders too).
    Formats::LegacyMatrices const m = Formats::legacyMatrices(pixel[i], widths[i], heights[i], spacings[i]);
    Eigen::Matrix4d P = m.projection, V = m.modelView;
    // The 3x4 form has lost the depth row of the OpenGL matrix. Solving for P from the loaded
    // matrix makes P * V give it back with its depth row, up to rounding.
    if (format == OpenGL) P = gl[i] * V.inverse();
    // Tested after the inverse above, so a model-view that cannot be inverted shows up as
    // non-finite values in P and is refused.
    if (!m.defect.empty() || !P.allFinite() || !V.allFinite()) {
      Log::error(kCategory, "Matrix {} of {} is not a projection.", i, path);
      return true;
    }
    projections.push_back(P);
    modelViews.push_back(V);
  }

  // Every check has passed: apply.
  g->useMatrices = true;
  if (fitted) {
    g->sourceDetDistance = device.sourceDetDistance;
    g->sourcePatDistance = device.sourcePatDistance;
    g->detOffsetX = device.detOffsetX;
    g->detRotation = device.detRotation;
    g->detShearX = device.detShearX;
    g->detShearY = device.detShearY;
    g->angleRange = device.angleRange;
    g->angleTilt = device.angleTilt;
    // An existing detector size was the basis of the pixel size used in the fit and is kept; the
    // fitted one fills in only where there was none.
    if (noDetectorSize) {
      g->detSizeX = device.detSizeX;
      g->detSizeY = device.detSizeY;
    }
  } else {
    Log::warn(kCategory, "Could not fit device parameters to the {} matrices of {}; the scalar parameters are kept.",
              n, path);
  }
  // The matrices replace the whole pose; only what was there to replace is worth a warning.
  bool const hadFrameIso = std::any_of(g->frameIsoMatrices.begin(), g->frameIsoMatrices.end(),
                                       [](Eigen::Matrix4d const& m) { return !m.isIdentity(0.0); });
  // Tolerance 0.0 means exactly the identity, so even a tiny deviation that is about to be dropped
  // gets a warning. These flags must be taken before the resets below wipe what they look at.
  bool const hadIso = !g->isoMatrix().isIdentity(0.0);
  // Motion data that was switched off had no effect on the geometry, so it is cleared without a
  // warning.
  bool const hadMotion = g->useMotion && (g->framePars.detFrameCount() > 0 || g->framePars.isoMatrixCount() > 0 ||
                                          g->framePars.trackingCount() > 0);
  g->projectionMatrices = std::move(projections);
  g->modelViewMatrices = std::move(modelViews);
  g->frameIsoMatrices.clear();
  if (hadFrameIso)
    Log::warn(kCategory, "Individual iso-matrices have been cleared because they were already included in the "
                         "projection matrices.");
  // The loaded matrices already hold the complete pose. An iso-matrix or motion left over from
  // before would move the frames a second time.
  g->setIsoMatrix(Eigen::Matrix4d::Identity());
  if (hadIso) Log::warn(kCategory, "The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
  g->framePars.clear();
  g->useMotion = false;
  if (hadMotion) Log::warn(kCategory, "Per-frame additional motion has been cleared.");
  return false;
}

// Fills `out` with copies, so callers can change them without touching the target. Needs a set
// when there is no frame list. After a false return `out` may hold the frames before the missing
// one.
bool ProjectionMatrixIoAlgorithm::targetFrames(std::vector<Rep>& out, char const* purpose) const {
  if (m_frames) {
    out = *m_frames;
    return true;
  }
  out.clear();
  for (auto const& rep : GeometryUtils::perFrameGeometry(*m_set)) {
    if (!rep) {
      // The frames before this one have all been pushed, so the size of `out` is the index of the
      // frame without geometry.
      Log::error(kCategory, "Frame {} has no geometry {}.", out.size(), purpose);
      return false;
    }
    out.push_back(*rep);
  }
  return true;
}

// Works on a copy of the frame geometries and writes it back in one step at the end, so a refusal
// on the way leaves the target alone.
bool ProjectionMatrixIoAlgorithm::loadFrames(int format, std::vector<int> const& widths,
                                             std::vector<int> const& heights,
                                             std::vector<Eigen::Vector2d> const& spacings,
                                             std::vector<Matrix34d> const& cv,
                                             std::vector<Eigen::Matrix4d> const& gl) {
  if (format == Ini) {
    Log::error(kCategory, "INI files can be only loaded with legacy geometry.");
    return true;
  }
  if (format == All) return false;
  int const n = p_frames.value();
  std::vector<Rep> frames;
  // Asked for in each matrix format, though only iso-matrices use the old geometry: a frame
  // without any geometry therefore stops an OpenCV or OpenGL load too.
  if (!targetFrames(frames, "to load the matrices into")) return true;
  for (int i = 0; i < n; ++i) {
    Rep rep;
    // The iso-matrix stands on the right, so it moves the world points before the frame's current
    // projection. It builds on what is there: loading the same file twice applies it twice. The
    // other two formats replace the frame outright.
    if (format == IsoMatrices)
      rep = GeometryUtils::frameGeometryFromOpenGLMatrix(GeometryUtils::matrixGlToImage(frames[i]) * gl[i],
                                                         widths[i], heights[i], spacings[i]);
    else if (format == OpenCV)
      rep = GeometryUtils::frameGeometryFromOpenCVMatrix(cv[i], widths[i], heights[i], spacings[i]);
    else
      rep = GeometryUtils::frameGeometryFromOpenGLMatrix(gl[i], widths[i], heights[i], spacings[i]);
    // Position of the frame in the scan and the total: frame 2 of 10 gets (2, 10). It is set here
    // because `rep` is built afresh and takes nothing over from the old entry.
    rep.persistentIndexAndRange = Eigen::Vector2i(i, n);
    frames[i] = rep;
  }
  if (m_frames) {
    *m_frames = std::move(frames);
  } else if (!GeometryUtils::applyFullGeometryRepresentation(*m_set, frames)) {
    Log::error(kCategory, "The frame geometries could not be applied to the set.");
    return true;
  }
  return false;
}

// Appends one matrix per frame to `lines`, 4x4 or 3x4 by format, and writes no file. The caller
// passes an empty list.
bool ProjectionMatrixIoAlgorithm::saveLines(int format, std::vector<int> const& widths,
                                            std::vector<int> const& heights,
                                            std::vector<Eigen::Vector2d> const& spacings,
                                            std::vector<Eigen::MatrixXd>& lines) {
  int const n = static_cast<int>(widths.size());
  bool const imageSpace = p_projectionCoordinateSpace.value() == Image;
  if (m_legacy) {
    ConeBeamGeometry const* g = legacyGeometry();
    if (!g) {
      Log::error(kCategory, "Input does not exist");
      return false;
    }
    if (format == IsoMatrices) {
      // An empty list is valid and stands for the identity in each frame, so the shared matrix
      // alone is written. Any other length must equal the frame count, as the loop below indexes
      // by frame.
      if (!g->frameIsoMatrices.empty() && static_cast<int>(g->frameIsoMatrices.size()) != n) {
        Log::error(kCategory, "The number of iso-matrices does not match with the number of frames!");
        return false;
      }
      for (int i = 0; i < n; ++i)
        lines.push_back((g->frameIsoMatrices.empty() ? Eigen::Matrix4d::Identity() : g->frameIsoMatrices[i]) *
                        g->isoMatrix());
      return true;
    }
    if (format == OpenGL) {
      for (int i = 0; i < n; ++i) lines.push_back(g->matrix(i, n));
      return true;
    }
    // Only the 3x4 form depends on the detector size in pixels, so the iso-matrix and OpenGL saves
    // above work without valid sizes.
    if (!frameSizesValid(widths, heights, spacings, "saving OpenCV")) return false;
    for (int i = 0; i < n; ++i) {
      Matrix34d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g->matrix(i, n), widths[i],
                                                                                      heights[i]);
      // Multiplied from the left, so it acts on the projected point and turns pixel indices into
      // mm on the detector; it is the counterpart of imageToPixel in the load.
      if (imageSpace) P = Formats::pixelToImage(widths[i], heights[i], spacings[i]) * P;
      lines.push_back(P);
    }
    return true;
  }
  // This kind of target has no separate iso-matrices: a load merges them into each frame's
  // projection, from where they cannot be told apart again.
  if (format == IsoMatrices) {
    Log::error(kCategory, "Iso-matrices cannot be saved. Please select a compatible matrix serialization format.");
    return false;
  }
  std::vector<Rep> frames;
  if (!targetFrames(frames, "to save")) return false;
  for (Rep const& rep : frames) {
    if (format == OpenGL)
      lines.push_back(GeometryUtils::matrixGlToImage(rep));
    else
      lines.push_back(imageSpace ? GeometryUtils::matrixOpenCVToImage(rep) : GeometryUtils::matrixOpenCVToPixel(rep));
  }
  return true;
}

// Checks the format first, then builds the rows, then writes. An empty file name selects the
// default name of the format.
bool ProjectionMatrixIoAlgorithm::saveProjectionMatrices(int format, Filesystem::Path const& directory,
                                                         std::vector<int> const& widths,
                                                         std::vector<int> const& heights,
                                                         std::vector<Eigen::Vector2d> const& spacings,
                                                         std::string const& fileName) {
  if (format == Ini) {
    Log::error(kCategory, "INI files cannot be used to save matrices. Please select a compatible matrix "
                          "serialization format.");
    return true;
  }
  if (format != OpenCV && format != OpenGL && format != IsoMatrices) {
    Log::error(kCategory, "Unknown matrix format {}.", format);
    return true;
  }
  // The name is joined to the folder as it is. compute has by then refused names with a slash as
  // well as "." and ".."; another caller has to pass a plain file name itself.
  std::string const path = directory.string() + "/" + Formats::matrixFileName(fileName, format);
  // The lines are built before the file is touched, so a refused save leaves an existing file as it was.
  std::vector<Eigen::MatrixXd> lines;
  if (!saveLines(format, widths, heights, spacings, lines)) return true;
  if (!Filesystem::writeFileAtomic(path, Formats::matrixFileText(lines))) {
    Log::error(kCategory, "Could not create the file: {}", path);
    return true;
  }
  // These are notes about the content of the file just written and do not turn the save into a
  // failure. The first matches saveLines, which multiplies the shared matrix into each row.
  if (format == IsoMatrices && m_legacy) {
    Log::warn(kCategory, "Shared iso-matrix has been included in the saved iso-matrices.");
    Log::warn(kCategory, "Per-frame additional motion has \"not\" been included in the saved iso-matrices.");
  }
  Log::info(kCategory, "Saved matrices to {}", path);
  return false;
}

}  // namespace Tessarin::CT
