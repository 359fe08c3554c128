/*
 * Runs the data-component step by forwarding to the geometry code's registration.
 */
#include "geometry/GeometryRegistration.h"
#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerDataComponents() { registerGeometryDataComponents(); }

}  // namespace Tessarin::CT::Registration
