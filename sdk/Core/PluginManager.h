#pragma once
// Loads plug-in libraries, orders plug-ins by their dependencies, initialises them and owns them.
//
// Loading a folder: every "lib*.so" in it (by name) is checked to hold all the ELF parts its headers
// name (a cut-short library would be mapped past its end), opened with dlopen (RTLD_LOCAL), its
// `tessarinPluginDescriptor` is checked (magic word, host version, build flags), then
// `tessarinPluginId` and `tessarinCreatePlugin` are called. Once all are created, plug-ins whose
// dependencies are missing (or fail themselves) are refused with a log line naming the missing
// id; the rest are initialised so that every plug-in comes after the plug-ins it depends on
// (otherwise in load order). Plug-ins are destroyed in the reverse of the initialisation order.
// Libraries stay mapped until the process ends, because host registries keep functions from them.
// Log category "Core.PluginManager".
#include "Core/PluginBase.h"

#include <memory>
#include <string>
#include <vector>

namespace Tessarin {

namespace Platform {
class DynamicLib;
}

class PluginManager {
public:
  enum class Status {
    Pending,            ///< created, not initialised yet
    Loaded,             ///< initialised and kept
    LibraryError,       ///< the file could not be opened as a shared library
    DescriptorMissing,  ///< no `tessarinPluginDescriptor` in the library
    Incompatible,       ///< the descriptor is malformed or names an incompatible host
    EntryPointMissing,  ///< `tessarinPluginId` or `tessarinCreatePlugin` missing, or an empty id
    DuplicateId,        ///< a plug-in with the same id is already present
    CreateFailed,       ///< `tessarinCreatePlugin` returned null or threw
    MissingDependency,  ///< a dependency is absent or was refused
    DependencyCycle,    ///< the plug-in depends on itself through others
    InitFailed,         ///< `init` threw; the plug-in object is kept, its registrations may be partial
  };

  struct Entry {
    std::string path;  ///< library file; empty for plug-ins added in-process
    std::string id;
    Status status = Status::Pending;
    std::string message;  ///< why the plug-in was refused
    int initResult = 0;   ///< what `init` returned
    std::vector<std::string> dependencies;
    PluginBase* plugin = nullptr;  ///< null when there is none
  };

  PluginManager();
  ~PluginManager();
  PluginManager(PluginManager const&) = delete;
  PluginManager& operator=(PluginManager const&) = delete;

  /// The application's plug-in manager; it lives until the process ends, so call unloadAll first.
  static PluginManager& get();

  /// Opens every plug-in library of `folder` and initialises what can be; returns the number of
  /// plug-ins initialised by this call. A missing folder logs an error and loads nothing.
  int loadFolder(std::string const& folder);
  /// Opens one library file; the plug-in waits for `initialize`. False when it was refused.
  bool addLibrary(std::string const& path);
  /// Adds a plug-in object built in-process (statically linked plug-ins, tests).
  bool addPlugin(std::string const& id, std::unique_ptr<PluginBase> plugin);
  /// Resolves dependencies of the pending plug-ins and initialises them; returns how many were.
  int initialize();
  /// Destroys every plug-in object, last initialised first.
  void unloadAll();

  /// Every plug-in seen, refused ones included, in load order.
  std::vector<Entry> entries() const;
  /// The initialised plug-ins in initialisation order.
  std::vector<PluginBase*> plugins() const;
  PluginBase* plugin(std::string const& id) const;
  /// Ids in initialisation order.
  std::vector<std::string> loadedIds() const;

  static char const* statusName(Status status);

private:
  struct Slot;
  Slot* findLoaded(std::string const& id) const;
  void refuse(Slot& slot, Status status, std::string message);

  std::vector<std::unique_ptr<Slot>> m_slots;  // load order
  std::vector<Slot*> m_initOrder;
};

}  // namespace Tessarin
