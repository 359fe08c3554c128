#pragma once
// The plug-in's shader sources as the resource repository "TessarinCT"; GPU programs name them
// "TessarinCT/<entry>". Owned by CTPlugin, which registers it during init.
#include "Core/ByteBuffer.h"
#include "Core/Resource.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Tessarin {

class Repository_TessarinCT : public Resource::Repository {
public:
  Repository_TessarinCT();
  ~Repository_TessarinCT() override;

  std::string name() const override;
  bool contains(std::string_view const& name) const override;
  std::optional<ByteBuffer> query(std::string_view const& name) const override;
  std::vector<std::string> entryNames() const override;

private:
  std::unordered_map<std::string, std::vector<ByteBufferView>> m_resources;
};

}  // namespace Tessarin
