#pragma once
// Name -> creator registry of the machine-learning pipelines. A repeated registration is skipped
// with a warning, or, when re-registration is switched on, replaces the earlier creator.
// Log category "ML.Factory".
#include "Core/Log.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin::ML {

namespace detail {

template <typename Base, typename Arg>
class Creator {
public:
  virtual ~Creator() = default;
  virtual std::unique_ptr<Base> create(Arg const& arg) const = 0;
};

template <typename T, typename Base, typename Arg>
class CreatorImpl final : public Creator<Base, Arg> {
public:
  using Function = std::function<std::unique_ptr<T>(Arg)>;
  explicit CreatorImpl(Function fn) : m_fn(std::move(fn)) {}
  /// The function gets its own copy of the argument.
  std::unique_ptr<Base> create(Arg const& arg) const override { return m_fn(Arg(arg)); }

private:
  Function m_fn;
};

}  // namespace detail

template <typename Base, typename Arg>
class Factory {
public:
  template <typename T>
  void registerType(std::string const& name, std::function<std::unique_ptr<T>(Arg)> fn) {
    auto it = m_creators.find(name);
    if (it != m_creators.end()) {
      if (!m_allowReRegistration) {
        Log::warn("ML.Factory", "Skipping type registration: '{}' is already registered", name);
        return;
      }
      Log::warn("ML.Factory", "Re-registration: '{}' is already registered", name);
    }
    if (m_verbose) Log::info("ML.Factory", "Registering type: {}", name);
    m_creators[name] = std::make_unique<detail::CreatorImpl<T, Base, Arg>>(std::move(fn));
  }

  /// A new object, or null when `name` is unknown (logged) or the creator declined.
  std::unique_ptr<Base> create(std::string const& name, Arg const& arg = Arg()) const {
    auto it = m_creators.find(name);
    if (it == m_creators.end()) {
      Log::error("ML.Factory", "{} is not a registered type.", name);
      return nullptr;
    }
    return it->second->create(arg);
  }

  bool hasType(std::string const& name) const { return m_creators.count(name) != 0; }

  /// Registered names, sorted.
  std::vector<std::string> availableTypes() const {
    std::vector<std::string> out;
    for (auto const& [name, creator] : m_creators) out.push_back(name);
    return out;
  }

  void setAllowReRegistration(bool on) { m_allowReRegistration = on; }
  bool allowReRegistration() const { return m_allowReRegistration; }
  void setVerbose(bool on) { m_verbose = on; }
  bool verbose() const { return m_verbose; }

private:
  std::map<std::string, std::unique_ptr<detail::Creator<Base, Arg>>> m_creators;
  bool m_allowReRegistration = false;
  bool m_verbose = false;
};

}  // namespace Tessarin::ML
