#pragma once
// The Python plug-in's built-in resources, repository "PythonPluginResources": one entry,
// "Tools/find_libpython.py", the helper that start-up runs with a Python executable to learn the
// path of its runtime library. Stored like the CT plug-in's resources (compressed, enciphered
// under the key setting TESSARIN_RESOURCE_KEY; see Resources/EmbeddedResources.h).
// Start-up makes it as a short-lived local object and does not register it.
// Tested in tests/python/PythonResourcesTest.cpp.
#include "Core/Cryptography.h"
#include "Core/Resource.h"
#include "Resources/EmbeddedResources.h"

#include <optional>
#include <string>
#include <vector>

namespace Tessarin {

class Repository_PythonPluginResources : public Resource::Repository {
public:
  Repository_PythonPluginResources();
  /// Over another entry table (tests); the key setting is read as for the built-in one.
  explicit Repository_PythonPluginResources(CT::Resources::Table table);
  ~Repository_PythonPluginResources() override;

  std::string name() const override;
  /// Exact, case-sensitive entry name.
  bool contains(std::string_view const& name) const override;
  /// The plain bytes; nothing for an unknown name (silently) or an entry that cannot be
  /// deciphered (error line in "Core.Resource.Repository").
  std::optional<ByteBuffer> query(std::string_view const& name) const override;
  std::vector<std::string> entryNames() const override;

private:
  CT::Resources::Table m_resources;
  std::optional<Cryptography::Key> m_key;
};

}  // namespace Tessarin
