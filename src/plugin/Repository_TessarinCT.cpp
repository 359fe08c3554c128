#include "plugin/Repository_TessarinCT.h"

namespace Tessarin {

Repository_TessarinCT::Repository_TessarinCT()
    : m_resources(CT::Resources::makeTable(CT::Resources::shaderResources())), m_key(CT::Resources::resourceKey()) {}

// The base destructor would unregister only after the table is gone; a query running meanwhile
// through the registry would read freed memory.
Repository_TessarinCT::~Repository_TessarinCT() { Resource::removeRepository(this); }

std::string Repository_TessarinCT::name() const { return "TessarinCT"; }

bool Repository_TessarinCT::contains(std::string_view const& name) const {
  return m_resources.find(name) != m_resources.end();
}

std::optional<ByteBuffer> Repository_TessarinCT::query(std::string_view const& name) const {
  return CT::Resources::query(m_resources, m_key, name, this->name());
}

std::vector<std::string> Repository_TessarinCT::entryNames() const { return CT::Resources::sortedNames(m_resources); }

}  // namespace Tessarin
