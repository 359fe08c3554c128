/*
 * Loads and saves the camera matrices of a ConeBeamGeometry as text. load picks a path by format:
 * number files go through parseNumbers and groupRowMajor, INI files through readIni, iniNumbers
 * and readIniShot. Parsing and fitting work on locals, and the geometry is written in a last block
 * once nothing can be refused any more, so a failed load leaves it as it was. Projection files and
 * iso-matrix files replace what the geometry holds, while an INI file adds one frame. save goes
 * the other way: it builds the whole text in memory from g.matrix or the iso-matrices and writes
 * it in one call.
 */
#include "geometry/ProjectionMatrixFiles.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <cstdio>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "geometry/VisionDeviceParameters.h"
#include "geometry/ConeBeamGeometry.h"

namespace Tessarin::CT::ProjectionMatrixFiles {

namespace {

constexpr char const* kCategory = "CT.ConeBeamGeometry";
using Matrix4 = Eigen::Matrix4d;
using Matrix34 = ProjectiveGeometry::Matrix34d;

// All numbers of a text, in order; none (with the offending token in `bad`) when one is not a number.
std::optional<std::vector<double>> parseNumbers(std::string const& text, std::string& bad) {
  // Empty text is no failure here: it gives an empty list, and the caller decides whether that is
  // enough. The first bad token ends the parse, so no partial list gets out.
  std::vector<double> values;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    auto v = String::parseNumber<double>(token);
    if (!v) {
      bad = token;
      return std::nullopt;
    }
    values.push_back(*v);
  }
  return values;
}

// Cuts the flat list into matrices. With Rows = 3 and 25 values, k = 0 and k = 12 give two
// matrices; at k = 24 the test 36 <= 25 fails and the last value is left out.
template <int Rows>
std::vector<Eigen::Matrix<double, Rows, 4>> groupRowMajor(std::vector<double> const& values) {
  constexpr size_t n = Rows * 4;
  std::vector<Eigen::Matrix<double, Rows, 4>> out;
  for (size_t k = 0; k + n <= values.size(); k += n) {
    Eigen::Matrix<double, Rows, 4> m;
    for (int r = 0; r < Rows; ++r)
      for (int c = 0; c < 4; ++c) m(r, c) = values[k + 4 * r + c];
    out.push_back(m);
  }
  return out;
}

// M may be a 3x4 matrix, a 4x4 matrix or a product expression; the conversion to MatrixXd
// evaluates it and gives matrixLine one type for them all.
template <typename M>
void writeRowMajor(std::ostream& out, M const& m) {
  out << matrixLine(Eigen::MatrixXd(m));
}

// --- INI geometry -------------------------------------------------------------------------------------

std::string unescape(std::string_view v) {
  // Resolves \t, \n and \r; any other escaped character stands for itself, so \" becomes a plain
  // quote. A lone backslash at the end has nothing to escape and is kept.
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char const e = v[++i];
      out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Top-level keys of an INI file (those before any section or in [General]); a value is split at unquoted
// commas into items, as the settings reader of the original files does.
std::map<std::string, std::vector<std::string>> readIni(std::string const& text) {
  std::map<std::string, std::vector<std::string>> keys;
  bool topLevel = true;
  for (std::string const& rawLine : String::split(text, "\n")) {
    std::string const line = String::trim(rawLine);
    // Comments are recognised only at the start of a line; a ';' or '#' further on belongs to the
    // value.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // Any other section switches its keys off until a later [General] switches them on again.
      topLevel = line == "[General]";
      continue;
    }
    // Splits at the first '=', so a value may itself contain that character. A line without one is
    // skipped silently.
    size_t const eq = line.find('=');
    if (!topLevel || eq == std::string::npos) continue;
    std::string const key = String::trim(line.substr(0, eq));
    std::string_view const value = String::trimView(std::string_view(line).substr(eq + 1));
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
      char const ch = value[i];
      // Quotes are dropped from the item and merely shield commas: "1,2",3 gives the two items 1,2
      // and 3.
      if (ch == '"') {
        quoted = !quoted;
      } else if (ch == ',' && !quoted) {
        // Trimming comes before unescaping, so a tab written as \t at either end survives the trim
        // and turns into a real tab afterwards.
        items.push_back(unescape(String::trimView(item)));
        item.clear();
      } else {
        // Copies the backslash and moves on to the character after it, which the next line appends
        // unseen by the tests above. An escaped quote thus does not toggle `quoted` and an escaped
        // comma does not split; unescape removes the backslash later.
        if (ch == '\\' && i + 1 < value.size()) item += value[i++];
        item += value[i];
      }
    }
    // The last item has no comma after it and is stored here. An empty value therefore gives one
    // empty item, not an empty list.
    items.push_back(unescape(String::trimView(item)));
    // A key that occurs twice keeps its last value.
    keys[key] = std::move(items);
  }
  return keys;
}

// Exactly `count` numbers from the items of a key (pieces separated by tabs or blanks, empty ones skipped).
std::optional<std::vector<double>> iniNumbers(std::map<std::string, std::vector<std::string>> const& ini,
                                              std::string const& key, size_t count) {
  // The numbers of all items are joined before counting, so 1, 2, 3 and a single item holding
  // three tab-separated numbers both satisfy count = 3. A missing key, a bad number and a wrong
  // count all return none, which is why readIniShot can only report that a valid value is lacking.
  auto it = ini.find(key);
  if (it == ini.end()) return std::nullopt;
  std::vector<double> values;
  for (std::string const& item : it->second) {
    for (std::string const& piece : String::splitAny(item, " \t", true)) {
      auto v = String::parseNumber<double>(piece);
      if (!v) return std::nullopt;
      values.push_back(*v);
    }
  }
  if (values.size() != count) return std::nullopt;
  return values;
}

// Element k goes to row k % 4, column k / 4: k = 13 lands in row 1, column 3. The INI transforms
// thus hold their translation in values 12 to 14, unlike the row-major matrix text files.
Matrix4 columnMajor(std::vector<double> const& v) {
  Matrix4 m;
  for (int k = 0; k < 16; ++k) m(k % 4, k / 4) = v[k];
  return m;
}

bool loadIni(ConeBeamGeometry& g, std::string const& path, int width, int height) {
  // The length test asks for at least one character before the extension: ".dat" alone has four
  // and is refused.
  if (path.size() < 5 || !String::endsWith(path, ".dat")) {
    Log::error(kCategory, "Incompatible file name for the ini geometry format: {}", path);
    return false;
  }
  Log::info(kCategory, "Loading ini geometry format.");
  std::string error;
  auto shot = readIniShot(path, width, height, error);
  if (!shot) {
    Log::error(kCategory, "{}", error);
    return false;
  }
  appendIniShot(g, *shot);
  Log::info(kCategory, "Loaded matrices from {}", path);
  return true;
}

// Brings both formats to 3x4 pixel matrices in `cv`, fits one set of device parameters to them,
// then splits each matrix into a projection and a model-view. The original 4x4 matrices stay in
// `gl` because the last step of the loop needs them unchanged.
bool loadProjections(ConeBeamGeometry& g, std::vector<double> const& values, std::string const& path, int width,
                     int height, int format) {
  std::vector<Matrix34> cv;
  std::vector<Matrix4> gl;
  if (format == OpenCV) {
    cv = groupRowMajor<3>(values);
  } else {
    gl = groupRowMajor<4>(values);
    for (Matrix4 const& m : gl)
      cv.push_back(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(m, width, height));
  }
  // A single matrix is refused as well; the fit below gets two or more.
  if (cv.size() < 2) {
    Log::error(kCategory, "Loaded file was empty!");
    return false;
  }
  // Written as !(x > 0) so that a NaN detector width is refused too. Both values go into the pixel
  // size handed to the fit: 300 over 1000 pixels gives 0.3.
  if (width <= 0 || !(g.detSizeX > 0)) {
    Log::error(kCategory, "Cannot load {}: the pixel size needs a positive detector width (detSizeX) and image width.",
               path);
    return false;
  }
  // The device fit expects right-handed cameras: a mirrored matrix (rows counting upwards or columns leftwards,
  // det < 0) enters with its rows mirrored, which keeps its distances and angles.
  std::vector<Matrix34> fitInput = cv;
  for (Matrix34& P : fitInput)
    if (P.leftCols<3>().determinant() < 0) {
      // F maps row v to height - 1 - v: with height 480, row 0 becomes 479. Its determinant is -1,
      // which turns the negative determinant positive. Only the fit's copy is changed; `cv` keeps
      // the mirrored matrices for the decomposition below.
      Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
      F(1, 1) = -1;
      F(1, 2) = height - 1;
      P = F * P;
    }
  Vision::DeviceParameters device;
  if (!Vision::extractDeviceParametersFromProjectionMatrices(fitInput, width, height, g.detSizeX / width, device)) {
    Log::error(kCategory, "Cannot fit the device parameters to the {} matrices of {}.", cv.size(), path);
    return false;
  }
  // A zero reconSize means none is set, and a quarter of the source-detector distance stands in.
  // sqrt(3) / 2 * s is half the space diagonal of a cube of edge s, so the near plane clears that
  // cube from every angle. With distances 1200 and 750, s is 300, the near plane 750 - 259.8 =
  // 490.2 and the far plane 1200.
  double const s = g.reconSize != 0.0 ? g.reconSize : device.sourceDetDistance / 4;
  double const nearPlane = device.sourcePatDistance - std::sqrt(3.0) / 2.0 * s;
  double const farPlane = device.sourceDetDistance;
  std::vector<Matrix4> projections(cv.size()), modelViews(cv.size());
  for (size_t i = 0; i < cv.size(); ++i) {
    Eigen::Matrix3d K, R;
    Eigen::Vector3d t;
    // A mirrored matrix keeps its reflection in R: forcing a proper rotation would negate the depth.
    if (!ProjectiveGeometry::decomposeProjectionMatrix(cv[i], K, R, t, false) || !(cv[i](2, 3) > 0)) {
      // Entry (2, 3) is the depth of the world origin; the negated test refuses zero and NaN along
      // with negative depths. Leaving in mid-loop is harmless to `g`, since the frames done so far
      // sit in local vectors.
      Log::error(kCategory, "Matrix {} of {} is not a projection with the scan's centre in front of the source.", i,
                 path);
      return false;
    }
    ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, nearPlane, farPlane,
                                                                      projections[i], modelViews[i], false);
    // The product then reproduces the file's matrix exactly.
    if (format == OpenGL) projections[i] = gl[i] * modelViews[i].inverse();
  }

  // Everything is known: commit.
  // The matrices replace the whole pose; only what was there to replace is worth a warning.
  if (std::any_of(g.frameIsoMatrices.begin(), g.frameIsoMatrices.end(),
                  [](Matrix4 const& m) { return !m.isIdentity(0.0); }))
    Log::warn(kCategory, "Individual iso-matrices have been cleared because they were already included in the "
                         "projection matrices.");
  g.frameIsoMatrices.clear();
  // The tolerance 0.0 makes this an exact comparison, so even a tiny deviation from the identity
  // is reported before it is lost.
  if (!g.isoMatrix().isIdentity(0.0))
    Log::warn(kCategory, "The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
  g.setIsoMatrix(Matrix4::Identity());
  if (g.useMotion &&
      (g.framePars.detFrameCount() > 0 || g.framePars.isoMatrixCount() > 0 || g.framePars.trackingCount() > 0))
    Log::warn(kCategory, "Per-frame additional motion has been cleared.");
  g.framePars.clear();
  g.useMotion = false;
  // These scalars are one fit over all frames, whereas the matrices stored below carry each
  // frame's own pose.
  g.sourceDetDistance = device.sourceDetDistance;
  g.sourcePatDistance = device.sourcePatDistance;
  g.angleTilt = device.angleTilt;
  g.angleRange = device.angleRange;
  g.detOffsetX = device.detOffsetX;
  g.detRotation = device.detRotation;
  g.detShearX = device.detShearX;
  g.detShearY = device.detShearY;
  g.projectionMatrices = std::move(projections);
  g.modelViewMatrices = std::move(modelViews);
  Log::info(kCategory, "Loaded matrices from {}", path);
  return true;
}

}  // namespace

std::optional<IniShot> readIniShot(std::string const& path, int width, int height, std::string& error) {
  auto text = Filesystem::readText(path);
  if (!text) {
    error = "Could not open " + path;
    return std::nullopt;
  }
  auto const ini = readIni(*text);
  auto A = iniNumbers(ini, "CArmTrackerToCamTrafo", 16);
  auto B = iniNumbers(ini, "CArmTrackerToImageTrafo", 16);
  auto patient = iniNumbers(ini, "PatientTrackerToCamTrafo", 16);
  auto focal = iniNumbers(ini, "FocalPoint", 3);
  auto pixel = iniNumbers(ini, "SensorPixelSize", 1);
  // Names the first key that failed, in the order listed; the values may be dereferenced only
  // after this check.
  char const* missing = !A         ? "CArmTrackerToCamTrafo"
                        : !B       ? "CArmTrackerToImageTrafo"
                        : !patient ? "PatientTrackerToCamTrafo"
                        : !focal   ? "FocalPoint"
                        : !pixel   ? "SensorPixelSize"
                                   : nullptr;
  if (missing) {
    error = fmt::format("The ini geometry file {} lacks a valid value of {}.", path, missing);
    return std::nullopt;
  }
  double const ps = (*pixel)[0];
  if (!(ps > 0) || width <= 0 || height <= 0) {
    error = fmt::format("The ini geometry file {} needs a positive pixel size and image size.", path);
    return std::nullopt;
  }
  Matrix4 const matA = columnMajor(*A);
  Matrix4 const matB = columnMajor(*B);
  // The full-pivoting decomposition tells whether the matrix has full rank and then supplies the
  // inverse, so it is computed once.
  Eigen::FullPivLU<Matrix4> lu(matB);
  if (!lu.isInvertible()) {
    error = fmt::format("The ini geometry file {} has a singular CArmTrackerToImageTrafo.", path);
    return std::nullopt;
  }
  // Read from right to left: the inverse of B takes image coordinates to the tracker on the C-arm,
  // and A takes those to the camera.
  Matrix4 const C = matA * lu.inverse();
  double const W = ps * width, H = ps * height;
  // eval() copies the result into a plain vector; without it the lambda would return an expression
  // that refers to temporaries already gone. The fourth component is dropped without a division,
  // which presumes an affine C.
  auto corner = [&](double x, double y) { return (C * Eigen::Vector4d(x, y, 0, 1)).head<3>().eval(); };
  Eigen::Vector3d const f((*focal)[0], (*focal)[1], (*focal)[2]);
  IniShot shot;
  shot.source = (C * f.homogeneous()).head<3>();
  // The order runs around the detector and must match the corner arguments of
  // computeProjectionMatrix below. A 300 x 200 detector gives (-150, 100), (150, 100), (150,
  // -100), (-150, -100) before C is applied.
  shot.corners = {corner(-W / 2, H / 2), corner(W / 2, H / 2), corner(W / 2, -H / 2), corner(-W / 2, -H / 2)};
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  if (!ProjectiveGeometry::computeProjectionMatrix(shot.source, shot.corners[0], shot.corners[1], shot.corners[2],
                                                   shot.corners[3], width, height, K, R, t)) {
    error = fmt::format("The ini geometry file {} describes no valid projection.", path);
    return std::nullopt;
  }
  ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, 10, 10000,
                                                                    shot.projection, shot.modelView);
  shot.detSizeX = W;
  shot.detSizeY = H;
  // Halving happens in the image frame, where the detector centre is the origin, and before
  // homogeneous() adds the 1. Halving the mapped point instead would also halve C's translation. A
  // focal point (0, 0, 1200) gives (0, 0, 600).
  shot.isoMatRotCtr = (C * (f / 2).homogeneous()).head<3>();
  return shot;
}

// Both matrix lists grow together, so one index keeps naming the same frame in each. The detector
// size and rotation centre are single values: with several shots, the last one appended decides
// them.
void appendIniShot(ConeBeamGeometry& g, IniShot const& shot) {
  g.detSizeX = shot.detSizeX;
  g.detSizeY = shot.detSizeY;
  g.projectionMatrices.push_back(shot.projection);
  g.modelViewMatrices.push_back(shot.modelView);
  g.isoMatRotCtr = shot.isoMatRotCtr;
}

std::string excerpt(std::string const& text) { return String::excerpt(text, 32); }

std::string matrixLine(Eigen::Ref<Eigen::MatrixXd const> const& m) {
  std::string line;
  for (Eigen::Index r = 0; r < m.rows(); ++r)
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
      line += ' ';
      line += String::formatNumber(m(r, c));
    }
  line += '\n';
  return line;
}

std::string defaultFileName(int format) {
  switch (format) {
    case OpenCV: return "P_CV.txt";
    case OpenGL: return "P_GL.txt";
    case IsoMatrices: return "IsoMatrices.txt";
    default: return {};
  }
}

bool load(ConeBeamGeometry& g, std::string const& path, int width, int height, int format) {
  // INI files branch off first because they are no plain list of numbers and would fail in
  // parseNumbers.
  if (format == Ini) return loadIni(g, path, width, height);
  if (format != OpenCV && format != OpenGL && format != IsoMatrices) {
    Log::error(kCategory, "Loading matrices is not supported for format {} ({}).", format, path);
    return false;
  }
  auto text = Filesystem::readText(path);
  if (!text) {
    Log::error(kCategory, "Could not open {}", path);
    return false;
  }
  std::string bad;
  auto values = parseNumbers(*text, bad);
  if (!values) {
    Log::error(kCategory, "I/O error occurred: '{}' in {} is not a number", excerpt(bad), path);
    return false;
  }
  if (format != IsoMatrices) return loadProjections(g, *values, path, width, height, format);

  std::vector<Matrix4> isoMatrices = groupRowMajor<4>(*values);
  Log::warn(kCategory, "The shared iso-matrix of cone-beam geometry has been set to identity matrix.");
  // Saved iso-matrices already have the shared one multiplied in (see save), so keeping it here
  // would apply it twice after a save and reload.
  g.setIsoMatrix(Matrix4::Identity());
  g.frameIsoMatrices = std::move(isoMatrices);
  Log::warn(kCategory, "Per-frame additional motion has \"not\" been updated.");
  Log::info(kCategory, "Loaded matrices from {}", path);
  return true;
}

bool save(ConeBeamGeometry const& g, std::string const& folder, int n, int width, int height,
          std::string const& fileName, int format) {
  if (format == All) {
    // fileName is not passed on: each format takes its default name, since one common name would
    // make the three files overwrite each other.
    bool ok = save(g, folder, n, width, height, {}, OpenCV);
    // The call stands left of && so that it runs even after an earlier failure; the result is true
    // only if all three saves succeeded.
    ok = save(g, folder, n, width, height, {}, OpenGL) && ok;
    ok = save(g, folder, n, width, height, {}, IsoMatrices) && ok;
    return ok;
  }
  if (format != OpenCV && format != OpenGL && format != IsoMatrices) {
    Log::error(kCategory, "Saving matrices is not supported for format {}.", format);
    return false;
  }
  // The loop below indexes the list by frame, so its length must be n. An empty list is allowed
  // and counts as the identity for every frame. The check comes before the folder is created, so a
  // refusal leaves nothing on disk.
  if (format == IsoMatrices && !g.frameIsoMatrices.empty() && static_cast<int>(g.frameIsoMatrices.size()) != n) {
    Log::error(kCategory, "The number of iso-matrices does not match with the number of frames!");
    return false;
  }
  std::string const name = fileName.empty() ? defaultFileName(format) : fileName;
  if (!Filesystem::createDirectories(folder)) {
    Log::error(kCategory, "Could not create the folder {}.", folder);
    return false;
  }
  std::string const path = folder + "/" + name;
  std::ostringstream out;
  for (int i = 0; i < n; ++i) {
    if (format == OpenCV)
      writeRowMajor(out, ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(i, n), width,
                                                                                           height));
    else if (format == OpenGL)
      writeRowMajor(out, g.matrix(i, n));
    else
      writeRowMajor(out, (g.frameIsoMatrices.empty() ? Matrix4::Identity() : g.frameIsoMatrices[i]) * g.isoMatrix());
  }
  if (!Filesystem::writeFileAtomic(path, out.str())) {
    Log::error(kCategory, "Could not create the file {}.", path);
    return false;
  }
  if (format == OpenCV)
    Log::warn(kCategory, "Per-frame additional motion has been included in the saved OpenCV projection matrices.");
  else if (format == OpenGL)
    Log::warn(kCategory, "Per-frame additional motion has been included in the saved OpenGL projection matrices.");
  else {
    Log::warn(kCategory, "Shared iso-matrix has been included in the saved iso-matrices.");
    Log::warn(kCategory, "Per-frame additional motion has \"not\" been included in the saved iso-matrices.");
  }
  Log::info(kCategory, "Saved matrices to {}", fileName);
  return true;
}

}  // namespace Tessarin::CT::ProjectionMatrixFiles

namespace Tessarin::CT {

// The format is passed as an int, so the enumerators of MatrixSerializationFormat must keep the
// same numbers as ProjectionMatrixFiles::Format.
bool ConeBeamGeometry::loadMatrices(std::string const& path, int width, int height, MatrixSerializationFormat format) {
  return ProjectionMatrixFiles::load(*this, path, width, height, format);
}

bool ConeBeamGeometry::saveMatrices(std::string const& folder, int frameCount, int width, int height,
                                    std::string const& fileName, MatrixSerializationFormat format) const {
  return ProjectionMatrixFiles::save(*this, folder, frameCount, width, height, fileName, format);
}

}  // namespace Tessarin::CT
