#pragma once
// Makes the user-interface controller of an algorithm; a plug-in hands one to the host together
// with its algorithm factory. Without a controller the host edits the algorithm's parameters
// generically.
#include "Core/FactoryBase.h"
#include "Lib/Plugin/AlgorithmController.h"

namespace Tessarin {

class Algorithm;

class AlgorithmControllerFactory : public FactoryBase {
public:
  AlgorithmControllerFactory(std::string const& name, bool listed);
  ~AlgorithmControllerFactory() override;
  /// A new controller for the algorithm, owned by the caller, or null when this factory has none.
  virtual AlgorithmController* create(Algorithm* algorithm) const;
};

}  // namespace Tessarin
