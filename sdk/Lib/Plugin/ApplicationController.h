#pragma once
// The host application as plug-ins see it once it is running: handed to every plug-in through
// PluginBase::setApplicationController after all plug-ins are initialised.
namespace Tessarin {

class ApplicationController {
public:
  ApplicationController();
  virtual ~ApplicationController();
  ApplicationController(ApplicationController const&) = delete;
  ApplicationController& operator=(ApplicationController const&) = delete;
};

}  // namespace Tessarin
