#include "ML/MLPlugin.h"

namespace Tessarin::ML {

char const* MLPlugin::id() { return "Tessarin.ML"; }
std::string MLPlugin::author() const { return "Tessarin GmbH"; }
std::string MLPlugin::description() const { return "Machine-learning pipelines and their operation factory"; }
int MLPlugin::init() { return 0; }

}  // namespace Tessarin::ML
