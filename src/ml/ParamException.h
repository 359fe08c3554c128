#pragma once
// Configuration errors of ML operation parameters.
#include <cstdint>
#include <stdexcept>

namespace Tessarin::ML {

/// Whether a parameter's key must be present when its operation is configured.
enum class ParamRequired : std::int32_t { Yes = 0, No = 1 };

/// A required key is missing, or a present key does not parse; the message names the key.
class ParamException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace Tessarin::ML
