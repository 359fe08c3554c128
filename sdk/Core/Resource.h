#pragma once
// The host's registry of named resources. A repository holds entries by name; the registry
// reaches them as "<repository>/<entry>". Shader sources, data tables and scripts carried inside
// plug-in libraries are reached this way. Repositories are owned by whoever created them and
// leave the registry when they are destroyed. Log category "Core.Resource".
#include "Core/ByteBuffer.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tessarin::Resource {

class Repository {
public:
  Repository();
  /// Removes the repository from the registry.
  virtual ~Repository();
  Repository(Repository const&) = delete;
  Repository& operator=(Repository const&) = delete;

  virtual std::string name() const = 0;
  /// Whether an entry of exactly this name exists; the repository name is not part of it.
  virtual bool contains(std::string_view const& name) const = 0;
  /// The plain bytes of the entry, or nothing when it is absent or cannot be read.
  virtual std::optional<ByteBuffer> query(std::string_view const& name) const = 0;
  /// Names of every entry.
  virtual std::vector<std::string> entryNames() const = 0;
};

/// Makes the repository reachable by its name; the caller keeps ownership. Adding the same
/// repository twice has no effect. Of several repositories with one name the latest added answers.
void addRepository(Repository const* repository);
/// Makes it unreachable; unknown repositories are ignored.
void removeRepository(Repository const* repository);

/// The entry `name` of the registered repository called `repository`.
std::optional<ByteBuffer> query(std::string_view const& repository, std::string_view const& name);
/// The same for a path "<repository>/<entry>" (split at the first "/").
std::optional<ByteBuffer> query(std::string_view const& path);
/// query() as text.
std::optional<std::string> queryText(std::string_view const& path);
bool contains(std::string_view const& repository, std::string_view const& name);
bool contains(std::string_view const& path);

/// Names of the registered repositories, in registration order (a name may repeat).
std::vector<std::string> repositoryNames();
/// How many registered repositories are called `name`.
int repositoryCount(std::string_view const& name);

}  // namespace Tessarin::Resource
