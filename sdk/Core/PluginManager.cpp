#include "Core/PluginManager.h"

#include "Core/DynamicLibrary.h"
#include "Core/Log.h"
#include "Core/PluginDescriptor.h"
#include "Core/PluginEntryPoints.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace Tessarin {

namespace {
constexpr char const kCategory[] = "Core.PluginManager";
// Longest descriptor text read; anything beyond is not a descriptor of ours.
constexpr size_t kMaxDescriptorLength = 4096;

bool isRefused(PluginManager::Status s) {
  using S = PluginManager::Status;
  return s != S::Pending && s != S::Loaded && s != S::InitFailed;
}
}  // namespace

struct PluginManager::Slot {
  Entry entry;
  std::unique_ptr<PluginBase> object;
  std::unique_ptr<Platform::DynamicLib> library;
};

PluginManager::PluginManager() = default;

PluginManager::~PluginManager() { unloadAll(); }

// Never destroyed: plug-in destructors reach into other process-wide registries, which may be
// gone during static destruction. The application unloads its plug-ins before it returns.
PluginManager& PluginManager::get() {
  static PluginManager* manager = new PluginManager;
  return *manager;
}

char const* PluginManager::statusName(Status status) {
  switch (status) {
    case Status::Pending: return "pending";
    case Status::Loaded: return "loaded";
    case Status::LibraryError: return "library error";
    case Status::DescriptorMissing: return "descriptor missing";
    case Status::Incompatible: return "incompatible";
    case Status::EntryPointMissing: return "entry point missing";
    case Status::DuplicateId: return "duplicate id";
    case Status::CreateFailed: return "creation failed";
    case Status::MissingDependency: return "missing dependency";
    case Status::DependencyCycle: return "dependency cycle";
    case Status::InitFailed: return "init failed";
  }
  return "unknown";
}

void PluginManager::refuse(Slot& slot, Status status, std::string message) {
  slot.entry.status = status;
  slot.entry.message = std::move(message);
  slot.entry.plugin = nullptr;
  slot.object.reset();
  slot.library.reset();
  std::string who = slot.entry.path.empty() ? "Plug-in '" + slot.entry.id + "'"
                                            : "Plug-in library " + slot.entry.path;
  Log::error(kCategory, "{}: {}", who, slot.entry.message);
}

PluginManager::Slot* PluginManager::findLoaded(std::string const& id) const {
  for (auto const& s : m_slots)
    if (s->entry.id == id && !isRefused(s->entry.status)) return s.get();
  return nullptr;
}

bool PluginManager::addLibrary(std::string const& path) {
  namespace EP = PluginEntryPoints;
  auto& slot = *m_slots.emplace_back(std::make_unique<Slot>());
  slot.entry.path = path;
  try {
    slot.library = std::make_unique<Platform::DynamicLib>(path, Platform::DynamicLib::Local);
  } catch (std::exception const& e) {
    refuse(slot, Status::LibraryError, e.what());
    return false;
  }

  auto descriptor = slot.library->findSymbolAs<char const* const*>(EP::descriptorSymbol);
  if (!descriptor || !*descriptor) {
    refuse(slot, Status::DescriptorMissing,
           std::string("not a plug-in: it exports no ") + EP::descriptorSymbol);
    return false;
  }
  std::string_view text(*descriptor, strnlen(*descriptor, kMaxDescriptorLength + 1));
  std::string why;
  if (text.size() > kMaxDescriptorLength || !PluginDescriptor::isCompatible(text, &why)) {
    if (why.empty()) why = "descriptor text too long";
    refuse(slot, Status::Incompatible, "unusable plug-in descriptor: " + why);
    return false;
  }

  auto idFn = slot.library->findSymbolAs<EP::IdFunction>(EP::idSymbol);
  auto createFn = slot.library->findSymbolAs<EP::CreateFunction>(EP::createSymbol);
  if (!idFn || !createFn) {
    refuse(slot, Status::EntryPointMissing,
           std::string("missing entry point ") + (idFn ? EP::createSymbol : EP::idSymbol));
    return false;
  }
  char const* id = idFn();
  if (!id || !*id) {
    refuse(slot, Status::EntryPointMissing, std::string(EP::idSymbol) + " returned no id");
    return false;
  }
  slot.entry.id = id;
  if (auto* other = findLoaded(slot.entry.id); other && other != &slot) {
    refuse(slot, Status::DuplicateId,
           "plug-in id '" + slot.entry.id + "' is already provided by " +
               (other->entry.path.empty() ? std::string("an in-process plug-in") : other->entry.path));
    return false;
  }
  try {
    slot.object.reset(createFn());
  } catch (std::exception const& e) {
    refuse(slot, Status::CreateFailed, std::string(EP::createSymbol) + " threw: " + e.what());
    return false;
  } catch (...) {
    refuse(slot, Status::CreateFailed, std::string(EP::createSymbol) + " threw");
    return false;
  }
  if (!slot.object) {
    refuse(slot, Status::CreateFailed, std::string(EP::createSymbol) + " returned no plug-in object");
    return false;
  }
  slot.entry.plugin = slot.object.get();
  Log::debug(kCategory, "Opened plug-in '{}' from {}", slot.entry.id, path);
  return true;
}

bool PluginManager::addPlugin(std::string const& id, std::unique_ptr<PluginBase> plugin) {
  auto& slot = *m_slots.emplace_back(std::make_unique<Slot>());
  slot.entry.id = id;
  if (id.empty() || !plugin) {
    refuse(slot, Status::CreateFailed, "no id or no plug-in object");
    return false;
  }
  if (auto* other = findLoaded(id); other && other != &slot) {
    refuse(slot, Status::DuplicateId, "plug-in id '" + id + "' is already present");
    return false;
  }
  slot.object = std::move(plugin);
  slot.entry.plugin = slot.object.get();
  return true;
}

int PluginManager::initialize() {
  for (auto& s : m_slots) {
    if (s->entry.status != Status::Pending) continue;
    try {
      s->entry.dependencies = s->object->dependencies();
    } catch (std::exception const& e) {
      refuse(*s, Status::CreateFailed, std::string("dependencies() threw: ") + e.what());
    }
  }

  int initialised = 0;
  bool progress = true;
  while (progress) {
    progress = false;
    for (auto& sp : m_slots) {
      Slot& s = *sp;
      if (s.entry.status != Status::Pending) continue;
      bool ready = true;
      std::string failure;
      for (auto const& dep : s.entry.dependencies) {
        Slot* d = findLoaded(dep);
        if (!d) {
          auto refused = std::find_if(m_slots.begin(), m_slots.end(), [&](auto const& o) {
            return o->entry.id == dep && isRefused(o->entry.status);
          });
          failure = refused == m_slots.end()
                        ? "depends on '" + dep + "', which is not loaded"
                        : "depends on '" + dep + "', which was refused (" + statusName((*refused)->entry.status) + ")";
          break;
        }
        if (d->entry.status == Status::InitFailed) {
          failure = "depends on '" + dep + "', whose initialisation failed";
          break;
        }
        if (d->entry.status == Status::Pending) ready = false;
      }
      if (!failure.empty()) {
        refuse(s, Status::MissingDependency, failure);
        progress = true;
        continue;
      }
      if (!ready) continue;

      if (s.library) s.library->pin();
      m_initOrder.push_back(&s);
      progress = true;
      try {
        s.entry.initResult = s.object->init();
        s.entry.status = Status::Loaded;
        ++initialised;
        Log::debug(kCategory, "Initialised plug-in '{}'", s.entry.id);
        if (s.entry.initResult != 0)
          Log::info(kCategory, "Plug-in '{}' finished init with status {}", s.entry.id, s.entry.initResult);
      } catch (std::exception const& e) {
        s.entry.status = Status::InitFailed;
        s.entry.message = std::string("init threw: ") + e.what();
      } catch (...) {
        s.entry.status = Status::InitFailed;
        s.entry.message = "init threw";
      }
      if (s.entry.status == Status::InitFailed)
        Log::error(kCategory, "Plug-in '{}': {}", s.entry.id, s.entry.message);
    }
  }

  for (auto& s : m_slots)
    if (s->entry.status == Status::Pending)
      refuse(*s, Status::DependencyCycle, "its dependencies form a cycle");
  return initialised;
}

int PluginManager::loadFolder(std::string const& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    Log::error(kCategory, "Plug-in folder {} does not exist", folder);
    return 0;
  }
  std::vector<std::string> files;
  for (auto const& item : fs::directory_iterator(folder, ec)) {
    auto name = item.path().filename().string();
    if (name.size() > 6 && name.starts_with("lib") && name.ends_with(".so") && !item.is_directory(ec))
      files.push_back(item.path().string());
  }
  std::sort(files.begin(), files.end());
  for (auto const& f : files) addLibrary(f);
  return initialize();
}

void PluginManager::unloadAll() {
  for (auto it = m_initOrder.rbegin(); it != m_initOrder.rend(); ++it) {
    Slot& s = **it;
    Log::debug(kCategory, "Unloading plug-in '{}'", s.entry.id);
    s.entry.plugin = nullptr;
    s.object.reset();
  }
  m_initOrder.clear();
  m_slots.clear();
}

std::vector<PluginManager::Entry> PluginManager::entries() const {
  std::vector<Entry> out;
  for (auto const& s : m_slots) out.push_back(s->entry);
  return out;
}

std::vector<PluginBase*> PluginManager::plugins() const {
  std::vector<PluginBase*> out;
  for (auto* s : m_initOrder)
    if (s->entry.status == Status::Loaded) out.push_back(s->object.get());
  return out;
}

PluginBase* PluginManager::plugin(std::string const& id) const {
  for (auto* s : m_initOrder)
    if (s->entry.id == id && s->entry.status == Status::Loaded) return s->object.get();
  return nullptr;
}

std::vector<std::string> PluginManager::loadedIds() const {
  std::vector<std::string> out;
  for (auto* s : m_initOrder)
    if (s->entry.status == Status::Loaded) out.push_back(s->entry.id);
  return out;
}

}  // namespace Tessarin
