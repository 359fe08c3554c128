#pragma once
// A plug-in that contributes algorithms: during init it hands the host its algorithm factory,
// its controller factory and its data-annotation factory, which the plug-in object then keeps
// for the host until it is destroyed.
#include "Core/PluginBase.h"

#include <memory>

namespace Tessarin {

class AlgorithmFactory;
class AlgorithmControllerFactory;
class DataAnnotationFactory;

class TessarinLibPlugin : public PluginBase {
public:
  TessarinLibPlugin();
  ~TessarinLibPlugin() override;

  /// Takes over the factories (any may be null); a later call replaces the earlier ones.
  void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
                         std::unique_ptr<AlgorithmControllerFactory> controllers,
                         std::unique_ptr<DataAnnotationFactory> annotations);

  AlgorithmFactory* algorithmFactory() const { return m_algorithms.get(); }
  AlgorithmControllerFactory* algorithmControllerFactory() const { return m_controllers.get(); }
  DataAnnotationFactory* dataAnnotationFactory() const { return m_annotations.get(); }

private:
  std::unique_ptr<AlgorithmFactory> m_algorithms;
  std::unique_ptr<AlgorithmControllerFactory> m_controllers;
  std::unique_ptr<DataAnnotationFactory> m_annotations;
};

}  // namespace Tessarin
