#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerDicomComponents() {}

}  // namespace Tessarin::CT::Registration
