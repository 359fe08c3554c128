/*
 * Exercises the process-wide registry that finds resources by repository name and entry name.
 * Small map-backed repositories are registered by address, queried by a joined path or by two
 * separate names, and removed again. The registry does not own them: they live on the test's stack
 * or in a unique_ptr, and destroying one also takes it out of the registry. As the registry is
 * shared, each test uses its own repository name.
 */
#include "Core/Resource.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

using namespace Tessarin;

namespace {

// Answers from a map with exact, case-sensitive keys. An entry name may contain "/", since the
// whole name is the key.
class MapRepository : public Resource::Repository {
public:
  MapRepository(std::string name, std::map<std::string, std::string> entries)
      : m_name(std::move(name)), m_entries(std::move(entries)) {}
  std::string name() const override { return m_name; }
  bool contains(std::string_view const& n) const override { return m_entries.count(std::string(n)) != 0; }
  // An unknown name gives nullopt, which stays distinct from an entry that exists but is empty.
  std::optional<ByteBuffer> query(std::string_view const& n) const override {
    auto it = m_entries.find(std::string(n));
    if (it == m_entries.end()) return std::nullopt;
    return ByteBuffer(it->second);
  }
  std::vector<std::string> entryNames() const override {
    std::vector<std::string> out;
    for (auto const& [k, v] : m_entries) out.push_back(k);
    return out;
  }

private:
  std::string m_name;
  std::map<std::string, std::string> m_entries;
};

}  // namespace

TEST(ResourceTest, QueriesReachRegisteredRepositoriesByName) {
  MapRepository shaders("TestShaders", {{"A.frag", "void main(){}"}, {"Legacy/B.vert", "b"}});
  EXPECT_FALSE(Resource::query("TestShaders", "A.frag"));  // not registered yet
  Resource::addRepository(&shaders);
  // Adding the same address again must not create a second registration, so one removal is enough
  // further down.
  Resource::addRepository(&shaders);  // no effect
  EXPECT_EQ(Resource::repositoryCount("TestShaders"), 1);

  struct Case {
    std::string path;
    std::optional<std::string> text;
  };
  // "TestShaders/Legacy/B.vert" splits into the repository "TestShaders" and the entry
  // "Legacy/B.vert"; "legacy" fails on its case alone. The later rows cover an empty entry name, a
  // path without a separator, an unknown repository and an empty path.
  std::vector<Case> cases = {
      {"TestShaders/A.frag", "void main(){}"},
      {"TestShaders/Legacy/B.vert", "b"},  // only the first "/" separates the repository
      {"TestShaders/legacy/B.vert", std::nullopt},
      {"TestShaders/", std::nullopt},
      {"TestShaders", std::nullopt},
      {"Other/A.frag", std::nullopt},
      {"", std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Resource::queryText(c.path), c.text) << c.path;
    // contains has to agree with queryText for each path, found or not.
    EXPECT_EQ(Resource::contains(c.path), c.text.has_value()) << c.path;
  }
  auto bytes = Resource::query("TestShaders", "Legacy/B.vert");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 1u);

  Resource::removeRepository(&shaders);
  EXPECT_FALSE(Resource::query("TestShaders/A.frag"));
  Resource::removeRepository(&shaders);  // unknown: ignored
}

TEST(ResourceTest, DestroyedRepositoryLeavesTheRegistryAndReplacementKeepsOne) {
  auto first = std::make_unique<MapRepository>("Replaced", std::map<std::string, std::string>{{"x", "1"}});
  Resource::addRepository(first.get());
  EXPECT_EQ(Resource::queryText("Replaced/x"), "1");

  // What a plug-in does on a second init: destroy the held repository, then register the new one.
  auto second = std::make_unique<MapRepository>("Replaced", std::map<std::string, std::string>{{"x", "2"}});
  // The assignment destroys the old repository, and that alone must unregister it, as nothing here
  // calls removeRepository. The new one is registered afterwards; if the old one had stayed, the
  // count below would be 2.
  first = std::move(second);
  Resource::addRepository(first.get());
  EXPECT_EQ(Resource::repositoryCount("Replaced"), 1);
  EXPECT_EQ(Resource::queryText("Replaced/x"), "2");

  first.reset();
  EXPECT_EQ(Resource::repositoryCount("Replaced"), 0);
  EXPECT_FALSE(Resource::queryText("Replaced/x"));
}

TEST(ResourceTest, LatestRepositoryOfANameAnswers) {
  MapRepository a("Twice", {{"e", "a"}});
  MapRepository b("Twice", {{"e", "b"}});
  Resource::addRepository(&a);
  Resource::addRepository(&b);
  // A later repository hides an earlier one of the same name without replacing it, so removing b
  // brings back a's answer.
  EXPECT_EQ(Resource::queryText("Twice/e"), "b");
  Resource::removeRepository(&b);
  // a is still registered at this point and leaves the registry when it is destroyed at the end of
  // the test.
  EXPECT_EQ(Resource::queryText("Twice/e"), "a");
}
