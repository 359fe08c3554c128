/*
 * Supplies the out-of-line constructors and destructors of the plug-in interface classes together
 * with their neutral defaults.
 */
#include "Lib/Plugin/AlgorithmController.h"
#include "Lib/Algorithm.h"
#include "Lib/Plugin/AlgorithmControllerFactory.h"
#include "Lib/Plugin/ApplicationController.h"
#include "Lib/Plugin/DataAnnotation.h"
#include "Lib/Plugin/DataAnnotationFactory.h"

namespace Tessarin {

ApplicationController::ApplicationController() = default;
ApplicationController::~ApplicationController() = default;

Controller::~Controller() = default;

AlgorithmController::AlgorithmController(Algorithm* algorithm) : m_algorithm(algorithm) {}
AlgorithmController::~AlgorithmController() = default;
std::string AlgorithmController::title() const {
  // The name is read through the borrowed pointer on each call, so the algorithm must still exist
  // then; a controller built with null gets an empty title.
  return m_algorithm ? m_algorithm->factoryInfo().name : std::string();
}

AlgorithmControllerFactory::AlgorithmControllerFactory(std::string const& name, bool listed)
    : FactoryBase(name, listed) {}
AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;
// Base answer for a factory without controllers; overrides return a new object that the caller
// owns, so callers have to check for null.
AlgorithmController* AlgorithmControllerFactory::create(Algorithm*) const { return nullptr; }

DataAnnotation::DataAnnotation() = default;
DataAnnotation::~DataAnnotation() = default;

DataAnnotationFactory::DataAnnotationFactory(std::string const& name, bool listed) : FactoryBase(name, listed) {}
DataAnnotationFactory::~DataAnnotationFactory() = default;

}  // namespace Tessarin
