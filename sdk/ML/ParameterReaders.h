#pragma once
// Readers for operation parameters whose text takes more than one form.
#include <Eigen/Core>

#include <string>

namespace Tessarin {
class Properties;
}

namespace Tessarin::ML::detail {

/// Reads a 3-vector written with three numbers, two (the third taken from `fallback`) or one (all three
/// equal). False, with `out` untouched, when the key is absent or its text is none of these.
bool readVec3OrVec2OrScalar(Properties const& properties, std::string const& key, Eigen::Vector3d& out,
                            Eigen::Vector3d const& fallback);

}  // namespace Tessarin::ML::detail
