/*
 * Holds the components attached to a data item and tells those that want to know which Data they
 * belong to. A DataComponentList owns its components, lets add() merge a new one into an existing
 * one of the same kind, and signals changes of its membership. The elementwise list keeps one such
 * list per element and hands its owner down to each. The factory is separate: it maps id strings
 * to creators, so components can be made by name.
 */
#include "Lib/DataComponent.h"

#include "Core/Log.h"

#include <algorithm>
#include <string_view>

namespace Tessarin {

namespace {

// Recognised by a part of the class name in the runtime type name, so this code needs no
// declaration of the class; renaming that class would break the match.
bool isScriptComponent(DataComponentBase const& c) {
  return std::string_view(typeid(c).name()).find("PyDataComponent") != std::string_view::npos;
}

bool sameKind(DataComponentBase const& existing, DataComponentBase const& added) {
  // Comparing C++ types would make any two objects of one class the same kind, so script
  // components are told apart by id.
  if (isScriptComponent(added)) return existing.id() == added.id();
  return typeid(existing) == typeid(added);
}

void tellParent(DataComponentBase& c, Data const* owner) {
  // Components without the parent interface are skipped; a null owner detaches.
  if (auto* p = dynamic_cast<DataComponentWithParentInterface*>(&c)) p->setParentData(owner);
}

}  // namespace

// --- DataComponentList -------------------------------------------------------------------------

DataComponentList::DataComponentList(DataComponentList const& other) : m_owner(nullptr) {
  // A component whose clone() gives null is left out. The copy starts without an owner, and its
  // components are told theirs by a later setOwner().
  for (auto const& c : other.m_components)
    if (auto copy = c->clone()) m_components.push_back(std::move(copy));
}

DataComponentList& DataComponentList::operator=(DataComponentList const& other) {
  if (this == &other) return *this;
  // All clones are made before the old components go, so an exception from clone() leaves this
  // list as it was. The owner stays that of the target, and pointers to the former components
  // become invalid.
  std::vector<std::unique_ptr<DataComponentBase>> copies;
  for (auto const& c : other.m_components)
    if (auto copy = c->clone()) copies.push_back(std::move(copy));
  m_components = std::move(copies);
  for (auto& c : m_components) tellParent(*c, m_owner);
  signalChanged.emitSignal();
  return *this;
}

DataComponentList::~DataComponentList() = default;

void DataComponentList::setOwner(Data const* owner) {
  m_owner = owner;
  for (auto& c : m_components) tellParent(*c, owner);
}

// Returns the component that is in the list afterwards, which need not be the one passed in. If
// one of the same kind exists, it takes over the value and keeps its address, the argument is
// destroyed, and signalChanged is not emitted by this list.
DataComponentBase* DataComponentList::add(std::unique_ptr<DataComponentBase> c) {
  if (!c) return nullptr;
  for (auto& e : m_components) {
    if (sameKind(*e, *c)) {
      e->assign(*c);
      return e.get();
    }
  }
  // Told before the signal, so that receivers find the component with its parent already set.
  tellParent(*c, m_owner);
  m_components.push_back(std::move(c));
  DataComponentBase* added = m_components.back().get();
  signalChanged.emitSignal();
  return added;
}

// The first match in list order; the list keeps ownership of the result.
DataComponentBase* DataComponentList::getById(std::string const& id) const {
  for (auto const& c : m_components)
    if (c->id() == id) return c.get();
  return nullptr;
}

std::vector<DataComponentBase*> DataComponentList::components() const {
  std::vector<DataComponentBase*> out;
  out.reserve(m_components.size());
  for (auto const& c : m_components) out.push_back(c.get());
  return out;
}

// The component returned by take() is destroyed at once, so the pointer passed in is dangling
// after a true result.
bool DataComponentList::remove(DataComponentBase const* c) { return take(c) != nullptr; }

// Finds the component by address, not by equality; for null or a component of another list nothing
// changes and no signal is sent. The caller becomes the owner.
std::unique_ptr<DataComponentBase> DataComponentList::take(DataComponentBase const* c) {
  auto it = std::find_if(m_components.begin(), m_components.end(), [c](auto const& e) { return e.get() == c; });
  if (it == m_components.end()) return nullptr;
  std::unique_ptr<DataComponentBase> out = std::move(*it);
  m_components.erase(it);
  // Detached first, since the component may now outlive the Data it pointed to.
  tellParent(*out, nullptr);
  signalChanged.emitSignal();
  return out;
}

// Sends one signal however many components go. They are destroyed directly, without being told of
// a null parent.
bool DataComponentList::removeIf(std::function<bool(DataComponentBase const&)> const& pred) {
  std::size_t const before = m_components.size();
  std::erase_if(m_components, [&](auto const& e) { return pred(*e); });
  if (m_components.size() == before) return false;
  signalChanged.emitSignal();
  return true;
}

void DataComponentList::clear() {
  if (m_components.empty()) return;
  m_components.clear();
  signalChanged.emitSignal();
}

// Order counts: equal components added in a different order make unequal lists.
bool DataComponentList::operator==(DataComponentList const& other) const {
  if (m_components.size() != other.m_components.size()) return false;
  for (std::size_t i = 0; i < m_components.size(); ++i)
    if (!(*m_components[i] == *other.m_components[i])) return false;
  return true;
}

// --- ElementwiseDataComponentList --------------------------------------------------------------

ElementwiseDataComponentList::ElementwiseDataComponentList(ElementwiseDataComponentList const& other)
    : m_owner(nullptr) {
  for (auto const& l : other.m_lists) m_lists.push_back(std::make_unique<DataComponentList>(*l));
}

ElementwiseDataComponentList& ElementwiseDataComponentList::operator=(ElementwiseDataComponentList const& other) {
  if (this == &other) return *this;
  std::vector<std::unique_ptr<DataComponentList>> lists;
  for (auto const& l : other.m_lists) {
    lists.push_back(std::make_unique<DataComponentList>(*l));
    // A copied list has no owner, so this container's own one is set again.
    lists.back()->setOwner(m_owner);
  }
  m_lists = std::move(lists);
  return *this;
}

void ElementwiseDataComponentList::setOwner(Data const* owner) {
  m_owner = owner;
  for (auto& l : m_lists) l->setOwner(owner);
}

void ElementwiseDataComponentList::insert(int index) {
  // An index out of range is moved to the nearest end: with 3 lists, 10 appends and -1 puts the
  // new list first. remove() ignores such an index instead.
  index = std::clamp(index, 0, size());
  m_lists.insert(m_lists.begin() + index, std::make_unique<DataComponentList>(m_owner));
}

void ElementwiseDataComponentList::remove(int index) {
  if (index < 0 || index >= size()) return;
  m_lists.erase(m_lists.begin() + index);
}

// Shrinks from the end, destroying those lists with their components; lists added by growing are
// empty and get the current owner.
void ElementwiseDataComponentList::resize(int count) {
  count = std::max(count, 0);
  while (size() > count) m_lists.pop_back();
  while (size() < count) m_lists.push_back(std::make_unique<DataComponentList>(m_owner));
}

// --- DataComponentFactory ----------------------------------------------------------------------

DataComponentFactory& DataComponentFactory::get() {
  // Never destroyed: plug-ins may still use it during static destruction.
  static DataComponentFactory* factory = new DataComponentFactory;
  return *factory;
}

bool DataComponentFactory::registerComponent(std::string const& id, Creator creator) {
  if (id.empty() || !creator) {
    Log::warn("DataComponentFactory", "Skipping component registration without id or creator");
    return false;
  }
  // The first registration of an id wins; replacing it takes an unregisterComponent() beforehand.
  if (has(id)) {
    Log::warn("DataComponentFactory", "Skipping component registration: '{}' is already registered", id);
    return false;
  }
  m_creators.emplace_back(id, std::move(creator));
  return true;
}

bool DataComponentFactory::unregisterComponent(std::string const& id) {
  return std::erase_if(m_creators, [&](auto const& e) { return e.first == id; }) > 0;
}

bool DataComponentFactory::has(std::string const& id) const {
  return std::any_of(m_creators.begin(), m_creators.end(), [&](auto const& e) { return e.first == id; });
}

std::unique_ptr<DataComponentBase> DataComponentFactory::create(std::string const& id) const {
  for (auto const& [key, creator] : m_creators)
    if (key == id) return creator();
  Log::warn("DataComponentFactory", "Unknown data component '{}'", id);
  return nullptr;
}

std::vector<std::string> DataComponentFactory::ids() const {
  std::vector<std::string> out;
  for (auto const& e : m_creators) out.push_back(e.first);
  return out;
}

}  // namespace Tessarin
