#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerGeometryGenerators() {}

}  // namespace Tessarin::CT::Registration
