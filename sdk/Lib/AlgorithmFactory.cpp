/*
 * Stores algorithm descriptors per factory and searches them across the host's factories. A lookup
 * by id leads to a descriptor, whose creator callable then builds the algorithm for the given
 * data. Searches run in stored order and stop at the first match, so the position of a factory
 * decides which one answers for an id that several share. Descriptor pointers handed out point
 * into a factory's own list, and controller factories are held only as plain pointers.
 */
#include "Lib/AlgorithmFactory.h"
#include "Lib/Plugin/AlgorithmControllerFactory.h"

#include <algorithm>

namespace Tessarin {

std::string AlgorithmFactory::Descriptor::displayName() const {
  // Falls back to the whole path if splitting yields no levels.
  std::vector<std::string> levels = String::split(name, ";");
  return levels.empty() ? name : levels.back();
}

AlgorithmFactory::AlgorithmFactory(std::string const& name, bool listed) : FactoryBase(name, listed) {}

AlgorithmFactory::~AlgorithmFactory() = default;

bool AlgorithmFactory::registerDescriptor(Descriptor const& descriptor) {
  if (descriptor.id.empty() || !descriptor.creator || !descriptor.compatible) return false;
  // IO and other algorithms share one set of ids, so the check covers both kinds.
  if (algorithmDescriptor(descriptor.id, true)) return false;
  // Growing the list can move its elements, so descriptor pointers obtained earlier must not be
  // used after another registration.
  m_descriptors.push_back(descriptor);
  return true;
}

std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(std::string const& id, DataList const& data) const {
  Descriptor const* d = algorithmDescriptor(id, true);
  // The compatibility test is not run here; refusing unsuitable data is left to the creator.
  return d ? d->creator(data) : nullptr;
}

std::unique_ptr<Algorithm> AlgorithmFactory::instantiateIoAlgorithm(std::string const& id,
                                                                    DataList const& data) const {
  Descriptor const* d = algorithmDescriptor(id, true);
  // An id that exists but belongs to a non-IO algorithm gives null, the same as an unknown id.
  return d && d->isIo ? d->creator(data) : nullptr;
}

std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleDescriptors(DataList const& data) const {
  std::vector<Descriptor const*> out;
  for (Descriptor const& d : m_descriptors)
    if (!d.isIo && d.compatible(data)) out.push_back(&d);
  return out;
}

std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::compatibleIoDescriptors(
    DataList const& data) const {
  std::vector<Descriptor const*> out;
  for (Descriptor const& d : m_descriptors)
    if (d.isIo && d.compatible(data)) out.push_back(&d);
  return out;
}

AlgorithmFactory::Descriptor const* AlgorithmFactory::algorithmDescriptor(std::string const& id, bool includeIo) const {
  for (Descriptor const& d : m_descriptors)
    if (d.id == id && (includeIo || !d.isIo)) return &d;
  return nullptr;
}

std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::algorithmDescriptors() const {
  std::vector<Descriptor const*> out;
  for (Descriptor const& d : m_descriptors)
    if (!d.isIo) out.push_back(&d);
  return out;
}

std::vector<AlgorithmFactory::Descriptor const*> AlgorithmFactory::ioAlgorithmDescriptors() const {
  std::vector<Descriptor const*> out;
  for (Descriptor const& d : m_descriptors)
    if (d.isIo) out.push_back(&d);
  return out;
}

std::string AlgorithmFactory::registeredId(std::type_index type) const {
  auto it = m_typeIds.find(type);
  // The map holds one id per class, so a class registered under two ids reports the later one.
  return it == m_typeIds.end() ? std::string() : it->second;
}

// --- FactoryRegistry ---------------------------------------------------------------------------

FactoryRegistry& FactoryRegistry::get() {
  // Never destroyed: plug-in objects may unregister their factories during static destruction.
  static FactoryRegistry* registry = new FactoryRegistry;
  return *registry;
}

void FactoryRegistry::addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory) {
  if (factory) m_factories.push_back(std::move(factory));
}

void FactoryRegistry::addAlgorithmFactoryToFront(std::unique_ptr<AlgorithmFactory> factory) {
  // Being first lets this factory win every lookup by name or id over those already held.
  if (factory) m_factories.insert(m_factories.begin(), std::move(factory));
}

bool FactoryRegistry::removeAlgorithmFactory(AlgorithmFactory const* factory) {
  // Only the address is compared, so an unknown pointer is not followed. Erasing the entry
  // destroys the factory, and its descriptors go with it.
  return std::erase_if(m_factories, [factory](auto const& f) { return f.get() == factory; }) > 0;
}

// The pointers are borrowed and end with their factory, through removal or clear.
std::vector<AlgorithmFactory*> FactoryRegistry::algorithmFactories() const {
  std::vector<AlgorithmFactory*> out;
  for (auto const& f : m_factories) out.push_back(f.get());
  return out;
}

AlgorithmFactory* FactoryRegistry::algorithmFactory(std::string const& name) const {
  for (auto const& f : m_factories)
    if (f->name() == name) return f.get();
  return nullptr;
}

std::vector<AlgorithmFactory::Descriptor const*> FactoryRegistry::algorithmDescriptors(bool includeIo) const {
  std::vector<AlgorithmFactory::Descriptor const*> out;
  for (auto const& f : m_factories)
    for (auto const& d : f->descriptors())
      if (includeIo || !d.isIo) out.push_back(&d);
  return out;
}

AlgorithmFactory::Descriptor const* FactoryRegistry::algorithmDescriptor(std::string const& id) const {
  // IO descriptors are included, so the caller checks isIo if the kind matters.
  for (auto const& f : m_factories)
    if (auto const* d = f->algorithmDescriptor(id, true)) return d;
  return nullptr;
}

std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(std::string const& id, DataList const& data) const {
  // The first factory that knows the id settles the result: if its creation fails, null is
  // returned and a later factory with the same id is not tried.
  for (auto const& f : m_factories)
    if (f->algorithmDescriptor(id, true)) return f->instantiateAlgorithm(id, data);
  return nullptr;
}

// Destroys the factories, so factory and descriptor pointers handed out before become invalid.
void FactoryRegistry::clear() { m_factories.clear(); }

void FactoryRegistry::addAlgorithmControllerFactory(AlgorithmControllerFactory const* factory) {
  if (!factory) return;
  // Adding a factory twice keeps its first position, so it is asked once per algorithm and a
  // single removal is enough.
  if (std::find(m_controllerFactories.begin(), m_controllerFactories.end(), factory) == m_controllerFactories.end())
    m_controllerFactories.push_back(factory);
}

void FactoryRegistry::removeAlgorithmControllerFactory(AlgorithmControllerFactory const* factory) {
  // Must happen before the owner destroys the factory, because createAlgorithmController calls
  // through the stored pointer.
  std::erase(m_controllerFactories, factory);
}

AlgorithmController* FactoryRegistry::createAlgorithmController(Algorithm* algorithm) const {
  if (!algorithm) return nullptr;
  // A null from one factory means the next is asked, so the order of adding decides between
  // several that could serve the algorithm.
  for (AlgorithmControllerFactory const* f : m_controllerFactories)
    if (AlgorithmController* c = f->create(algorithm)) return c;
  return nullptr;
}

}  // namespace Tessarin
