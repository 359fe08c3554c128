#pragma once
// Named-type factory: a registry from a type name to a creator that builds an object derived from
// `Base` out of the arguments `Args...` and can tell whether it accepts given arguments.
// Reconstruction components and geometry generators are chosen by these names, which is also
// what configurations store. Each factory is reached as `Singleton<Factory<...>>::instance()`.
//
// Listing order: `availableTypes` and `compatibleTypes` list the names of the built-in components
// in a fixed order that user interfaces and "first compatible" choices rely on (see
// `detail::listingRank`); other names follow in registration order. Tested in
// tests/plugin/FactoryTest.cpp.
//
// Registration happens once, on the plug-in loading thread; afterwards the factories are only read.
#include "Core/Log.h"

#include <array>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Tessarin::CT {

namespace detail {

/// One factory entry. For reference argument types the const reference of `isCompatible`
/// collapses to the reference itself.
template <typename Base, typename... Args>
class Creator {
public:
  virtual ~Creator() = default;
  virtual std::unique_ptr<Base> create(Args&&... args) const = 0;
  virtual bool isCompatible(Args const&... args) const = 0;
};

template <typename T, typename Base, typename... Args>
class CreatorImpl final : public Creator<Base, Args...> {
public:
  /// Takes the arguments as declared (an owning pointer by value).
  using BuilderFunc = std::function<std::unique_ptr<T>(Args...)>;
  /// May be empty: the entry then accepts every argument.
  using CompatibleFunc = std::function<bool(Args const&...)>;

  CreatorImpl(BuilderFunc builder, CompatibleFunc test) : m_builder(std::move(builder)), m_test(std::move(test)) {}

  std::unique_ptr<Base> create(Args&&... args) const override { return m_builder(std::forward<Args>(args)...); }
  bool isCompatible(Args const&... args) const override { return !m_test || m_test(args...); }

private:
  BuilderFunc m_builder;
  CompatibleFunc m_test;
};

/// The fixed listing order of the built-in names, one run per factory. Names not listed here
/// rank after all listed ones.
inline constexpr std::array<std::string_view, 15> kListingOrder = {
    // projector factory
    "GlCBCTProjector",
    // problem factory
    "StatisticallyWeightedLeastSquaresProblem", "LeastSquaresIsotropicTV", "LeastSquaresProblem",
    // solver factory
    "GeneralizedBackprojection", "SQS", "CG", "SART", "MLEM", "FDK",
    // generator factory
    "MotionModelGenerator", "ParametricGeometryGenerator", "RelativePerFrameTransformationGenerator",
    "RelativeGlobalTransformationGenerator", "SnapshotGenerator"};

inline size_t listingRank(std::string_view name) {
  auto it = std::find(kListingOrder.begin(), kListingOrder.end(), name);
  return static_cast<size_t>(it - kListingOrder.begin());  // kListingOrder.size() when not listed
}

inline constexpr char const kFactoryCategory[] = "CT.Factory";

inline void logUnregistered(std::string const& name) {
  if (Log::enabled(Log::Error, kFactoryCategory))
    Log::log(Log::Error, kFactoryCategory, name + " is not a registered type.", "", -1);
}

}  // namespace detail

template <typename Base, typename... Args>
class Factory {
public:
  using CreatorType = detail::Creator<Base, Args...>;
  template <typename T>
  using BuilderFunc = typename detail::CreatorImpl<T, Base, Args...>::BuilderFunc;
  template <typename T>
  using CompatibleFunc = typename detail::CreatorImpl<T, Base, Args...>::CompatibleFunc;

  Factory() = default;
  virtual ~Factory() = default;
  Factory(Factory const&) = delete;
  Factory& operator=(Factory const&) = delete;

  /// The new object, or null (and a level-4 log line) when `name` is not registered; the
  /// arguments are then left untouched, so an owning pointer stays with the caller.
  virtual std::unique_ptr<Base> create(std::string const& name, Args&&... args) const {
    auto it = m_entries.find(name);
    if (it == m_entries.end()) {
      detail::logUnregistered(name);
      return nullptr;
    }
    return it->second->create(std::forward<Args>(args)...);
  }

  virtual bool isCompatible(std::string const& name, Args const&... args) const {
    auto it = m_entries.find(name);
    if (it == m_entries.end()) {
      detail::logUnregistered(name);
      return false;
    }
    return it->second->isCompatible(args...);
  }

  virtual std::vector<std::string> availableTypes() const { return m_listing; }

  /// The names whose entry accepts the arguments, in listing order; each test runs once.
  virtual std::vector<std::string> compatibleTypes(Args const&... args) const {
    std::vector<std::string> out;
    for (auto const& name : m_listing)
      if (m_entries.at(name)->isCompatible(args...)) out.push_back(name);
    return out;
  }

  virtual bool hasType(std::string const& name) const { return m_entries.count(name) != 0; }

  /// Adds `name` unless it is present; a repeated name keeps the first entry (level-3 log line).
  template <typename T>
  void registerType(std::string const& name, BuilderFunc<T> builder, CompatibleFunc<T> test = {}) {
    if (m_entries.count(name)) {
      if (Log::enabled(Log::Warning, detail::kFactoryCategory))
        Log::log(Log::Warning, detail::kFactoryCategory,
                 "Skipping type registration: '" + name + "' is already registered", "", -1);
      return;
    }
    m_entries.emplace(name, std::make_unique<detail::CreatorImpl<T, Base, Args...>>(std::move(builder), std::move(test)));
    // Stable insertion by rank keeps unlisted names in registration order.
    size_t rank = detail::listingRank(name);
    auto pos = std::find_if(m_listing.begin(), m_listing.end(),
                            [&](std::string const& other) { return detail::listingRank(other) > rank; });
    m_listing.insert(pos, name);
  }

private:
  std::unordered_map<std::string, std::unique_ptr<CreatorType>> m_entries;
  std::vector<std::string> m_listing;  // every registered name, in listing order
};

/// The one process-wide instance of `T`, created empty on first use.
template <typename T>
class Singleton {
public:
  static T& instance() {
    static T object;
    return object;
  }
};

}  // namespace Tessarin::CT
