/*
 * Registers the library's machine-learning operations by name in one shared factory. Each call of
 * the add template ties a name to a class and to the creator instantiated for that class.
 */
#include "plugin/Registration.h"

#include "ml/ConeBeamSimulationOperation.h"
#include "ml/RandomOperations.h"
#include "ml/SimulateCBCTOperation.h"
#include "ml/SmoothCTEdgesOperation.h"
#include "ml/XRayFixtureOperation.h"
#include "ml/XRaySamplingOperation.h"
#include "ml/XRayUndoLogConversionOperation.h"

#include "ML/OperationFactory.h"

namespace Tessarin::CT::Registration {

namespace {
/// Under the class name without "Operation"; the creator configures from the tree when one is given.
template <typename T>
void add(ML::OperationFactory& factory, std::string const& name) {
  // Passes the address of the creator, so nothing is constructed until the factory is asked for
  // the operation.
  factory.registerType<T>(name, &ML::makeUniqueOperation<T>);
}
}  // namespace

// The names are lookup keys, written out by hand and not derived from the types, so a new
// operation needs its own line. Random variants are classes of their own with separate keys.
void registerMLOperations() {
  // Bound by reference so that the entries go into the host's factory itself.
  auto& factory = ML::getCppOperationFactory();
  add<XRayFixtureOperation>(factory, "XRayFixture");
  add<XRayUndoLogConversionOperation>(factory, "XRayUndoLogConversion");
  add<SmoothCTEdgesOperation>(factory, "SmoothCTEdges");
  add<ConeBeamSimulationOperation>(factory, "ConeBeamSimulation");
  add<RandomConeBeamSimulationOperation>(factory, "RandomConeBeamSimulation");
  add<XRaySamplingOperation>(factory, "XRaySampling");
  add<RandomXRaySamplingOperation>(factory, "RandomXRaySampling");
  add<RandomXRayFixtureOperation>(factory, "RandomXRayFixture");
  add<RandomXRayUndoLogConversionOperation>(factory, "RandomXRayUndoLogConversion");
  add<SimulateCBCTOperation>(factory, "SimulateCBCT");
  add<RandomSimulateCBCTOperation>(factory, "RandomSimulateCBCT");
}

}  // namespace Tessarin::CT::Registration
