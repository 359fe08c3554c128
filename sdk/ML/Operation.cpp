#include "ML/Operation.h"

#include "ML/OperationFactory.h"

namespace Tessarin::ML {

Operation::Operation() = default;
Operation::~Operation() = default;
bool Operation::configure(Properties const&) { return true; }

OperationFactory& getCppOperationFactory() {
  static OperationFactory factory;
  return factory;
}

}  // namespace Tessarin::ML
