#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerMLOperations() {}

}  // namespace Tessarin::CT::Registration
