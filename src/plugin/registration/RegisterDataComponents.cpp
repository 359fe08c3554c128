#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerDataComponents() {}

}  // namespace Tessarin::CT::Registration
