#include "ML/ParameterReaders.h"

#include "Core/Properties.h"

#include <optional>


namespace Tessarin::ML::detail {

bool readVec3OrVec2OrScalar(Properties const& properties, std::string const& key, Eigen::Vector3d& out,
                            Eigen::Vector3d const& fallback) {
  std::optional<std::string> text = properties.paramText(key);
  if (!text) return false;
  // Parsed here without the typed readers, which would log every form that does not fit.
  Eigen::Vector3d v3;
  if (PropertiesDetail::fromText(*text, v3)) {
    out = v3;
    return true;
  }
  Eigen::Vector2d v2;
  if (PropertiesDetail::fromText(*text, v2)) {
    out = Eigen::Vector3d(v2[0], v2[1], fallback[2]);
    return true;
  }
  double s = 0.0;
  if (PropertiesDetail::fromText(*text, s)) {
    out = Eigen::Vector3d::Constant(s);
    return true;
  }
  return false;
}

}  // namespace Tessarin::ML::detail
