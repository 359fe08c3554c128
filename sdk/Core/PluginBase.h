#pragma once
// Base of every host plug-in object. A plug-in library exports three C entry points
// (see Core/PluginEntryPoints.h); the host creates the object through them, orders plug-ins by
// their dependencies, calls init once and destroys the object through the virtual destructor.
#include <string>
#include <vector>

namespace Tessarin {

class ApplicationController;

class PluginBase {
public:
  PluginBase();
  virtual ~PluginBase();
  PluginBase(PluginBase const&) = delete;
  PluginBase& operator=(PluginBase const&) = delete;

  virtual std::string author() const;
  virtual std::string description() const;
  /// Ids of the plug-ins that must be initialised before this one.
  virtual std::vector<std::string> dependencies() const;
  /// Registers the plug-in's services with the host; 0 on success. Runs once, on the loading thread.
  virtual int init() = 0;
  /// Called once the host's application controller exists; the default does nothing.
  virtual void setApplicationController(ApplicationController& controller);
  /// One line on the plug-in's run-time state for listings; empty (the default) when it has none.
  virtual std::string state() const;
};

}  // namespace Tessarin
