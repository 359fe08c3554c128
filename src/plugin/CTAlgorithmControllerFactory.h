#pragma once
// Gives the host the user-interface controller of this plug-in's algorithms.
#include "Lib/Plugin/AlgorithmControllerFactory.h"

namespace Tessarin::CT {

class CTAlgorithmControllerFactory : public AlgorithmControllerFactory {
public:
  CTAlgorithmControllerFactory();
  ~CTAlgorithmControllerFactory() override;
};

}  // namespace Tessarin::CT
