#pragma once
// The plug-in's algorithm factory: the host lists, offers, tests and creates the library's
// algorithms through it. Every algorithm class is registered in the constructor under an id
// ("CT." + id) and a menu path.
#include "Lib/AlgorithmFactory.h"

namespace Tessarin::CT {

class CTAlgorithmFactory : public AlgorithmFactory {
public:
  CTAlgorithmFactory();
  ~CTAlgorithmFactory() override;
};

}  // namespace Tessarin::CT
