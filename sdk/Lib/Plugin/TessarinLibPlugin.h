#pragma once
// A plug-in that contributes algorithms: during init it hands the host its algorithm factory,
// its controller factory and its data-annotation factory. The algorithm factory goes into the
// host's FactoryRegistry; the plug-in object takes it out again (destroying it) when it is
// destroyed or hands over a new one, and keeps the other two itself.
#include "Core/PluginBase.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/Plugin/AlgorithmControllerFactory.h"
#include "Lib/Plugin/DataAnnotationFactory.h"

#include <memory>

namespace Tessarin {

class TessarinLibPlugin : public PluginBase {
public:
  TessarinLibPlugin();
  ~TessarinLibPlugin() override;

  /// Takes over the factories (any may be null); a later call replaces the earlier ones.
  void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
                         std::unique_ptr<AlgorithmControllerFactory> controllers,
                         std::unique_ptr<DataAnnotationFactory> annotations);

  /// The factory handed over last; owned by the host's FactoryRegistry.
  AlgorithmFactory* algorithmFactory() const { return m_algorithms; }
  AlgorithmControllerFactory* algorithmControllerFactory() const { return m_controllers.get(); }
  DataAnnotationFactory* dataAnnotationFactory() const { return m_annotations.get(); }

private:
  AlgorithmFactory* m_algorithms = nullptr;
  std::unique_ptr<AlgorithmControllerFactory> m_controllers;
  std::unique_ptr<DataAnnotationFactory> m_annotations;
};

}  // namespace Tessarin
