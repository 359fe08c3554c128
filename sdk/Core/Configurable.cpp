/*
 * Ties parameters to the object that owns them and carries that tie over to copies. An owner holds
 * three parallel lists (parameter, connection, copy index), and each parameter points back to its
 * owner; registering, removing and replacing must change both sides together. Copying an owner
 * records the source and target in a ring kept per thread, and a parameter copied afterwards looks
 * its new owner up there, so the Configurable part has to be copied before the parameter members.
 * Destroying either side cuts the tie.
 */
#include "Core/Configurable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "Core/Log.h"
#include "Core/Parameter.h"

namespace Tessarin {

namespace {

// Has two uses: indexOf returns it for "not found", and in m_copyIndex it marks a parameter that
// was registered explicitly.
constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();

// Recent copies made on this thread: (source, new object). A parameter member copied right after
// its owner's Configurable part finds the new owner here. Entries are dropped when either object
// dies on this thread; the ring bounds what is kept.
struct CopyRecord {
  Configurable const* source = nullptr;
  Configurable* target = nullptr;
};
// next is the slot to be written next; the 257th record on a thread overwrites the first.
struct CopyRing {
  std::array<CopyRecord, 256> entries{};
  std::size_t next = 0;
};
thread_local CopyRing t_copies;

}  // namespace

Configurable::Configurable(Configurable const& other) { noteCopiedFrom(other); }

// Moving records the pair just as copying does and leaves other's parameter list as it is.
Configurable::Configurable(Configurable&& other) noexcept { noteCopiedFrom(other); }

void Configurable::noteCopiedFrom(Configurable const& source) {
  CopyRing& ring = t_copies;
  ring.entries[ring.next] = {&source, this};
  ring.next = (ring.next + 1) % ring.entries.size();
  // Both objects are flagged, since the death of either must clear the record. The flag also
  // spares objects that were not copied the scan of the ring.
  m_inCopyRecord = true;
  const_cast<Configurable&>(source).m_inCopyRecord = true;
}

// Parameters that outlive the owner lose their back pointer here; otherwise their own destructor
// would call into a dead object. Stale ring entries must go too, because a later object could be
// built at the same address.
Configurable::~Configurable() {
  for (std::size_t i = 0; i < m_parameters.size(); ++i) {
    if (m_connections[i]) m_connections[i]->disconnect();
    m_parameters[i]->m_parent = nullptr;
  }
  if (m_inCopyRecord)
    for (auto& e : t_copies.entries)
      if (e.source == this || e.target == this) e = {};
}

void Configurable::configure(Properties const* p) {
  if (!p) return;
  // Reading a parameter may add or remove others (lists that follow a count).
  std::vector<ParameterBase*> snapshot = m_parameters;
  // A parameter destroyed meanwhile has unregistered itself, so its old address is looked up but
  // not dereferenced. Parameters added during the loop are not visited by it.
  for (ParameterBase* parameter : snapshot)
    if (indexOf(parameter) != kNoIndex) parameter->configure(p);
}

void Configurable::configuration(Properties* p) const {
  if (!p) return;
  for (ParameterBase* parameter : m_parameters) parameter->configuration(p);
}

void Configurable::configureDefaults() {
  std::vector<ParameterBase*> snapshot = m_parameters;
  for (ParameterBase* parameter : snapshot)
    if (indexOf(parameter) != kNoIndex) parameter->configureDefault();
}

std::size_t Configurable::indexOf(ParameterBase const* parameter) const {
  auto it = std::find(m_parameters.begin(), m_parameters.end(), parameter);
  return it == m_parameters.end() ? kNoIndex : static_cast<std::size_t>(it - m_parameters.begin());
}

// Fills two of the three lists; the caller must insert into m_copyIndex at the same position. The
// slot captures this, so the connection has to be cut before the owner goes away.
void Configurable::connectParameter(ParameterBase* parameter, std::size_t position) {
  auto connection = parameter->signalValueChanged.connect(nullptr, [this] { signalParametersChanged.emitSignal(); });
  m_parameters.insert(m_parameters.begin() + static_cast<std::ptrdiff_t>(position), parameter);
  m_connections.insert(m_connections.begin() + static_cast<std::ptrdiff_t>(position), std::move(connection));
  parameter->m_parent = this;
}

void Configurable::registerParameter(ParameterBase* parameter) {
  if (!parameter || parameter->m_parent == this) return;
  if (parameter->m_parent) parameter->m_parent->unregisterParameter(parameter);
  std::size_t position = m_parameters.size();
  connectParameter(parameter, position);
  m_copyIndex.insert(m_copyIndex.begin() + static_cast<std::ptrdiff_t>(position), kNoIndex);
}

// Inserts by source index, whatever order the members are copied in. With sources 2, 0, 1 arriving
// in turn the list grows as [2], [0, 2], [0, 1, 2]: for 1 the walk passes 2 and stops at 0. An
// explicitly registered parameter also stops it.
void Configurable::attachCopy(ParameterBase* parameter, std::size_t sourceIndex) {
  if (!parameter || parameter->m_parent == this) return;
  if (parameter->m_parent) parameter->m_parent->unregisterParameter(parameter);
  // Keep the source's order among copied parameters; explicitly registered ones stay put.
  std::size_t position = m_parameters.size();
  while (position > 0 && m_copyIndex[position - 1] != kNoIndex && m_copyIndex[position - 1] > sourceIndex) --position;
  connectParameter(parameter, position);
  m_copyIndex.insert(m_copyIndex.begin() + static_cast<std::ptrdiff_t>(position), sourceIndex);
}

// A null or foreign parameter is not found and returns before it is dereferenced.
void Configurable::unregisterParameter(ParameterBase* parameter) {
  std::size_t i = indexOf(parameter);
  if (i == kNoIndex) return;
  if (m_connections[i]) m_connections[i]->disconnect();
  m_parameters.erase(m_parameters.begin() + static_cast<std::ptrdiff_t>(i));
  m_connections.erase(m_connections.begin() + static_cast<std::ptrdiff_t>(i));
  m_copyIndex.erase(m_copyIndex.begin() + static_cast<std::ptrdiff_t>(i));
  parameter->m_parent = nullptr;
}

ParameterBase* Configurable::parameter(std::string_view name) const {
  for (ParameterBase* p : m_parameters)
    if (p->name() == name) return p;
  return nullptr;
}

// --- ParameterBase ------------------------------------------------------------------------------

ParameterBase::ParameterBase(std::string name, Configurable* parent) : m_name(std::move(name)) {
  if (parent) parent->registerParameter(this);
}

// The parent is not copied; the new parameter joins an owner by a separate step such as
// attachFromCopy.
ParameterBase::ParameterBase(ParameterBase const& other)
    : m_name(other.m_name),
      m_deprecatedNames(other.m_deprecatedNames),
      m_attributes(other.m_attributes),
      m_paramType(other.m_paramType) {}

// The names stay, because they are the keys this parameter is read and written under.
ParameterBase& ParameterBase::operator=(ParameterBase const& other) {
  if (this != &other) {
    m_attributes = other.m_attributes;
    m_paramType = other.m_paramType;
  }
  return *this;
}

ParameterBase::~ParameterBase() {
  if (m_parent) m_parent->unregisterParameter(this);
}

void ParameterBase::addDeprecatedName(std::string name) {
  if (name != m_name && std::find(m_deprecatedNames.begin(), m_deprecatedNames.end(), name) == m_deprecatedNames.end())
    m_deprecatedNames.push_back(std::move(name));
}

void ParameterBase::setAttribute(std::string const& attribute, std::string value) {
  m_attributes[attribute] = std::move(value);
}

void ParameterBase::removeAttribute(std::string const& attribute) { m_attributes.erase(attribute); }

std::optional<std::string> ParameterBase::attribute(std::string const& attribute) const {
  auto it = m_attributes.find(attribute);
  if (it == m_attributes.end()) return std::nullopt;
  return it->second;
}

// The replacement takes over the slot, and m_copyIndex keeps its value there, so the order does
// not change. A replacement already registered here is refused, as it would then be listed twice.
void Configurable::replaceParameter(ParameterBase* old, ParameterBase* replacement) {
  std::size_t i = indexOf(old);
  if (i == kNoIndex || !replacement || indexOf(replacement) != kNoIndex) return;
  if (replacement->m_parent) replacement->m_parent->unregisterParameter(replacement);
  if (m_connections[i]) m_connections[i]->disconnect();
  m_connections[i] =
      replacement->signalValueChanged.connect(nullptr, [this] { signalParametersChanged.emitSignal(); });
  m_parameters[i] = replacement;
  replacement->m_parent = this;
  old->m_parent = nullptr;
}

void ParameterBase::takeOverRegistration(ParameterBase& source) {
  if (source.m_parent && !m_parent) source.m_parent->replaceParameter(&source, this);
}

// Example: an owner at address 1000 with a parameter at 1064 gives the offset 64, so for a copy at
// 5000 this parameter must be at 5064. Without a matching record the result is false and the
// parameter stays unattached.
bool ParameterBase::attachFromCopy(ParameterBase const& source) {
  Configurable* sourceParent = source.m_parent;
  if (!sourceParent || !sourceParent->m_inCopyRecord) return false;
  std::size_t sourceIndex = sourceParent->indexOf(&source);
  if (sourceIndex == kNoIndex) return false;
  // The copy belongs to the new object when it sits at the same offset from it as the source
  // from its owner.
  auto offset = reinterpret_cast<std::intptr_t>(&source) - reinterpret_cast<std::intptr_t>(sourceParent);
  CopyRing& ring = t_copies;
  // Runs from the newest record to the oldest: with next at 0, k = 0 reads entry 255. Adding the
  // size first keeps the unsigned index from wrapping below zero.
  for (std::size_t k = 0; k < ring.entries.size(); ++k) {
    CopyRecord const& e = ring.entries[(ring.next + ring.entries.size() - 1 - k) % ring.entries.size()];
    if (e.source != sourceParent || !e.target) continue;
    if (reinterpret_cast<std::intptr_t>(e.target) + offset != reinterpret_cast<std::intptr_t>(this)) continue;
    e.target->attachCopy(this, sourceIndex);
    return true;
  }
  return false;
}

// The current name wins over deprecated ones, which are tried in the order they were added. The
// result points into this object.
std::string const* ParameterBase::keyToRead(Properties const& p, bool& deprecated) const {
  deprecated = false;
  if (p.hasParam(m_name)) return &m_name;
  for (std::string const& old : m_deprecatedNames)
    if (p.hasParam(old)) {
      deprecated = true;
      return &old;
    }
  return nullptr;
}

void ParameterBase::warnDeprecated(std::string const& used) const {
  if (!Log::enabled(Log::Warning, "Core.Parameter")) return;
  Log::log(Log::Warning, "Core.Parameter",
           "Using deprecated parameter name '" + used + "'. Please use: '" + m_name + "' instead.");
}

// Both go under the current name, even if the value was read through a deprecated one; a type of 0
// is not written.
void ParameterBase::writeTypeAndAttributes(Properties& p) const {
  if (m_paramType != 0) p.setParamType(m_name, m_paramType);
  p.setParamAttributes(m_name, Properties::toAttributes(m_attributes));
}

}  // namespace Tessarin
