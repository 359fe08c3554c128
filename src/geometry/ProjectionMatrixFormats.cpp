#include "geometry/ProjectionMatrixFormats.h"

#include <Eigen/LU>

#include <fstream>

#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "geometry/ProjectionMatrixFiles.h"

namespace Tessarin::CT::ProjectionMatrixFormats {

namespace {

constexpr char const* kCategory = "CT.ProjectionMatrixIoAlgorithm";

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
        Log::error(kCategory, "Error converting string \"{}\" to double. ({} line {})", piece, path, lineNumber);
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

Matrix34d correctReflection(Matrix34d const& P, int flipDirection, int coordinateSpace, int width, int height,
                            Eigen::Vector2d const& spacing) {
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, false);
  if (!(R.determinant() < 0)) return P;
  Log::warn(kCategory, "det(R) < 0: Rotation matrix indicates reflection. Applying correction using the flip "
                       "direction.");
  Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
  // An if-chain, not a switch: clang's use-after-scope check misreads the log texts' temporaries when the
  // cases share one scope.
  if (flipDirection == 0) {
    Log::warn(kCategory, "No flip direction specified. Updating rotation matrix to eliminate reflection.");
    F = -Eigen::Matrix3d::Identity();
  } else if (flipDirection == 1) {
    Log::info(kCategory, "Applying horizontal flip along the x-axis.");
    F(0, 0) = -1;
  } else if (flipDirection == 2) {
    Log::info(kCategory, "Applying horizontal flip along the y-axis.");
    F(1, 1) = -1;
  }
  if (coordinateSpace == 0)
    F = imageToPixel(width, height, spacing) * F * pixelToImage(width, height, spacing);
  return F * P;
}

}  // namespace Tessarin::CT::ProjectionMatrixFormats
