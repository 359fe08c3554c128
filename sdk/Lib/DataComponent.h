#pragma once
// Data components: typed, configurable records attached to data (an image set, or one frame of it), such as
// geometry or display options. A `DataComponentList` owns them and holds at most one component of each
// class: adding a second one merges it into the first (`assign`). Components whose class name contains
// "PyDataComponent" (script-defined components sharing one C++ class) are told apart by `id()` instead.
//
// `DataComponent<T>` implements clone/assign/equals through T's copy constructor, operator= and operator==.
// `ElementwiseDataComponentList` holds one list per frame of an image set. `DataComponentFactory` creates
// components by id (restoring data from files). Tests: tests/sdk/Lib/DataComponentTest.cpp.
#include "Core/Configurable.h"
#include "Core/Signal.h"

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace Tessarin {

class Data;

class DataComponentBase : public Configurable {
public:
  DataComponentBase() = default;
  DataComponentBase(DataComponentBase const&) = default;
  DataComponentBase& operator=(DataComponentBase const&) = default;
  ~DataComponentBase() override = default;

  /// The component's id, e.g. "DetectorPropertiesDataComponent"; stable, used by the factory.
  virtual std::string id() const = 0;
  virtual std::unique_ptr<DataComponentBase> clone() const = 0;
  /// Takes over other's contents; false (nothing changed) when other is of another class.
  virtual bool assign(DataComponentBase const& other) = 0;
  /// Content equality; false for another class.
  virtual bool equals(DataComponentBase const& other) const = 0;

  bool operator==(DataComponentBase const& other) const { return typeid(*this) == typeid(other) && equals(other); }
};

/// CRTP helper: T provides a copy constructor, operator= and operator==.
template <typename T>
class DataComponent : public DataComponentBase {
public:
  std::unique_ptr<DataComponentBase> clone() const override {
    return std::make_unique<T>(static_cast<T const&>(*this));
  }
  bool assign(DataComponentBase const& other) override {
    auto const* o = dynamic_cast<T const*>(&other);
    if (!o || typeid(other) != typeid(*this)) return false;
    static_cast<T&>(*this) = *o;
    return true;
  }
  bool equals(DataComponentBase const& other) const override {
    auto const* o = dynamic_cast<T const*>(&other);
    if (!o || typeid(other) != typeid(*this)) return false;
    return static_cast<T const&>(*this) == *o;
  }
};

/// Components that want to know the data they are attached to.
class DataComponentWithParentInterface {
public:
  virtual ~DataComponentWithParentInterface() = default;
  virtual void setParentData(Data const* data) = 0;
};

class DataComponentList {
public:
  explicit DataComponentList(Data const* owner = nullptr) : m_owner(owner) {}
  /// Deep copy (every component cloned); the copy has no owner until setOwner.
  DataComponentList(DataComponentList const& other);
  /// Replaces the contents by clones of other's; the owner stays. Emits signalChanged.
  DataComponentList& operator=(DataComponentList const& other);
  ~DataComponentList();

  void assign(DataComponentList const& other) { *this = other; }

  Data const* owner() const { return m_owner; }
  /// Sets the owner (and tells components with a parent interface).
  void setOwner(Data const* owner);

  /// Adds an owned component. Null adds nothing and returns null. When the list holds a component of the same
  /// class (same id for "PyDataComponent" classes), that one takes over c's contents and is returned; c is
  /// destroyed. Otherwise c is given the owner (DataComponentWithParentInterface), appended, signalChanged is
  /// emitted and c is returned.
  DataComponentBase* add(std::unique_ptr<DataComponentBase> c);
  template <typename T>
  T* add(std::unique_ptr<T> c) {
    return static_cast<T*>(add(std::unique_ptr<DataComponentBase>(std::move(c))));
  }

  /// The first component whose dynamic type is exactly T (a subclass does not match), or null.
  template <typename T>
  T* get() {
    for (auto& c : m_components)
      if (typeid(*c) == typeid(T)) return static_cast<T*>(c.get());
    return nullptr;
  }
  template <typename T>
  T const* get() const {
    return const_cast<DataComponentList*>(this)->get<T>();
  }
  /// The exact-type component, or a new default-constructed one added with `add`.
  template <typename T>
  T& getOrCreate() {
    if (T* c = get<T>()) return *c;
    return *add(std::make_unique<T>());
  }
  /// Every component that is a T (subclasses included), in list order.
  template <typename T>
  std::vector<T*> getAll() const {
    std::vector<T*> out;
    for (auto const& c : m_components)
      if (auto* t = dynamic_cast<T*>(c.get())) out.push_back(t);
    return out;
  }
  /// The first component with that id, or null.
  DataComponentBase* getById(std::string const& id) const;

  std::vector<DataComponentBase*> components() const;
  std::size_t size() const { return m_components.size(); }
  bool empty() const { return m_components.empty(); }

  /// Removes and destroys the component; false when it is not in the list.
  bool remove(DataComponentBase const* c);
  /// Removes every component whose dynamic type is exactly T; true when one was removed.
  template <typename T>
  bool remove() {
    return removeIf([](DataComponentBase const& c) { return typeid(c) == typeid(T); });
  }
  /// Takes the component out of the list without destroying it (null when absent).
  std::unique_ptr<DataComponentBase> take(DataComponentBase const* c);
  void clear();

  /// Same length and pairwise equal components, in order.
  bool operator==(DataComponentList const& other) const;

  /// Emitted when components are added, removed or replaced (not when a component's values change).
  Signal<> signalChanged;

private:
  bool removeIf(std::function<bool(DataComponentBase const&)> const& pred);

  Data const* m_owner = nullptr;
  std::vector<std::unique_ptr<DataComponentBase>> m_components;
};

/// One DataComponentList per frame of an image set, kept in step with its frames.
class ElementwiseDataComponentList {
public:
  explicit ElementwiseDataComponentList(Data const* owner = nullptr) : m_owner(owner) {}
  ElementwiseDataComponentList(ElementwiseDataComponentList const& other);
  /// Deep copy of every frame's list; the owner stays.
  ElementwiseDataComponentList& operator=(ElementwiseDataComponentList const& other);

  int size() const { return static_cast<int>(m_lists.size()); }
  DataComponentList& element(int i) { return *m_lists.at(static_cast<std::size_t>(i)); }
  DataComponentList const& element(int i) const { return *m_lists.at(static_cast<std::size_t>(i)); }

  void setOwner(Data const* owner);
  /// Frame bookkeeping (used by the image set).
  void insert(int index);
  void remove(int index);
  void resize(int count);
  void clear() { m_lists.clear(); }

private:
  Data const* m_owner = nullptr;
  std::vector<std::unique_ptr<DataComponentList>> m_lists;
};

/// Data that carries one component list per element (frame).
class ElementwiseDataComponentData {
public:
  virtual ~ElementwiseDataComponentData() = default;
  ElementwiseDataComponentList& elementwiseComponents() { return m_elementwiseComponents; }
  ElementwiseDataComponentList const& elementwiseComponents() const { return m_elementwiseComponents; }
  /// The writable list of element i.
  DataComponentList& mutableComponents(int i) { return m_elementwiseComponents.element(i); }

protected:
  ElementwiseDataComponentList m_elementwiseComponents;
};

/// Process-wide registry of component creators by id.
class DataComponentFactory {
public:
  using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

  static DataComponentFactory& get();

  /// Keeps the creator under the id. A second registration of an id is skipped with a warning in
  /// "DataComponentFactory" and returns false; so is an empty id or creator.
  bool registerComponent(std::string const& id, Creator creator);
  bool unregisterComponent(std::string const& id);
  bool has(std::string const& id) const;
  /// A new component of that id, or null (with a warning) for an unknown id.
  std::unique_ptr<DataComponentBase> create(std::string const& id) const;
  /// Registered ids in registration order.
  std::vector<std::string> ids() const;

private:
  DataComponentFactory() = default;
  std::vector<std::pair<std::string, Creator>> m_creators;
};

}  // namespace Tessarin
