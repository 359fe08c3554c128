#pragma once
// Small text helpers of the image-file headers (internal to Lib/IO).
#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tessarin::IO::detail {

std::string_view trim(std::string_view text);
std::string lower(std::string_view text);
/// Pieces separated by blanks or tabs.
std::vector<std::string_view> words(std::string_view text);
/// A whole number or a floating-point number; "nan" is accepted for doubles.
std::optional<double> parseDouble(std::string_view text);
std::optional<std::int64_t> parseInt(std::string_view text);
/// Every word as a double; none when one is not a number.
std::optional<std::vector<double>> parseDoubles(std::string_view text);
/// Shortest text that reads back to the same double.
std::string formatDouble(double value);

/// Fills the columns from `known` on with unit vectors orthogonal to the earlier ones, so that a
/// 2-D image's two axes get a third that makes the frame right-handed.
void completeDirection(Eigen::Matrix3d& direction, int known);

/// Snaps nearly perpendicular unit axes onto the nearest rotation; false for skewed axes.
bool orthonormaliseDirection(Eigen::Matrix3d& direction);

}  // namespace Tessarin::IO::detail
