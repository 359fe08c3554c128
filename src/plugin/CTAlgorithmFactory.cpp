#include "plugin/CTAlgorithmFactory.h"

namespace Tessarin::CT {

CTAlgorithmFactory::CTAlgorithmFactory() : AlgorithmFactory("CT", true) {}

CTAlgorithmFactory::~CTAlgorithmFactory() = default;

}  // namespace Tessarin::CT
