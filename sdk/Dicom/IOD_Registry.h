#pragma once
// Registry into which plug-ins put the functions that read DICOM data sets: container factories
// make the image set a data set is read into, loaders make the IOD object that reads it. Both are
// asked with the data set and its SOP class UID and answer null when the UID is not theirs.
// Filled on the plug-in loading thread; read afterwards.
#include "Dicom/IOD.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::Dicom {

class IOD_Registry {
public:
  using ContainerFactory = std::function<std::unique_ptr<SharedImageSet>(DcmDataset&, std::string const&)>;
  /// Returns a new IOD, or null.
  using LoaderFactory = std::function<std::unique_ptr<IOD>(DcmDataset&, std::string const&)>;

  static void registerContainerFactory(ContainerFactory factory);
  static std::vector<ContainerFactory> const& containerFactories();

  /// Appends a loader that builds a `T(dataset, uid)` for exactly the SOP class `uid`.
  template <typename T>
  static void registerLoaderIOD(char const* uid) {
    m_loaderFactories.push_back([uid](DcmDataset& ds, std::string const& given) -> std::unique_ptr<IOD> {
      if (given != uid) return nullptr;
      return std::make_unique<T>(ds, given);
    });
  }

  /// Every registered loader, in registration order.
  static std::vector<LoaderFactory> m_loaderFactories;

private:
  static std::vector<ContainerFactory> s_containerFactories;
};

}  // namespace Tessarin::Dicom
