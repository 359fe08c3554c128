#pragma once
// A named factory of algorithms: descriptors (full id, menu path, attributes, IO flag, creator, compatibility
// test) kept in registration order. The full id is the factory name, ".", and the registered id ("CT." +
// "Reconstruction"); an empty factory name leaves the id as it is. A menu path has ";"-separated levels, the
// first being the top menu ("CT;CT Reconstruction"); its last level is the algorithm's display name.
//
// registerAlgorithm<T> builds both callables from T's static createCompatible(DataList const&, Algorithm**),
// or from an `AlgorithmTraits<T>` specialisation for a class without one. The creator catches std::exception
// while creating ("Cannot create algorithm <menu path>: <what>" at error level, empty category), fills the
// algorithm's FactoryInfo, applies IoAlgorithm global settings and then the preset.
// `FactoryRegistry` holds the host's algorithm factories. Log category "AlgorithmFactory".
// Tests: tests/sdk/Lib/AlgorithmFactoryTest.cpp.
#include "Core/FactoryBase.h"
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/String.h"
#include "Lib/Algorithm.h"
#include "Lib/IoAlgorithm.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace Tessarin {

class AlgorithmController;
class AlgorithmControllerFactory;

/// How registerAlgorithm<T> tests and creates T. The default uses T::createCompatible(data, out).
template <typename T>
struct AlgorithmTraits {
  static bool compatible(DataList const& data) { return T::createCompatible(data, nullptr); }
  static std::unique_ptr<Algorithm> create(DataList const& data) {
    Algorithm* out = nullptr;
    T::createCompatible(data, &out);  // an algorithm exists exactly when out was filled
    return std::unique_ptr<Algorithm>(out);
  }
};

class AlgorithmFactory : public FactoryBase {
public:
  struct Descriptor {
    enum AlgorithmAttributes : unsigned int { NoAttributes = 0 };
    using Attributes = unsigned int;
    using Creator = std::function<std::unique_ptr<Algorithm>(DataList const&)>;
    using CompatibilityTest = std::function<bool(DataList const&)>;

    std::string id;
    std::string name;  ///< menu path
    Attributes attributes = 0;
    bool isIo = false;
    Creator creator;
    CompatibilityTest compatible;
    /// The most data items a successful run hands over as new data (takeOutput), whatever its configuration;
    /// 0 when it changes its inputs in place; -1 when that depends on the data. Lets a host check references
    /// to an algorithm's outputs before it runs, so it must never be smaller than what takeOutput gives.
    int maxOutputs = -1;

    /// The last level of the menu path (the whole path when it has no ";").
    std::string displayName() const;
  };

  AlgorithmFactory(std::string const& name, bool listed);
  ~AlgorithmFactory() override;

  template <typename T>
  void registerAlgorithm(std::string id, std::string menuPath, Descriptor::Attributes attributes = 0,
                         std::optional<Properties> preset = std::nullopt, int maxOutputs = -1);

  /// Keeps a copy of the descriptor; false (nothing added) for an empty id, a missing callable or an id that
  /// is already registered.
  virtual bool registerDescriptor(Descriptor const& descriptor);

  /// A new algorithm of that full id for the data, or null (unknown id, incompatible data, failed creation).
  virtual std::unique_ptr<Algorithm> instantiateAlgorithm(std::string const& id, DataList const& data) const;
  /// As instantiateAlgorithm, for IO descriptors only.
  virtual std::unique_ptr<Algorithm> instantiateIoAlgorithm(std::string const& id, DataList const& data) const;
  /// Non-IO (resp. IO) descriptors whose compatibility test accepts the data, in registration order.
  virtual std::vector<Descriptor const*> compatibleDescriptors(DataList const& data) const;
  virtual std::vector<Descriptor const*> compatibleIoDescriptors(DataList const& data) const;
  /// The descriptor of a full id among all (includeIo) or only the non-IO descriptors; null when absent.
  virtual Descriptor const* algorithmDescriptor(std::string const& id, bool includeIo = true) const;
  std::vector<Descriptor const*> algorithmDescriptors() const;
  std::vector<Descriptor const*> ioAlgorithmDescriptors() const;
  std::vector<Descriptor> const& descriptors() const { return m_descriptors; }

  /// The full id a class was registered under, or empty.
  std::string registeredId(std::type_index type) const;
  template <typename T>
  std::string registeredId() const {
    return registeredId(std::type_index(typeid(T)));
  }

private:
  std::vector<Descriptor> m_descriptors;
  std::unordered_map<std::type_index, std::string> m_typeIds;
};

template <typename T>
void AlgorithmFactory::registerAlgorithm(std::string id, std::string menuPath, Descriptor::Attributes attributes,
                                         std::optional<Properties> preset, int maxOutputs) {
  static_assert(std::is_base_of_v<Algorithm, T>, "registerAlgorithm needs an Algorithm");
  std::string const fullId = name().empty() ? id : name() + "." + id;
  for (Descriptor const& d : m_descriptors) {
    if (d.id == fullId) {
      Log::warn("AlgorithmFactory", "Algorithm already registered: {}", fullId);
      return;
    }
  }
  Descriptor d;
  d.id = fullId;
  d.name = menuPath;
  d.attributes = attributes;
  d.isIo = std::is_base_of_v<IoAlgorithm, T>;
  d.maxOutputs = maxOutputs;
  d.compatible = [](DataList const& data) { return AlgorithmTraits<T>::compatible(data); };
  d.creator = [fullId, menuPath, preset = std::move(preset)](DataList const& data) -> std::unique_ptr<Algorithm> {
    std::unique_ptr<Algorithm> a;
    try {
      a = AlgorithmTraits<T>::create(data);
    } catch (std::exception const& e) {
      Log::write(Log::Error, std::string(), "Cannot create algorithm {}: {}", menuPath, e.what());
      return nullptr;
    }
    if (!a) return nullptr;
    std::vector<std::string> levels = String::split(menuPath, ";");
    a->setFactoryInfo(Algorithm::FactoryInfo(fullId, levels.empty() ? menuPath : levels.back(), data));
    if (auto* io = dynamic_cast<IoAlgorithm*>(a.get())) io->configureFromGlobalSettings();
    if (preset) a->configure(&*preset);
    return a;
  };
  if (registerDescriptor(d)) m_typeIds[std::type_index(typeid(T))] = fullId;
}

/// The host's algorithm factories, in the order they were added (later plug-ins after earlier ones).
class FactoryRegistry {
public:
  static FactoryRegistry& get();

  /// Takes ownership; null is ignored.
  void addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory);
  /// Puts the factory before all others.
  void addAlgorithmFactoryToFront(std::unique_ptr<AlgorithmFactory> factory);
  /// Destroys the factory; false when it is not held.
  bool removeAlgorithmFactory(AlgorithmFactory const* factory);
  std::vector<AlgorithmFactory*> algorithmFactories() const;
  /// The factory of that name, or null.
  AlgorithmFactory* algorithmFactory(std::string const& name) const;

  /// Descriptors of every factory, factory by factory in registration order.
  std::vector<AlgorithmFactory::Descriptor const*> algorithmDescriptors(bool includeIo = true) const;
  AlgorithmFactory::Descriptor const* algorithmDescriptor(std::string const& id) const;
  /// The first factory that knows the id creates the algorithm; null when none does or creation failed.
  std::unique_ptr<Algorithm> instantiateAlgorithm(std::string const& id, DataList const& data) const;
  /// Clears the algorithm factories (the controller factories stay).
  void clear();

  /// Controller factories are borrowed (their plug-in owns them) and asked in the order they were added.
  void addAlgorithmControllerFactory(AlgorithmControllerFactory const* factory);
  void removeAlgorithmControllerFactory(AlgorithmControllerFactory const* factory);
  /// The controller of the first factory that makes one, owned by the caller; null for none or a null algorithm.
  AlgorithmController* createAlgorithmController(Algorithm* algorithm) const;

private:
  FactoryRegistry() = default;
  std::vector<std::unique_ptr<AlgorithmFactory>> m_factories;
  std::vector<AlgorithmControllerFactory const*> m_controllerFactories;
};

}  // namespace Tessarin
