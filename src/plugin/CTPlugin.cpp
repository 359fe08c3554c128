/*
 * Makes the library known to the host: init hands over three factories, registers the shader
 * repository and then runs the remaining registration steps. The repository is the only thing the
 * object keeps, because the resource registry refers to it by address.
 */
#include "plugin/CTPlugin.h"

#include "Core/Resource.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "plugin/CTAlgorithmFactory.h"
#include "plugin/CTDataAnnotationFactory.h"
#include "plugin/Registration.h"
#include "plugin/Repository_TessarinCT.h"

namespace Tessarin::CT {

CTPlugin::CTPlugin() = default;

CTPlugin::~CTPlugin() {
  // Emptying the member first means shaderRepository() already returns null while the repository
  // is unregistering itself.
  auto repository = std::move(m_repository);
  repository.reset();
}

char const* CTPlugin::id() { return "Tessarin.CT"; }

std::string CTPlugin::author() const { return "Tessarin GmbH"; }

std::string CTPlugin::description() const { return "Plugin for Computed Tomography and interventional X-Ray"; }

std::vector<std::string> CTPlugin::dependencies() const {
  return {"Tessarin.Reg", "Tessarin.Seg", "Tessarin.Dicom", "Tessarin.ML"};
}

int CTPlugin::init() {
  // 1-2: the three host factories, handed over together.
  {
    auto algorithms = std::make_unique<CTAlgorithmFactory>();
    auto controllers = std::make_unique<CTAlgorithmControllerFactory>();
    auto annotations = std::make_unique<CTDataAnnotationFactory>();
    registerFactories(std::move(algorithms), std::move(controllers), std::move(annotations));
  }
  // 3: the shader repository; replacing an earlier one unregisters it.
  m_repository = std::make_unique<Repository_TessarinCT>();
  // The registry receives a plain pointer, so m_repository has to own the object until its
  // destructor has removed it. On a repeated init the assignment above has already destroyed the
  // earlier repository, so one plug-in object does not have two of them registered together.
  Resource::addRepository(m_repository.get());
  // 4-11.
  Registration::registerDisplayHandlers();
  Registration::registerPoseLinkHandlers();
  Registration::registerDicomComponents();
  Registration::registerCTFrameworkComponents();
  Registration::registerGeometryGenerators();
  Registration::registerGlObjects();
  Registration::registerDataComponents();
  Registration::registerMLOperations();
  return 0;
}

}  // namespace Tessarin::CT
