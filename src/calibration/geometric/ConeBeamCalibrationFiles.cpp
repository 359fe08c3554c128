/*
 * Stores and reloads the data of a calibration as text and derives geometric measures from its
 * results. Bead observations and phantom beads go to plain number files that the matching loaders
 * parse into temporaries first, so members change after a complete read only. The result writer
 * builds all texts in memory from the poses, intrinsics and object points, adds a summary of the
 * per-frame statistics, and commits the files as a group at the end. The statistics and the result
 * files need the poses of a finished run, while the cylinder fit needs the object points and a
 * volume in the same coordinates.
 */
#include "calibration/geometric/ConeBeamCalibration.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/Geometry/Geometry.h"
#include "Lib/Geometry/ShapeFits.h"
#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "calibration/geometric/VisionImageFunctions.h"

#include <Eigen/Dense>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

namespace Tessarin::CT {

namespace {

constexpr double kPi = 3.141592653589793;
// Counts in the files are checked before anything is allocated for them.
constexpr long long kMaxFrames = 1000000;
constexpr long long kMaxPointsPerFrame = 100000;

// Shortest text that reads back to the same double (six digits would lose data).
std::string num(double v) { return fmt::format("{}", v); }

// True when the folder exists already or exists after the attempt to create it. The directory test
// is repeated after creation, so a reported success alone is not enough. An empty name is never
// passed on for creation and ends in the caller's error text.
bool ensureFolder(std::string const& folder, char const* error) {
  if (Filesystem::isDirectory(folder)) return true;
  Log::log(Log::Info, ConeBeamCalibration::kCategory, "Creating directory " + folder);
  if (!folder.empty() && Filesystem::createDirectories(folder) && Filesystem::isDirectory(folder)) return true;
  Log::log(Log::Error, ConeBeamCalibration::kCategory, error);
  return false;
}

// The steps depend on each other, so the chain stops at the first that fails, and that failure is
// logged with the writer's own message if it has one. A true result means the commit went through.
bool writeText(std::string const& path, std::string const& text) {
  IO::AtomicFileWriter writer(path);
  if (!writer.open() || !writer.write(text) || !writer.commit()) {
    Log::log(Log::Error, ConeBeamCalibration::kCategory,
             "Could not write file:" + path + (writer.error().empty() ? "" : " (" + writer.error() + ")"));
    return false;
  }
  return true;
}

}  // namespace

// Writes the frame count, then for each frame its bead count and one line "x y radius trackId" per
// bead. Two frames with one bead and none give "2", "1", the bead's line and "0". The member lists
// themselves are sorted first, which is why this method is not const.
bool ConeBeamCalibration::saveImagePoints(std::string const& fileName) {
  ensureFolder(m_outputFolder, "Error creating directory for calibration results");
  Log::log(Log::Info, kCategory, "Saving points to filename" + fileName);
  sortPoints();
  std::string text = fmt::format("{}\n", m_imagePoints.size());
  for (auto const& frame : m_imagePoints) {
    text += fmt::format("{}\n", frame.size());
    for (auto const& p : frame) text += num(p.x) + " " + num(p.y) + " " + num(p.radius) + " " + std::to_string(p.trackId) + "\n";
  }
  return writeText(fileName, text);
}

// Reads the layout saveImagePoints writes. Numbers are separated by any whitespace, so line breaks
// carry no meaning and the counts alone decide which frame a bead belongs to; a wrong count shifts
// everything after it.
bool ConeBeamCalibration::loadImagePoints(std::string const& fileName) {
  std::ifstream in(fileName);
  if (!in) {
    Log::log(Log::Error, kCategory, "Could not read from file:" + fileName);
    return false;
  }
  // Into a temporary: a bad file leaves the current points as they are.
  auto fail = [&](std::string const& what) {
    Log::log(Log::Error, kCategory, "Could not read points from file:" + fileName + " (" + what + ")");
    return false;
  };
  long long frames = 0;
  // The count is read into a signed type so that "-1" shows up as negative instead of wrapping to
  // a huge size. A number too large for the type fails the read itself. Zero frames is accepted
  // and empties the lists.
  if (!(in >> frames) || frames < 0 || frames > kMaxFrames) return fail("bad number of frames");
  std::vector<std::vector<PointInfo>> lists(static_cast<std::size_t>(frames));
  for (long long j = 0; j < frames; ++j) {
    long long count = 0;
    if (!(in >> count) || count < 0 || count > kMaxPointsPerFrame)
      return fail(fmt::format("bad number of points in frame {}", j));
    auto& list = lists[static_cast<std::size_t>(j)];
    list.resize(static_cast<std::size_t>(count));
    for (auto& p : list) {
      if (!(in >> p.x >> p.y >> p.radius >> p.trackId)) return fail(fmt::format("truncated frame {}", j));
      // -1 is the lowest id let through; anything below it rejects the whole file.
      if (p.trackId < -1) return fail(fmt::format("negative track id {} in frame {}", p.trackId, j));
    }
  }
  // From here on nothing can fail on the file's content, so the old points are given up only now.
  // Sorting follows because the file may list its beads in any order.
  m_imagePoints = std::move(lists);
  sortPoints();
  return true;
}

bool ConeBeamCalibration::savePhantom(std::string const& fileName) const {
  ensureFolder(m_outputFolder, "Error creating directory for saving phantom");
  std::string text = fmt::format("{}\n", m_phantomPoints.size());
  // The reader skips whitespace, so the wider gap before z makes no difference when the file is
  // loaded again.
  for (auto const& p : m_phantomPoints) text += num(p.x()) + " " + num(p.y()) + "  " + num(p.z()) + "\n";
  return writeText(fileName, text);
}

// Takes the phantom from a file of a bead count followed by x, y, z per bead, as savePhantom
// writes it. The order in the file is the bead numbering: track t is matched to the bead at
// position t, so reordering the lines changes the calibration.
bool ConeBeamCalibration::setPhantom(std::string const& fileName) {
  std::ifstream in(fileName);
  if (!in) {
    Log::log(Log::Error, kCategory, "Could not open file:" + fileName);
    return false;
  }
  long long n = 0;
  // A phantom needs at least one bead, so unlike an empty points file a count of 0 is an error.
  // The upper bound is checked before the vector is allocated.
  if (!(in >> n) || n < 1 || n > 9999) {
    Log::log(Log::Error, kCategory, "Could not load number of points from file:" + fileName);
    return false;
  }
  std::vector<Eigen::Vector3d> beads(static_cast<std::size_t>(n));
  for (auto& b : beads)
    // The last number may end the file without a line feed: only a failed read counts.
    if (!(in >> b.x() >> b.y() >> b.z())) {
      Log::log(Log::Error, kCategory, "Could not load points for phantom from file:" + fileName);
      return false;
    }
  // All beads have been read, so the phantom's description, its file name and its points change
  // together. A failed load returns earlier and leaves the previous phantom in use.
  m_phantom.fromFile = true;
  m_phantom.spheres = static_cast<int>(n);
  m_phantomFile = fileName;
  m_unreadPhantomFile.clear();
  setPhantomPoints(beads, false);
  return true;
}

// Works in two phases: all texts are built first, then the files are written and committed. P, R
// and t hold one line per frame with matrices row by row, so line i belongs to frame i in all
// three; K is a single line of nine numbers.
bool ConeBeamCalibration::saveCalibration(std::string const& folder) const {
  if (!Filesystem::isDirectory(folder) && !(Filesystem::createDirectories(folder) && Filesystem::isDirectory(folder))) {
    Log::log(Log::Error, kCategory, "Error creating directory for calibration results");
    return false;
  }
  std::string P, R, t, X;
  for (std::size_t i = 0; i < m_rotations.size(); ++i) {
    Eigen::Matrix<double, 3, 4> M;
    // The 3x4 matrix K [R | t], which maps phantom coordinates straight to homogeneous pixels.
    // With focal length 1000, principal point column 256 and t = (0, 0, 500), the last column
    // starts with 256 * 500 = 128000 and ends with 500, so the phantom's origin lands on column
    // 128000 / 500 = 256.
    M << m_intrinsics * m_rotations[i], m_intrinsics * m_translations[i];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) P += num(M(r, c)) + " ";
    P += "\n";
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) R += num(m_rotations[i](r, c)) + " ";
    R += "\n";
    for (int r = 0; r < 3; ++r) t += num(i < m_translations.size() ? m_translations[i](r) : 0.0) + " ";
    t += "\n";
  }
  std::string K;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) K += num(m_intrinsics(r, c)) + " ";
  for (auto const& p : m_objectPoints) X += num(p.x()) + " " + num(p.y()) + " " + num(p.z()) + " \n";
  std::string const info = "MRE: " + num(m_meanReprojectionError);

  Properties root("Properties");
  Properties* geometry = root.addSubProperties("Geometry");
  Vision::DeviceParameters const& d = m_deviceParameters;
  geometry->setParam("angleRange", d.angleRange);
  geometry->setParam("angleTilt", d.angleTilt);
  geometry->setParam("detOffsetX", d.detOffsetX);
  geometry->setParam("detRotation", d.detRotation);
  geometry->setParam("detShearX", d.detShearX);
  geometry->setParam("detShearY", d.detShearY);
  geometry->setParam("detSizeX", d.detSizeX);
  geometry->setParam("detSizeY", d.detSizeY);
  geometry->setParam("angleStart", d.angleStart);
  geometry->setParam("reconOffsetX", d.reconOffsetX);
  geometry->setParam("reconOffsetY", d.reconOffsetY);
  geometry->setParam("reconOffsetZ", d.reconOffsetZ);
  geometry->setParam("reconRotX", d.reconRotX);
  geometry->setParam("reconRotY", d.reconRotY);
  geometry->setParam("sourceDetDistance", d.sourceDetDistance);
  geometry->setParam("sourcePatDistance", d.sourcePatDistance);
  geometry->setParam("reconSize", 196.2);
  geometry->setParam("intensityScale", 1.0);
  // Statistics are an extra: when they cannot be computed the section is left out, the failure is
  // logged and the save goes on.
  if (auto stats = computeStatistics()) {
    // An empty list leaves all three values at NaN, so a missing measurement cannot be mistaken
    // for an angle step of zero. This also keeps min_element and max_element from being
    // dereferenced at the end of an empty range.
    auto summary = [](std::vector<double> const& v, double& mean, double& lo, double& hi) {
      double const nan = std::numeric_limits<double>::quiet_NaN();
      mean = lo = hi = nan;
      if (v.empty()) return;
      double sum = 0;
      for (double x : v) sum += x;
      mean = sum / static_cast<double>(v.size());
      lo = *std::min_element(v.begin(), v.end());
      hi = *std::max_element(v.begin(), v.end());
    };
    // This section is part of the device parameter XML, so it reaches the disk only in runs that
    // fitted those parameters.
    Properties* s = root.addSubProperties("Statistics");
    double mean, lo, hi;
    summary(stats->sourceAngleSteps, mean, lo, hi);
    s->setParam("meanDeltaAngleSource", mean);
    s->setParam("minDeltaAngleSource", lo);
    s->setParam("maxDeltaAngleSource", hi);
    summary(stats->detectorAngleSteps, mean, lo, hi);
    s->setParam("meanDeltaAngleDetector", mean);
    s->setParam("minDeltaAngleDetector", lo);
    s->setParam("maxDeltaAngleDetector", hi);
  } else {
    Log::log(Log::Error, kCategory, "Failed to compute statistics");
  }
  auto xml = PropertiesIO::saveToString(root, 0, "");
  if (!xml) {
    Log::log(Log::Error, kCategory, "Could not write the device parameters");
    return false;
  }
  // Every file goes to a temporary first; the set is committed only when all were written.
  std::pair<char const*, std::string const*> const files[] = {{"P.txt", &P}, {"K.txt", &K},    {"R.txt", &R},
                                                              {"t.txt", &t}, {"X.txt", &X},    {"info.txt", &info},
                                                              {"deviceParameters.xml", &*xml}};
  // Device parameters nobody fitted are placeholders (zero distances): no file says they are a result.
  if (!m_deviceParametersFitted)
    Log::log(Log::Info, kCategory,
             "deviceParameters.xml is not written: the device parameters were not fitted (set "
             "\"fitDeviceParameters\" or \"optimizeDeviceParameters\" to 1 for them)");
  // The writers are kept in this list because each must outlive the loop that fills it: the commit
  // comes only after the last file was written.
  std::vector<std::unique_ptr<IO::AtomicFileWriter>> writers;
  for (auto const& [name, text] : files) {
    // The XML entry is recognised by the address of its text, not by its file name, so the table
    // must keep pointing at this very string.
    if (text == &*xml && !m_deviceParametersFitted) continue;
    auto w = std::make_unique<IO::AtomicFileWriter>((Filesystem::Path(folder) / name).string());
    if (!w->open() || !w->write(*text)) {
      Log::log(Log::Error, kCategory, "Could not write file:" + w->targetPath() + " (" + w->error() + ")");
      return false;
    }
    writers.push_back(std::move(w));
  }
  // No target has been committed before this loop, so a failure to open or write any file above
  // returns without having committed one.
  for (auto& w : writers)
    if (!w->commit()) {
      Log::log(Log::Error, kCategory, "Could not write file:" + w->targetPath() + " (" + w->error() + ")");
      return false;
    }
  return true;
}

// Turns each pose into a source position and a detector position, fits one circle to all sources
// and another to all detectors, and reports how far each frame lies from its circle and how far it
// turns from the frame before. If either circle cannot be fitted there is no result at all, never
// a half-filled one.
std::optional<ConeBeamCalibration::Statistics> ConeBeamCalibration::computeStatistics() const {
  int const F = m_numFrames;
  // One pose per frame is needed; fewer (or none) give no statistics.
  if (F < 1 || m_rotations.empty() || static_cast<int>(m_rotations.size()) < F ||
      static_cast<int>(m_translations.size()) < F)
    return std::nullopt;
  Statistics s;
  // The lists get their final size here because the lambda below writes them by index. F frames
  // have F - 1 steps: entry i - 1 is the turn from frame i - 1 to frame i.
  s.sourceRadialDeviation.resize(static_cast<std::size_t>(F));
  s.sourcePlaneDeviation.resize(static_cast<std::size_t>(F));
  s.detectorRadialDeviation.resize(static_cast<std::size_t>(F));
  s.detectorPlaneDeviation.resize(static_cast<std::size_t>(F));
  if (F > 1) {
    s.sourceAngleSteps.resize(static_cast<std::size_t>(F - 1));
    s.detectorAngleSteps.resize(static_cast<std::size_t>(F - 1));
  }
  std::vector<Eigen::Vector3d> sources(static_cast<std::size_t>(F)), detectors(static_cast<std::size_t>(F));
  double const w = m_width, h = m_height;
  for (int i = 0; i < F; ++i) {
    auto const k = static_cast<std::size_t>(i);
    // The source is the point that the pose maps to the camera's origin: R c + t = 0 gives c =
    // -R^T t, as the inverse of a rotation is its transpose.
    sources[k] = -m_rotations[k].transpose() * m_translations[k];
    // Undoing K R on the homogeneous pixel at the image centre gives the direction, in phantom
    // coordinates, of the ray from the source through that pixel.
    Eigen::Vector3d ray = (m_intrinsics * m_rotations[k]).inverse() * Eigen::Vector3d(w / 2, h / 2, 1);
    if (ray.norm() > 0) ray.normalize();
    // The focal length in pixels times the pixel size is the source to detector distance: 5000
    // pixels of 0.24 give 1200. The ray has to be of unit length for this product to be the
    // distance travelled.
    detectors[k] = sources[k] + ray * (m_intrinsics(0, 0) * m_pixelSize);
  }
  auto deviations = [&](std::vector<Eigen::Vector3d> const& pts, std::vector<double>& radial,
                        std::vector<double>& plane, std::vector<double>& steps) {
    Eigen::Vector3d c;
    double rho = 0;
    Eigen::Matrix3d Q;
    if (Geometry::fitCircle3D(pts, c, rho, Q, nullptr, false) != 0) return false;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      // Q has the circle's in-plane axes and its normal as rows, so q.x and q.y lie in the
      // circle's plane and q.z is the signed height above it. The radial value is signed too: an
      // in-plane distance of 602 on a circle of radius 600 gives 2, and 598 gives -2.
      Eigen::Vector3d const q = Q * (pts[i] - c);
      radial[i] = std::hypot(q.x(), q.y()) - rho;
      plane[i] = q.z();
    }
    for (std::size_t i = 1; i < pts.size(); ++i) {
      Eigen::Vector3d a = pts[i - 1] - c, b = pts[i] - c;
      if (a.norm() > 0) a.normalize();
      if (b.norm() > 0) b.normalize();
      // Rounding can push the dot product of two unit vectors slightly past 1, where acos returns
      // NaN, hence the clamp. The angle has no sign and lies between 0 and 180 degrees, so a turn
      // of 350 degrees reads as 10.
      steps[i - 1] = std::acos(std::clamp(a.dot(b), -1.0, 1.0)) * 180 / kPi;
    }
    return true;
  };
  if (!deviations(sources, s.sourceRadialDeviation, s.sourcePlaneDeviation, s.sourceAngleSteps)) return std::nullopt;
  if (!deviations(detectors, s.detectorRadialDeviation, s.detectorPlaneDeviation, s.detectorAngleSteps))
    return std::nullopt;
  return s;
}

// Measures the phantom's body in a reconstructed volume: edge pixels from slices between
// neighbouring beads are gathered as 3D points and one cylinder is fitted to them all. Each output
// pointer may be null. Without a volume, with an empty one or without phantom points it returns
// early and leaves the outputs untouched.
void ConeBeamCalibration::fitCylinder(MemImage const* volume, double* radius, Eigen::Vector3d* center,
                                      Eigen::Matrix3d* rotation, double* residual) {
  if (!volume) return;
  int const W = volume->width(), H = volume->height(), S = volume->slices();
  Eigen::Vector3d const spacing = volume->descriptor().spacing();
  std::size_t const n = m_phantomPoints.size();
  if (W < 1 || H < 1 || S < 1 || n == 0) return;
  std::vector<int> slices(n, 0);
  // Picks the slice halfway between two consecutive beads by inverting the slice-to-z formula used
  // below. With 100 slices of spacing 0.5 and beads at z = 4 and 6, the middle 5 gives 10 - 0.5 +
  // 50 = 59.5, cut to slice 59, whose centre is at 4.75.
  for (std::size_t k = 0; k + 1 < n && k + 1 < m_objectPoints.size(); ++k)
    slices[k] = static_cast<int>((m_objectPoints[k].z() + m_objectPoints[k + 1].z()) * 0.5 / spacing.z() - 0.5 + S * 0.5);
  Eigen::Vector3i const size(W, H, 1);
  // The work images are created once and refilled for each slice, so nothing may keep a reference
  // to their content across iterations.
  auto slice = TypedImage<float>::create(size);
  auto labels = Vision::LabelImage::create(size);
  auto mask = TypedImage<unsigned char>::create(size);
  auto magnitude = TypedImage<float>::create(size);
  auto direction = TypedImage<float>::create(size);
  auto location = TypedImage<float>::create(size, 2);
  std::vector<Eigen::Vector3d> all;
  double lastRadius = 1.0;
  for (int s : slices) {
    // Slices outside the volume have nothing to measure.
    if (s < 0 || s >= S) continue;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) slice->at(x, y) = static_cast<float>(std::trunc(volume->valueAt(x, y, s, 0)));
    Vision::computeGradientMagnitude(*slice, *magnitude, true, direction.get());
    // The negated comparison also clears NaN magnitudes, which a plain "less or equal" test would
    // let through. What stays above zero here is exactly what the mask marks as edge.
    for (std::size_t p = 0; p < magnitude->pixelCount(); ++p)
      if (!(magnitude->pointer()[p] > 0.6f)) magnitude->pointer()[p] = 0;
    Vision::computeSubpixelEdgeLocation(*magnitude, *direction, *location);
    for (std::size_t p = 0; p < mask->pixelCount(); ++p) mask->pointer()[p] = magnitude->pointer()[p] > 0 ? 255 : 0;
    // The components are those of the 255-valued edge pixels.
    for (std::size_t p = 0; p < mask->pixelCount(); ++p) mask->pointer()[p] = mask->pointer()[p] ? 1 : 0;
    Vision::findConnectedComponents(*mask, *labels, 1, 10);
    std::vector<Eigen::Vector2d> points2;
    double const z = spacing.z() * (s - S * 0.5 + 0.5);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // Only the component labelled 1 supplies points; edges of every other component are
        // ignored.
        if (labels->at(x, y) != 1) continue;
        Eigen::Vector2d const l(location->at(x, y, 0, 0), location->at(x, y, 0, 1));
        // Moves the subpixel edge position to physical coordinates with the origin at the centre
        // of the volume, the same convention as z above. For a width of 200, spacing 0.5 and an
        // edge at 150 this gives 0.5 * (150 - 100 + 0.5) = 25.25.
        Eigen::Vector2d const p = spacing.head<2>().cwiseProduct(l - Eigen::Vector2d(W, H) * 0.5 + Eigen::Vector2d(0.5, 0.5));
        points2.push_back(p);
        all.emplace_back(p.x(), p.y(), z);
      }
    Eigen::Vector2d c(0, 0);
    double r = 1.0, res = 0;
    // The circle's centre serves no further purpose; its radius is what the cylinder fit receives
    // in r. The last slice with a successful fit wins, and without any the value stays at 1.
    if (Geometry::fitCircle(points2, c, r, false, false, false, &res, false) == 0) lastRadius = r;
    if (m_debugLevel > 0)
      Log::log(Log::Info, kCategory, fmt::format("Circle on slice {}:\n\tRadius: {:g}\n\tResidual: {:g}", s, r, res));
  }
  Eigen::Vector3d c = Eigen::Vector3d::Zero();
  Eigen::Matrix3d rot = Eigen::Matrix3d::Identity();
  double r = lastRadius, res = 0;
  Geometry::fitCylinder(all, c, r, rot, &res);
  if (m_debugLevel > 0) {
    std::ostringstream m;
    m << rot;
    Log::log(Log::Info, kCategory, fmt::format("Cylinder residual: {:g}", res));
    Log::log(Log::Info, kCategory, fmt::format("Cylinder radius: {:g}", r));
    Log::log(Log::Info, kCategory, "Cylinder rotation: " + m.str());
  }
  if (radius) *radius = r;
  if (center) *center = c;
  if (rotation) *rotation = rot;
  if (residual) *residual = res;
}

}  // namespace Tessarin::CT
