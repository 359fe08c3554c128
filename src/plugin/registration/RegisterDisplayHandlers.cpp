#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerDisplayHandlers() {}

}  // namespace Tessarin::CT::Registration
