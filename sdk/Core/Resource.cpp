/*
 * Keeps one process-wide list of repositories and answers lookups by repository and entry name.
 * Adding and removing take the lock exclusively, while lookups share it and hold it during the
 * call into the repository. A repository must therefore not add or remove one from inside name(),
 * contains() or query(), as that would wait on a lock its own thread holds. The path forms split
 * their argument and pass it to the two-name forms.
 */
#include "Core/Resource.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace Tessarin::Resource {

namespace {
struct Registry {
  // Queries read under a shared lock so that a repository cannot be removed (destroyed) while
  // one of them is answering.
  std::shared_mutex mutex;
  // Non-owning, in registration order; the order decides which of several equal names answers.
  std::vector<Repository const*> repositories;
};
// Never destroyed: repositories owned by plug-in libraries may unregister during exit, after
// this library's statics would be gone.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The caller must hold the mutex. Searching from the back makes the latest addition win; once it
// is removed, an earlier one of the same name answers again.
Repository const* findLocked(Registry const& r, std::string_view name) {
  for (auto it = r.repositories.rbegin(); it != r.repositories.rend(); ++it)
    if ((*it)->name() == name) return *it;
  return nullptr;
}

// "a/b/c" gives "a" and "b/c". The results are views into path and are left unset when there is no
// slash.
bool splitPath(std::string_view path, std::string_view& repository, std::string_view& name) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  repository = path.substr(0, slash);
  name = path.substr(slash + 1);
  return true;
}
}  // namespace

Repository::Repository() = default;
Repository::~Repository() { removeRepository(this); }

void addRepository(Repository const* repository) {
  if (!repository) return;
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (std::find(r.repositories.begin(), r.repositories.end(), repository) == r.repositories.end())
    r.repositories.push_back(repository);
}

void removeRepository(Repository const* repository) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  std::erase(r.repositories, repository);
}

std::optional<ByteBuffer> query(std::string_view const& repository, std::string_view const& name) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto const* repo = findLocked(r, repository);
  if (!repo) return std::nullopt;
  // Only the repository found is asked: if it lacks the entry, an older one of the same name is
  // not tried.
  return repo->query(name);
}

std::optional<ByteBuffer> query(std::string_view const& path) {
  std::string_view repository, name;
  if (!splitPath(path, repository, name)) return std::nullopt;
  return query(repository, name);
}

std::optional<std::string> queryText(std::string_view const& path) {
  auto bytes = query(path);
  if (!bytes) return std::nullopt;
  // Built with an explicit size, so zero bytes inside the entry do not cut the text short.
  return std::string(reinterpret_cast<char const*>(bytes->data()), bytes->size());
}

bool contains(std::string_view const& repository, std::string_view const& name) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  auto const* repo = findLocked(r, repository);
  return repo && repo->contains(name);
}

bool contains(std::string_view const& path) {
  std::string_view repository, name;
  return splitPath(path, repository, name) && contains(repository, name);
}

std::vector<std::string> repositoryNames() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  std::vector<std::string> out;
  for (auto const* repo : r.repositories) out.push_back(repo->name());
  return out;
}

int repositoryCount(std::string_view const& name) {
  // Counts in a copy of the names, after the lock has been released.
  auto names = repositoryNames();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

}  // namespace Tessarin::Resource
