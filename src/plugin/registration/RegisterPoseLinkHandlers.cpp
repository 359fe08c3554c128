/*
 * Hands the handler supplied by coneBeamPoseLinkHandler() to the host's pose linking.
 */
#include "Lib/LinkPose.h"
#include "geometry/PoseLinkHandler.h"
#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerPoseLinkHandlers() { LinkPose::registerHandler(coneBeamPoseLinkHandler()); }

}  // namespace Tessarin::CT::Registration
