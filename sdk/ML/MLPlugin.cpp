/*
 * Describes the plug-in and, on init, hands the model algorithm factory to the base class, with
 * null for the other two arguments.
 */
#include "ML/MLPlugin.h"

#include "ML/MachineLearningModel.h"

namespace Tessarin::ML {

char const* MLPlugin::id() { return "Tessarin.ML"; }
std::string MLPlugin::author() const { return "Tessarin GmbH"; }
std::string MLPlugin::description() const { return "Machine-learning pipelines and their operation factory"; }
int MLPlugin::init() {
  registerFactories(createModelAlgorithmFactory(), nullptr, nullptr);
  return 0;
}

}  // namespace Tessarin::ML
