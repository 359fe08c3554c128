// The whole-or-nothing commit stopped at every one of its steps, as a kill would stop it: the next recovery leaves
// the folder exactly as before the commit (not finished) or exactly as after it (finished), never a mixture,
// and a recovery stopped half-way and run again gets there too.
#include <gtest/gtest.h>

#include "Core/Filesystem.h"
#include "Core/StagingFolder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> contents, every file below a folder

Tree treeOf(fs::path const& dir) {
  Tree out;
  for (auto const& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      out[e.path().lexically_relative(dir).string()] = s.str();
    }
  return out;
}

void write(fs::path const& path, std::string const& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class StagingFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir = Filesystem::createTemporaryDirectory("staging-test");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    Filesystem::StagingFolder::setStepHookForTesting(nullptr);
    fs::remove_all(m_dir);
  }

  /// The earlier run's files: two that the commit replaces (one nested), one it leaves alone.
  Tree const before{{"volume.nrrd", "earlier volume"}, {"mats/P_CV.txt", "earlier matrices"}, {"keep.txt", "kept"}};
  /// The new run's files: the two replacements and two of new names (one in a new folder).
  Tree const staged{{"volume.nrrd", "new volume"},
                    {"mats/P_CV.txt", "new matrices"},
                    {"volume.tsr", "new native file"},
                    {"extra/coefficients.txt", "new coefficients"}};
  Tree after() const {
    Tree t = before;
    for (auto const& [k, v] : staged) t[k] = v;
    return t;
  }

  /// Sets up the earlier files, stages the new ones and commits, with the hook stopping the `stop`-th step
  /// (counting from 0; none when it is past the last). Returns the steps seen, in order.
  std::vector<std::string> commitStoppedAt(int stop, bool& finished) {
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    for (auto const& [k, v] : before) write(fs::path(m_dir) / k, v);
    std::vector<std::string> steps;
    finished = false;
    Filesystem::StagingFolder folder(m_dir);
    std::string error;
    EXPECT_FALSE(folder.open(error).empty()) << error;
    std::vector<std::string> names;
    for (auto const& [k, v] : staged) {
      write(fs::path(folder.path()) / k, v);
      names.push_back(k);
    }
    EXPECT_EQ(folder.files(), names);
    Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
      steps.emplace_back(step);
      if (static_cast<int>(steps.size()) - 1 != stop) return false;
      // Stopped after the marker was written: the commit counts as done.
      finished = std::find(steps.begin(), steps.end() - 1, "write marker") != steps.end() - 1;
      return true;
    });
    std::vector<std::string> written;
    bool const committed = folder.commit(names, written, error);
    if (committed) {
      folder.finish();
      if (static_cast<int>(steps.size()) <= stop) finished = true;
    }
    Filesystem::StagingFolder::setStepHookForTesting(nullptr);
    return steps;
  }

  std::string m_dir;
};

TEST_F(StagingFolderTest, AKillAtAnyStepOfACommitIsFinishedOrUndoneWhole) {
  bool finished = false;
  std::vector<std::string> const all = commitStoppedAt(1000, finished);
  ASSERT_TRUE(finished);
  EXPECT_EQ(treeOf(m_dir), after());
  // journal, 2 put aside, 4 move in, flush, marker, 5 removal steps
  ASSERT_GE(all.size(), 13u) << testing::PrintToString(all);

  for (int stop = 0; stop < static_cast<int>(all.size()); ++stop) {
    SCOPED_TRACE("stopped before step " + std::to_string(stop) + " (" + all[static_cast<std::size_t>(stop)] + ")");
    commitStoppedAt(stop, finished);
    // The next run into the folder recovers what the killed one left.
    Filesystem::recoverStagingFolders(m_dir);
    EXPECT_EQ(treeOf(m_dir), finished ? after() : before);
    for (auto const& e : fs::directory_iterator(m_dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(Filesystem::StagingFolder::kPrefix)) << e.path();
  }
}

// The same kills, then a recovery that is itself killed at each of its steps and run once more.
TEST_F(StagingFolderTest, AStoppedRecoveryRunAgainEndsTheSame) {
  bool finished = false;
  std::vector<std::string> const all = commitStoppedAt(1000, finished);
  for (int stop = 0; stop < static_cast<int>(all.size()); ++stop) {
    for (int again = 0;; ++again) {
      SCOPED_TRACE("commit stopped at " + all[static_cast<std::size_t>(stop)] + ", recovery at its step " +
                   std::to_string(again));
      commitStoppedAt(stop, finished);
      int seen = 0;
      Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view) { return seen++ == again; });
      Filesystem::recoverStagingFolders(m_dir);
      Filesystem::StagingFolder::setStepHookForTesting(nullptr);
      Filesystem::recoverStagingFolders(m_dir);
      EXPECT_EQ(treeOf(m_dir), finished ? after() : before);
      if (seen <= again) break;  // the recovery ran to its end before the stop
    }
  }
}

// A commit that cannot move a file (a folder stands in the way of one name) moves none: the earlier files keep
// their contents, the new files of new names are not left behind, and the staging folder goes.
TEST_F(StagingFolderTest, AFailedCommitLeavesTheEarlierFiles) {
  for (auto const& [k, v] : before) write(fs::path(m_dir) / k, v);
  fs::create_directories(fs::path(m_dir) / "zz.txt");
  Filesystem::StagingFolder folder(m_dir);
  std::string error;
  ASSERT_FALSE(folder.open(error).empty()) << error;
  std::vector<std::string> names;
  for (auto const& [k, v] : staged) {
    write(fs::path(folder.path()) / k, v);
    names.push_back(k);
  }
  write(fs::path(folder.path()) / "zz.txt", "blocked");
  names.push_back("zz.txt");
  std::vector<std::string> written;
  EXPECT_FALSE(folder.commit(names, written, error));
  EXPECT_NE(error.find("zz.txt: a folder is in the way"), std::string::npos) << error;
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(treeOf(m_dir), before);
  EXPECT_TRUE(folder.path().empty());
  std::vector<std::string> left;
  for (auto const& e : fs::directory_iterator(m_dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "mats", "volume.nrrd", "zz.txt"}));
}

}  // namespace
