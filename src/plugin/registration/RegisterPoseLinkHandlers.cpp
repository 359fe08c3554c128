#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerPoseLinkHandlers() {}

}  // namespace Tessarin::CT::Registration
