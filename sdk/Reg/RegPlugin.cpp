#include "Reg/RegPlugin.h"

namespace Tessarin::Reg {

char const* RegPlugin::id() { return "Tessarin.Reg"; }
std::string RegPlugin::author() const { return "Tessarin GmbH"; }
std::string RegPlugin::description() const { return "Image registration"; }
int RegPlugin::init() { return 0; }

}  // namespace Tessarin::Reg
