#pragma once
// The plug-in object of libTessarinCT. `init` is the one place where the library makes itself
// known to the host; it runs the registration steps of plugin/Registration.h in a fixed order.
#include "Lib/Plugin/TessarinLibPlugin.h"

#include <memory>
#include <string>
#include <vector>

namespace Tessarin {
class Repository_TessarinCT;
}

namespace Tessarin::CT {

class CTPlugin : public TessarinLibPlugin {
public:
  CTPlugin();
  /// Destroys the shader repository, which thereby leaves the host's resource registry.
  ~CTPlugin() override;

  static char const* id();
  std::string author() const override;
  std::string description() const override;
  std::vector<std::string> dependencies() const override;
  /// Runs every registration step; returns 0. A second call replaces the shader repository
  /// and repeats the other registrations (named types already present are skipped).
  int init() override;

  Repository_TessarinCT const* shaderRepository() const { return m_repository.get(); }

private:
  std::unique_ptr<Repository_TessarinCT> m_repository;
};

}  // namespace Tessarin::CT
