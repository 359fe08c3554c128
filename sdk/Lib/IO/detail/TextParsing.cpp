/*
 * Turns header text into numbers and back, and completes or cleans up axis matrices. Parsing is
 * strict: parseDoubles splits with words and hands each piece to parseDouble, and one bad piece
 * rejects the whole list. The two direction functions change their matrix in place, column by
 * column or as a whole.
 */
#include "Lib/IO/detail/TextParsing.h"

#include "Core/String.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace Tessarin::IO::detail {

std::string_view trim(std::string_view text) { return String::trimView(text); }

std::string lower(std::string_view text) { return String::toLower(text); }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<double> parseDouble(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::string low = lower(text);
  if (low == "nan") return std::numeric_limits<double>::quiet_NaN();
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end check is what refuses
  // trailing text: "12mm" yields 12 but is rejected.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Blank text gives an empty list rather than nullopt, so a caller that needs a fixed count must
// check the size.
std::optional<std::vector<double>> parseDoubles(std::string_view text) {
  std::vector<double> out;
  for (auto word : words(text)) {
    auto value = parseDouble(word);
    if (!value) return std::nullopt;
    out.push_back(*value);
  }
  return out;
}

std::string formatDouble(double value) {
  if (value == 0) return "0";  // no "-0"
  return fmt::format("{}", value);
}

void completeDirection(Eigen::Matrix3d& direction, int known) {
  if (known >= 3) return;
  if (known == 2) {
    Eigen::Vector3d n = direction.col(0).cross(direction.col(1));
    // Parallel axes have a zero cross product, which cannot be normalised; z stands in.
    direction.col(2) = n.norm() > 0 ? Eigen::Vector3d(n.normalized()) : Eigen::Vector3d::UnitZ();
    return;
  }
  for (int col = std::max(known, 0); col < 3; ++col) {
    Eigen::Vector3d best = Eigen::Vector3d::Zero();
    for (int axis = 0; axis < 3 && best.norm() < 0.5; ++axis) {
      Eigen::Vector3d v = Eigen::Vector3d::Unit(axis);
      // Removes the parts along the earlier columns, which must be unit length. With x as column
      // 0, the x axis leaves nothing and is passed over, so y becomes column 1.
      for (int k = 0; k < col; ++k) v -= v.dot(direction.col(k)) * direction.col(k);
      if (v.norm() > 1e-6) best = v.normalized();
    }
    direction.col(col) = best;
  }
  // Column 0 = y gets x and then z, a left-handed set; negating the last column makes it
  // right-handed.
  if (direction.determinant() < 0) direction.col(2) = -direction.col(2);
}

// The negated comparison also turns away NaN columns; on false the matrix is unchanged.
bool orthonormaliseDirection(Eigen::Matrix3d& direction) {
  // Unit columns within 1e-4 of perpendicular are rounding of a rotation (six-digit writers): snapped to the
  // nearest rotation, so what is saved again reads back the same. Skewed axes have no place in an image's pose.
  for (int a = 0; a < 3; ++a)
    for (int b = a + 1; b < 3; ++b)
      if (!(std::abs(direction.col(a).dot(direction.col(b))) <= 1e-4)) return false;
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(direction, Eigen::ComputeFullU | Eigen::ComputeFullV);
  direction = svd.matrixU() * svd.matrixV().transpose();
  return true;
}

}  // namespace Tessarin::IO::detail
