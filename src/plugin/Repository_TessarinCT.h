#pragma once
// The plug-in's GPU program sources as the resource repository "TessarinCT"; programs name them
// "TessarinCT/<entry>" ("FourierRampFilter.frag", "Legacy/ConeBeamForward.vert"). The entries are
// the files of src/shaders/, embedded compressed and enciphered at build time (see
// Resources/EmbeddedResources.h). Owned by CTPlugin, which registers it during init.
// Tested in tests/plugin/RepositoryTest.cpp.
#include "Core/ByteBuffer.h"
#include "Core/Cryptography.h"
#include "Core/Resource.h"
#include "Resources/EmbeddedResources.h"

#include <optional>
#include <string>
#include <vector>

namespace Tessarin {

class Repository_TessarinCT : public Resource::Repository {
public:
  /// Builds the table over the embedded entries and reads the key setting; registers nothing.
  Repository_TessarinCT();
  /// Leaves the registry before the table goes.
  ~Repository_TessarinCT() override;

  std::string name() const override;
  /// Exact, case-sensitive entry name without the repository prefix; deciphers nothing.
  bool contains(std::string_view const& name) const override;
  /// The source bytes, deciphered anew on every call; empty with an error line in
  /// "Core.Resource.Repository" when the entry cannot be deciphered.
  std::optional<ByteBuffer> query(std::string_view const& name) const override;
  /// Sorted entry names.
  std::vector<std::string> entryNames() const override;

private:
  CT::Resources::Table m_resources;
  std::optional<Cryptography::Key> m_key;
};

}  // namespace Tessarin
