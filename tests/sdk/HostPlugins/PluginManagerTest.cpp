/*
 * Drives the plug-in manager with in-process fakes, so dependency order, refusals and destruction
 * can be checked without library files. Each test adds fakes in a chosen load order and calls
 * initialize, then compares entry statuses, log entries and a shared journal. The fakes write to
 * the journal from init and from their destructor, so the journal has to outlive the manager that
 * owns them. It is therefore declared first in each test that uses one.
 */
#include "Core/Log.h"
#include "Core/PluginManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tessarin;

namespace {

// Records init and destruction of in-process plug-ins.
struct Journal {
  std::vector<std::string> events;
};

// Holds the journal by reference and writes to it even while being destroyed, so it must not
// outlive it.
class FakePlugin : public PluginBase {
public:
  FakePlugin(Journal& journal, std::string id, std::vector<std::string> deps, bool throwInInit = false)
      : m_journal(journal), m_id(std::move(id)), m_deps(std::move(deps)), m_throw(throwInInit) {}
  ~FakePlugin() override { m_journal.events.push_back("destroy " + m_id); }
  std::vector<std::string> dependencies() const override { return m_deps; }
  int init() override {
    // Recorded before the throw, so a failing init still shows up in the journal.
    m_journal.events.push_back("init " + m_id);
    if (m_throw) throw std::runtime_error("registry full");
    return 0;
  }

private:
  Journal& m_journal;
  std::string m_id;
  std::vector<std::string> m_deps;
  bool m_throw;
};

struct Spec {
  std::string id;
  std::vector<std::string> deps;
  bool throwInInit = false;
};

// The order of specs is the load order, which decides between plug-ins that are ready at the same
// time.
void add(PluginManager& m, Journal& j, std::vector<Spec> const& specs) {
  for (auto const& s : specs) m.addPlugin(s.id, std::make_unique<FakePlugin>(j, s.id, s.deps, s.throwInInit));
}

// An unknown id reads as Pending, so a test expecting a refusal cannot pass just because the entry
// is absent.
PluginManager::Status statusOf(PluginManager const& m, std::string const& id) {
  for (auto const& e : m.entries())
    if (e.id == id) return e.status;
  return PluginManager::Status::Pending;
}

}  // namespace

TEST(PluginManagerTest, InitialisesAfterDependenciesAndDestroysInReverse) {
  // Declared outside the inner block so that the destroy events written by the manager's
  // destructor can be read afterwards.
  Journal j;
  {
    PluginManager m;
    // CT comes first in load order but needs the others.
    add(m, j, {{"CT", {"Reg", "ML"}}, {"ML", {}}, {"Reg", {"Base"}}, {"Base", {}}});
    EXPECT_EQ(m.initialize(), 4);
    // The next to start is the earliest added whose dependencies have all started. CT waits for
    // Reg and ML, so ML goes first; Reg waits for Base, so Base follows, then Reg and at last CT.
    // A depth-first walk from CT would have begun with Base instead.
    EXPECT_EQ(m.loadedIds(), (std::vector<std::string>{"ML", "Base", "Reg", "CT"}));
    EXPECT_NE(m.plugin("CT"), nullptr);
  }
  EXPECT_EQ(j.events, (std::vector<std::string>{"init ML", "init Base", "init Reg", "init CT", "destroy CT",
                                                "destroy Reg", "destroy Base", "destroy ML"}));
}

TEST(PluginManagerTest, MissingDependencyRefusesThePluginAndItsDependents) {
  Journal j;
  PluginManager m;
  add(m, j, {{"CT", {"Reg", "Seg"}}, {"Reg", {}}, {"Viewer", {"CT"}}});
  Log::ScopedCapture capture;
  EXPECT_EQ(m.initialize(), 1);
  // The entry and its status remain after the refused plug-in itself has been destroyed.
  EXPECT_EQ(statusOf(m, "CT"), PluginManager::Status::MissingDependency);
  EXPECT_EQ(statusOf(m, "Viewer"), PluginManager::Status::MissingDependency);
  // The wording separates a dependency that was never added (Seg) from one that was present but
  // refused (CT), so a chain of refusals can be traced to its root.
  EXPECT_TRUE(capture->contains(4, "Core.PluginManager", "Plug-in 'CT': depends on 'Seg', which is not loaded"));
  EXPECT_TRUE(capture->contains(4, "Core.PluginManager", "'Viewer': depends on 'CT', which was refused"));
  EXPECT_EQ(m.loadedIds(), std::vector<std::string>{"Reg"});
  EXPECT_EQ(m.plugin("CT"), nullptr);
  // Refused plug-ins are destroyed at once and never initialised.
  EXPECT_EQ(j.events, (std::vector<std::string>{"destroy CT", "init Reg", "destroy Viewer"}));
}

TEST(PluginManagerTest, CyclesDuplicatesAndFailingInit) {
  Journal j;
  PluginManager m;
  // A and B wait for each other, and Self is a cycle of one. Bad throws from init and takes
  // NeedsBad down with it. Ok depends on nothing and must start in spite of the rest.
  add(m, j, {{"A", {"B"}}, {"B", {"A"}}, {"Self", {"Self"}}, {"Bad", {}, true}, {"NeedsBad", {"Bad"}}, {"Ok", {}}});
  Log::ScopedCapture capture;
  // Added under the taken id "Ok", but it would sign its journal events as "Ok2", which keeps the
  // two apart. The capture is opened before this call because the refusal is logged here, not in
  // initialize.
  EXPECT_FALSE(m.addPlugin("Ok", std::make_unique<FakePlugin>(j, "Ok2", std::vector<std::string>{})));
  EXPECT_EQ(m.initialize(), 1);
  EXPECT_EQ(statusOf(m, "A"), PluginManager::Status::DependencyCycle);
  EXPECT_EQ(statusOf(m, "B"), PluginManager::Status::DependencyCycle);
  EXPECT_EQ(statusOf(m, "Self"), PluginManager::Status::DependencyCycle);
  EXPECT_EQ(statusOf(m, "Bad"), PluginManager::Status::InitFailed);
  EXPECT_EQ(statusOf(m, "NeedsBad"), PluginManager::Status::MissingDependency);
  EXPECT_TRUE(capture->contains(4, "Core.PluginManager", "Plug-in 'Bad': init threw: registry full"));
  EXPECT_TRUE(capture->contains(4, "Core.PluginManager", "plug-in id 'Ok' is already present"));
  EXPECT_EQ(m.loadedIds(), std::vector<std::string>{"Ok"});
  // A plug-in whose init threw stays alive (its partial registrations may point into it) until unload.
  m.unloadAll();
  // Bad's init ran before Ok's, so in reverse order Bad goes last. Had it been destroyed when init
  // threw, "destroy Ok" would be the last event.
  EXPECT_EQ(j.events.back(), "destroy Bad");
}

TEST(PluginManagerTest, MissingFolderIsAnErrorNamingIt) {
  PluginManager m;
  Log::ScopedCapture capture;
  // A missing folder is reported through the log and a count of 0, not through an exception.
  EXPECT_EQ(m.loadFolder("/nonexistent/plugin/folder"), 0);
  EXPECT_TRUE(capture->contains(4, "Core.PluginManager", "/nonexistent/plugin/folder"));
}
