#pragma once
// Base of the operations of the host's machine-learning pipelines, built by name from the
// operation factory (ML/OperationFactory.h).
#include <stdexcept>

namespace Tessarin {
class Properties;
}

namespace Tessarin::ML {

/// Thrown by an operation that rejects its configuration; the message says why.
class OperationException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Operation {
public:
  Operation();
  virtual ~Operation();
  /// True when the operation accepted the properties; may throw OperationException.
  virtual bool configure(Properties const& properties);
};

}  // namespace Tessarin::ML
