/*
 * Forwards to the Gui function of the same name; without the qualifier it would call itself.
 */
#include "gui/GuiRegistration.h"
#include "plugin/Registration.h"

namespace Tessarin::CT::Registration {

void registerGlObjects() { Gui::registerGlObjects(); }

}  // namespace Tessarin::CT::Registration
