/*
 * Only hands "CT" and false to the base factory, adding no behaviour itself.
 */
#include "plugin/CTAlgorithmControllerFactory.h"

namespace Tessarin::CT {

CTAlgorithmControllerFactory::CTAlgorithmControllerFactory() : AlgorithmControllerFactory("CT", false) {}
CTAlgorithmControllerFactory::~CTAlgorithmControllerFactory() = default;

}  // namespace Tessarin::CT
