#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerGlObjects() {}

}  // namespace Tessarin::CT::Registration
