#include "plugin/Repository_TessarinCT.h"

#include <algorithm>

namespace Tessarin {

Repository_TessarinCT::Repository_TessarinCT() = default;

Repository_TessarinCT::~Repository_TessarinCT() { Resource::removeRepository(this); }

std::string Repository_TessarinCT::name() const { return "TessarinCT"; }

bool Repository_TessarinCT::contains(std::string_view const& name) const {
  return m_resources.count(std::string(name)) != 0;
}

std::optional<ByteBuffer> Repository_TessarinCT::query(std::string_view const& name) const {
  auto it = m_resources.find(std::string(name));
  if (it == m_resources.end()) return std::nullopt;
  size_t total = 0;
  for (auto const& block : it->second) total += block.size();
  ByteBuffer out(total);
  size_t offset = 0;
  for (auto const& block : it->second) {
    std::copy(block.data(), block.data() + block.size(), out.data() + offset);
    offset += block.size();
  }
  return out;
}

std::vector<std::string> Repository_TessarinCT::entryNames() const {
  std::vector<std::string> out;
  for (auto const& [name, blocks] : m_resources) out.push_back(name);
  return out;
}

}  // namespace Tessarin
