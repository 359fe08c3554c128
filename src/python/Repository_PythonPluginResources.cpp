#include "python/Repository_PythonPluginResources.h"

namespace Tessarin {

namespace CT::Resources {
// Generated at build time from src/python/resources.
std::span<EmbeddedEntry const> pythonPluginResources();
}  // namespace CT::Resources

Repository_PythonPluginResources::Repository_PythonPluginResources()
    : Repository_PythonPluginResources(CT::Resources::makeTable(CT::Resources::pythonPluginResources())) {}

Repository_PythonPluginResources::Repository_PythonPluginResources(CT::Resources::Table table)
    : m_resources(std::move(table)), m_key(CT::Resources::resourceKey()) {}

// Leave the registry before the table goes (the base would do it only afterwards).
Repository_PythonPluginResources::~Repository_PythonPluginResources() { Resource::removeRepository(this); }

std::string Repository_PythonPluginResources::name() const { return "PythonPluginResources"; }

bool Repository_PythonPluginResources::contains(std::string_view const& name) const {
  return m_resources.find(name) != m_resources.end();
}

std::optional<ByteBuffer> Repository_PythonPluginResources::query(std::string_view const& name) const {
  return CT::Resources::query(m_resources, m_key, name, this->name());
}

std::vector<std::string> Repository_PythonPluginResources::entryNames() const {
  return CT::Resources::sortedNames(m_resources);
}

}  // namespace Tessarin
