#include "Core/PluginManager.h"

#include "Core/DynamicLibrary.h"
#include "Core/Log.h"
#include "Core/PluginDescriptor.h"
#include "Core/PluginEntryPoints.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace Tessarin {

namespace {
constexpr char const kCategory[] = "Core.PluginManager";
// Longest descriptor text read; anything beyond is not a descriptor of ours.
constexpr size_t kMaxDescriptorLength = 4096;

/// Whether every part of the file the loader maps or reads (program headers, segments, section headers,
/// sections) lies within the file: the loader maps a cut-short library past its end, and the first access
/// there kills the process with SIGBUS.
template <typename Ehdr, typename Phdr, typename Shdr>
bool elfPartsWithin(std::ifstream& in, std::uint64_t size, std::string& why) {
  Ehdr eh{};
  if (size < sizeof eh || !in.seekg(0).read(reinterpret_cast<char*>(&eh), sizeof eh)) {
    why = "the file ends inside its ELF header";
    return false;
  }
  auto within = [size](std::uint64_t offset, std::uint64_t length) { return offset <= size && length <= size - offset; };
  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(Phdr) ||
      !within(eh.e_phoff, std::uint64_t(eh.e_phnum) * eh.e_phentsize)) {
    why = "its program headers lie outside the file (" + std::to_string(size) + " bytes): it is cut short or damaged";
    return false;
  }
  std::vector<Phdr> ph(eh.e_phnum);
  in.seekg(static_cast<std::streamoff>(eh.e_phoff)).read(reinterpret_cast<char*>(ph.data()), std::streamsize(ph.size() * sizeof(Phdr)));
  if (!in) {
    why = "its program headers cannot be read";
    return false;
  }
  for (std::size_t i = 0; i < ph.size(); ++i)
    if (ph[i].p_filesz && !within(ph[i].p_offset, ph[i].p_filesz)) {
      why = "segment " + std::to_string(i) + " ends at byte " + std::to_string(std::uint64_t(ph[i].p_offset) + ph[i].p_filesz) +
            ", past the end of the file (" + std::to_string(size) + " bytes): it is cut short or damaged";
      return false;
    }
  if (eh.e_shoff == 0 && eh.e_shnum == 0) return true;
  if (eh.e_shentsize != sizeof(Shdr) || !within(eh.e_shoff, std::uint64_t(eh.e_shnum) * eh.e_shentsize)) {
    why = "its section headers lie outside the file (" + std::to_string(size) + " bytes): it is cut short or damaged";
    return false;
  }
  std::vector<Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff)).read(reinterpret_cast<char*>(sh.data()), std::streamsize(sh.size() * sizeof(Shdr)));
  if (!in) {
    why = "its section headers cannot be read";
    return false;
  }
  for (std::size_t i = 0; i < sh.size(); ++i)
    if (sh[i].sh_type != SHT_NOBITS && sh[i].sh_type != SHT_NULL && !within(sh[i].sh_offset, sh[i].sh_size)) {
      why = "section " + std::to_string(i) + " lies past the end of the file (" + std::to_string(size) +
            " bytes): it is cut short or damaged";
      return false;
    }
  return true;
}

/// Checks a library file before dlopen sees it. Files that are not ELF at all are left to the loader, which
/// refuses them with its own message.
bool elfFileIntact(std::string const& path, std::string& why) {
  std::error_code ec;
  std::uint64_t const size = std::filesystem::file_size(path, ec);
  if (ec) {
    why = "cannot be read: " + ec.message();
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  unsigned char ident[EI_NIDENT] = {};
  if (!in || !in.read(reinterpret_cast<char*>(ident), EI_NIDENT)) return true;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return true;
  if (ident[EI_CLASS] == ELFCLASS64) return elfPartsWithin<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(in, size, why);
  if (ident[EI_CLASS] == ELFCLASS32) return elfPartsWithin<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(in, size, why);
  return true;
}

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
  if (std::string why; !elfFileIntact(path, why)) {
    refuse(slot, Status::LibraryError, why);
    return false;
  }
  try {
    slot.library = std::make_unique<Platform::DynamicLib>(path, Platform::DynamicLib::Local);
  } catch (std::exception const& e) {
    refuse(slot, Status::LibraryError, e.what());
    return false;
  }

  auto descriptor = slot.library->findSymbolAs<char const* const*>(EP::descriptorSymbol);
  if (!descriptor || !*descriptor) {
    refuse(slot, Status::DescriptorMissing,
           "not a plug-in: it exports no " + std::string(EP::descriptorSymbol));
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
    refuse(slot, Status::EntryPointMissing, fmt::format("{} returned no id", EP::idSymbol));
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
    refuse(slot, Status::CreateFailed, fmt::format("{} threw: {}", EP::createSymbol, e.what()));
    return false;
  } catch (...) {
    refuse(slot, Status::CreateFailed, fmt::format("{} threw", EP::createSymbol));
    return false;
  }
  if (!slot.object) {
    refuse(slot, Status::CreateFailed, fmt::format("{} returned no plug-in object", EP::createSymbol));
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
