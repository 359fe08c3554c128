/*
 * Keeps the plug-in's factories and the host's registry in step: whatever was registered is
 * withdrawn before it is replaced or the plug-in goes away.
 */
#include "Lib/Plugin/TessarinLibPlugin.h"

#include "Lib/AlgorithmFactory.h"
#include "Lib/Plugin/AlgorithmControllerFactory.h"
#include "Lib/Plugin/DataAnnotationFactory.h"

namespace Tessarin {

TessarinLibPlugin::TessarinLibPlugin() = default;

// The annotation factory goes first and the algorithm factory last, the reverse of how they
// are handed over.
TessarinLibPlugin::~TessarinLibPlugin() {
  m_annotations.reset();
  // The registry was given a plain pointer while m_controllers owns the object, so the entry has
  // to go before the reset deletes it.
  if (m_controllers) FactoryRegistry::get().removeAlgorithmControllerFactory(m_controllers.get());
  m_controllers.reset();
  if (m_algorithms) FactoryRegistry::get().removeAlgorithmFactory(m_algorithms);
}

void TessarinLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
                                          std::unique_ptr<AlgorithmControllerFactory> controllers,
                                          std::unique_ptr<DataAnnotationFactory> annotations) {
  m_annotations = std::move(annotations);
  if (m_controllers) FactoryRegistry::get().removeAlgorithmControllerFactory(m_controllers.get());
  m_controllers = std::move(controllers);
  FactoryRegistry::get().addAlgorithmControllerFactory(m_controllers.get());
  if (m_algorithms) FactoryRegistry::get().removeAlgorithmFactory(m_algorithms);
  // The pointer is noted before the move below empties algorithms; it later identifies the entry
  // to remove, and is null when no factory was given.
  m_algorithms = algorithms.get();
  if (algorithms) FactoryRegistry::get().addAlgorithmFactory(std::move(algorithms));
}

}  // namespace Tessarin
