#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerCTFrameworkComponents() {}

}  // namespace Tessarin::CT::Registration
