/*
 * Holds the class-wide lists of loader and container factories; container factories are appended
 * without a duplicate check and handed out in registration order.
 */
#include "Dicom/IOD_Registry.h"

namespace Tessarin::Dicom {

std::vector<IOD_Registry::LoaderFactory> IOD_Registry::m_loaderFactories;
std::vector<IOD_Registry::ContainerFactory> IOD_Registry::s_containerFactories;

void IOD_Registry::registerContainerFactory(ContainerFactory factory) {
  s_containerFactories.push_back(std::move(factory));
}

std::vector<IOD_Registry::ContainerFactory> const& IOD_Registry::containerFactories() {
  return s_containerFactories;
}

}  // namespace Tessarin::Dicom
