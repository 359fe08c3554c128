#include "Core/GlobalSettings.h"

#include "Core/Configurable.h"
#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

namespace Tessarin::GlobalSettings {

namespace {
constexpr char const* kCategory = "Core.GlobalSettings";
constexpr char const* kRootName = "TessarinSettings";
constexpr char const* kVersionKey = "settingsVersion";

// One process-wide lock: load/store are read-modify-write of the whole file.
std::mutex& fileMutex() {
  static std::mutex m;
  return m;
}

// What tells one state of a file from the next: a file rewritten since it failed to parse is read again.
using FileState = std::pair<std::uintmax_t, std::filesystem::file_time_type>;

std::optional<FileState> fileState(std::string const& path) {
  std::error_code ec;
  std::filesystem::file_status const status = std::filesystem::status(path, ec);
  if (ec) return std::nullopt;
  auto const size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, ec) : 0;
  auto const time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return FileState{size, time};
}

// The stored tree; an empty tree when the file is missing, null when it exists but does not parse. Called with
// fileMutex held. One command reads the settings for every class it meets: a file that does not parse is
// reported once, and not parsed again until it changes.
std::unique_ptr<Properties> readTree(std::string const& path) {
  static std::map<std::string, FileState> unreadable;
  if (!Filesystem::exists(path)) return std::make_unique<Properties>(kRootName);
  std::optional<FileState> const state = fileState(path);
  if (auto known = unreadable.find(path); known != unreadable.end()) {
    if (state && known->second == *state) return nullptr;
    unreadable.erase(known);
  }
  auto tree = PropertiesIO::load(path);
  if (tree) return tree;
  if (state) unreadable.emplace(path, *state);
  if (Log::enabled(Log::Error, kCategory))
    Log::log(Log::Error, kCategory,
             "Settings file " + path + (state && state->first == 0 ? " is empty" : " cannot be read") +
                 "; it is left unchanged, and no setting is stored in it until it is mended or removed");
  return tree;
}

bool writeBlock(std::string const& name, Properties const* content, int const* newVersion) {
  std::lock_guard lock(fileMutex());
  std::string const path = filePath();
  auto tree = readTree(path);
  if (!tree) return false;
  Properties* target = tree->subProperties(name, true);
  if (content) {
    // The block is replaced in place, so keys a class no longer writes do not linger.
    std::optional<std::string> const oldVersion = target->paramText(kVersionKey);
    target->clear();
    target->copyFrom(*content);
    if (oldVersion) target->setParamText(kVersionKey, oldVersion);
  }
  if (newVersion) target->setParam(kVersionKey, *newVersion);
  Filesystem::createDirectories(Filesystem::parentPath(path));
  if (!PropertiesIO::save(*tree, path)) {
    if (Log::enabled(Log::Error, kCategory)) Log::log(Log::Error, kCategory, "Could not write settings file " + path);
    return false;
  }
  return true;
}
}  // namespace

std::string filePath() {
  if (auto file = Filesystem::getEnvironment("TESSARIN_SETTINGS_FILE"); file && !file->empty()) return *file;
  std::string base;
  if (auto xdg = Filesystem::getEnvironment("XDG_CONFIG_HOME"); xdg && !xdg->empty()) base = *xdg;
  else if (auto home = Filesystem::getEnvironment("HOME"); home && !home->empty()) base = Filesystem::joinPath(*home, ".config");
  else base = Filesystem::tempDirectory();
  return Filesystem::joinPath(Filesystem::joinPath(base, "tessarin"), "settings.xml");
}

std::unique_ptr<Properties> loadBlock(std::string const& name) {
  std::unique_ptr<Properties> tree;
  {
    std::lock_guard lock(fileMutex());
    tree = readTree(filePath());
  }
  if (!tree) return nullptr;
  Properties* stored = tree->subProperties(name);
  if (!stored) return nullptr;
  auto result = tree->takeSubProperty(stored);
  result->removeParam(kVersionKey);
  return result;
}

bool storeBlock(std::string const& name, Properties const& block) {
  Properties content(block);
  content.removeParam(kVersionKey);
  return writeBlock(name, &content, nullptr);
}

bool load(std::string const& name, Configurable& target) {
  auto stored = loadBlock(name);
  if (!stored) return false;
  target.configure(stored.get());
  return true;
}

bool store(std::string const& name, Configurable const& source) {
  Properties content(name);
  source.configuration(&content);
  return storeBlock(name, content);
}

std::string typeName(std::type_info const& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = (status == 0 && demangled && *demangled) ? demangled : type.name();
  std::free(demangled);
  return result;
}

int version(std::string const& name) {
  std::unique_ptr<Properties> tree;
  {
    std::lock_guard lock(fileMutex());
    tree = readTree(filePath());
  }
  int v = 0;
  if (tree)
    if (Properties const* stored = tree->subProperties(name)) stored->param(kVersionKey, v);
  return v;
}

bool setVersion(std::string const& name, int v) { return writeBlock(name, nullptr, &v); }

}  // namespace Tessarin::GlobalSettings
