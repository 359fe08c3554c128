#include "geometry/ProjectionMatrixFormats.h"

#include <Eigen/LU>

#include <cmath>
#include <fstream>

#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "geometry/ProjectionMatrixFiles.h"

namespace Tessarin::CT::ProjectionMatrixFormats {

namespace {

constexpr char const* kCategory = "CT.ProjectionMatrixIoAlgorithm";
// Near and far distances of the OpenGL form of a loaded camera (mm along the viewing direction).
constexpr double kNear = 10.0, kFar = 10000.0;

template <int Rows>
bool readLines(std::string const& path, std::vector<Eigen::Matrix<double, Rows, 4>>& out) {
  constexpr size_t kCount = Rows * 4;
  out.clear();
  std::ifstream in(path);
  if (!in.good()) {
    Log::error(kCategory, "Could not open {}", path);
    return false;
  }
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    std::vector<std::string> const pieces = String::splitAny(line, " \t\r\f\v", true);
    if (pieces.empty()) continue;
    std::vector<double> values;
    values.reserve(pieces.size());
    for (std::string const& piece : pieces) {
      // A value must be a whole number text: "1,5" (a decimal comma) or "1.5x" would otherwise read as a
      // different number without a word.
      auto v = String::parseNumber<double>(piece);
      if (!v) {
        Log::error(kCategory, "Error converting string \"{}\" to double. ({} line {})", ProjectionMatrixFiles::excerpt(piece), path,
                   lineNumber);
        return false;
      }
      values.push_back(*v);
    }
    if (values.size() != kCount) {
      Log::error(kCategory, "Expected {} values per line, got {} values. ({} line {})", kCount, values.size(), path,
                 lineNumber);
      return false;
    }
    Eigen::Matrix<double, Rows, 4> m;
    for (int r = 0; r < Rows; ++r)
      for (int c = 0; c < 4; ++c) m(r, c) = values[4 * r + c];
    // "nan" and "inf" parse as numbers, and a line of zeros has the right count: neither is a camera.
    if (!m.allFinite()) {
      Log::error(kCategory, "The matrix of frame {} in {} (line {}) holds a value that is not finite.", out.size(),
                 path, lineNumber);
      return false;
    }
    if (m.isZero(0.0)) {
      Log::error(kCategory, "The matrix of frame {} in {} (line {}) is all zero.", out.size(), path, lineNumber);
      return false;
    }
    out.push_back(m);
  }
  if (in.bad()) {
    Log::error(kCategory, "I/O error occurred: reading {} failed", path);
    return false;
  }
  if (out.empty()) {
    Log::error(kCategory, "Loaded file was empty! ({})", path);
    return false;
  }
  return true;
}

}  // namespace

bool readProjectionMatrices(std::string const& path, std::vector<Matrix34d>& out) { return readLines<3>(path, out); }

bool readProjectionMatrices(std::string const& path, std::vector<Eigen::Matrix4d>& out) {
  return readLines<4>(path, out);
}

std::string matrixFileText(std::vector<Eigen::MatrixXd> const& matrices) {
  std::string text;
  for (auto const& m : matrices) text += ProjectionMatrixFiles::matrixLine(m);
  return text;
}

std::string matrixFileName(std::string const& name, int format) {
  if (name.empty()) return ProjectionMatrixFiles::defaultFileName(format);
  return String::contains(name, ".txt") ? name : name + ".txt";
}

Eigen::Matrix3d pixelToImage(int width, int height, Eigen::Vector2d const& spacing) {
  Eigen::Matrix3d A;
  A << spacing.x(), 0, spacing.x() * (0.5 - 0.5 * width),  //
      0, spacing.y(), spacing.y() * (0.5 - 0.5 * height),  //
      0, 0, 1;
  return A;
}

Eigen::Matrix3d imageToPixel(int width, int height, Eigen::Vector2d const& spacing) {
  Eigen::Matrix3d A;
  A << 1.0 / spacing.x(), 0, 0.5 * width - 0.5,  //
      0, 1.0 / spacing.y(), 0.5 * height - 0.5,  //
      0, 0, 1;
  return A;
}

bool isMirrored(Matrix34d const& P) { return P.leftCols<3>().determinant() < 0; }

std::string projectionDefect(Matrix34d const& P) {
  Eigen::Matrix3d const M = P.leftCols<3>();
  double const scale = M.cwiseAbs().maxCoeff();
  if (!P.allFinite()) return "holds a value that is not finite";
  if (!(scale > 0) || std::abs(M.determinant()) <= 1e-12 * scale * scale * scale)
    return "is degenerate (its left 3x3 part is singular): it is no projection";
  // P(2, 3) is the depth of the world origin (the scan's centre) along the viewing direction, up to the
  // matrix's scale and sign: zero puts the scan on the source's plane, where no ray meets it.
  if (!(std::abs(P(2, 3)) > 1e-12 * P.cwiseAbs().maxCoeff()))
    return "puts the scan's centre (the world origin) on the source's plane";
  return {};
}

Matrix34d facingScan(Matrix34d const& P) { return P(2, 3) < 0 ? Matrix34d(-P) : P; }

LegacyMatrices legacyMatrices(Matrix34d const& P, int width, int height, Eigen::Vector2d const& pitch) {
  (void)pitch;  // the OpenGL form maps onto the image, whatever the pixels measure
  LegacyMatrices out;
  out.defect = projectionDefect(P);
  if (!out.defect.empty()) return out;
  if (width <= 0 || height <= 0) {
    out.defect = "belongs to a detector without pixels";
    return out;
  }
  // K keeps a positive diagonal and the scan its place in front of the source; a mirrored detector leaves its
  // reflection in R, so projection * model-view is K [R | t] itself, skew included.
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  if (!ProjectiveGeometry::decomposeProjectionMatrix(facingScan(P), K, R, t, false)) {
    out.defect = "is degenerate (its left 3x3 part is singular): it is no projection";
    return out;
  }
  ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, width, height, kNear, kFar,
                                                                    out.projection, out.modelView, false);
  if (!out.projection.allFinite() || !out.modelView.allFinite()) out.defect = "is no projection";
  return out;
}

Matrix34d correctReflection(Matrix34d const& P, int flipDirection, int coordinateSpace, int width, int height,
                            Eigen::Vector2d const& spacing) {
  if (!isMirrored(P) || (flipDirection != 1 && flipDirection != 2)) return P;
  Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
  F(flipDirection == 1 ? 0 : 1, flipDirection == 1 ? 0 : 1) = -1;
  if (coordinateSpace == 0)
    F = imageToPixel(width, height, spacing) * F * pixelToImage(width, height, spacing);
  return F * P;
}

}  // namespace Tessarin::CT::ProjectionMatrixFormats
