// The run's writers write through the staging folder's own descriptor: whoever may rename entries of the output
// folder (a shared folder without the sticky bit) and swaps the staging folder for a link to another folder
// after it was made, before the writers run or between two of them, leads no file there, with /proc or without. Nothing outside --output changes; the run
// hands over its own files, or fails.
#include "app/RunSupport.h"

#include "Core/Filesystem.h"
#include "Core/StagingFolder.h"
#include "Lib/DataList.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/PointCloud.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace StagedWritesTestDetail {

/// Every file, folder and link below `dir` (hidden ones too), with contents and link targets.
std::map<std::string, std::string> everythingBelow(fs::path const& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string const key = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) out[key] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[key] = "/";
    else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out[key] = s.str();
    }
  }
  return out;
}

std::string slurpFile(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(fs::path const& p, std::string const& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::unique_ptr<SharedImageSet> smallVolume() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(4, 3, 2), 1);
  for (std::size_t k = 0; k < mem->elementCount(); ++k) mem->pointer()[k] = float(k);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  set->setName("volume");
  return set;
}

class StagedWritesTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string const dir = Filesystem::createTemporaryDirectory("staged-writes-test");
    ASSERT_FALSE(dir.empty());
    m_dir = dir;
    m_out = m_dir / "out";
    m_elsewhere = m_dir / "elsewhere";
    writeFile(m_out / "earlier.txt", "earlier");
    // Namesakes of the run's files, and of the temporary files its writers make first.
    writeFile(m_elsewhere / "volume.nrrd", "not the run's volume");
    writeFile(m_elsewhere / "note.txt", "not the run's note");
    writeFile(m_elsewhere / "beads.txt", "not the run's beads");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  /// The staging folder's name in the output folder (the only hidden folder there).
  fs::path stagingIn(fs::path const& folder) const {
    for (auto const& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(Filesystem::StagingFolder::kPrefix, 0) == 0) return e.path();
    return {};
  }

  std::string saveWithASwap(bool afterFirst);

  fs::path m_dir, m_out, m_elsewhere;
};

/// Saves a volume, a point cloud and a text file through an OutputWriter into the output folder, with its staging
/// folder swapped for a link to the other folder before the writes (`afterFirst` false) or between the first
/// file and the next ones, and commits. What went wrong, one line each; empty when nothing did.
std::string StagedWritesTest::saveWithASwap(bool afterFirst) {
  std::ostringstream wrong;
  auto const before = everythingBelow(m_elsewhere);
  auto volume = smallVolume();
  PointCloud beads;
  beads.addPoint(Eigen::Vector3d(1, 2, 3));
  beads.setName("beads");
  {
    App::OutputWriter writer(m_out.string());
    if (writer.stagingFolder().empty()) return "no staging folder";
    fs::path const staging = stagingIn(m_out);
    if (staging.empty()) return "the staging folder is not in the output folder";
    auto swap = [&] {
      fs::rename(staging, m_out / "moved-away");
      fs::create_directory_symlink(m_elsewhere, staging);
    };
    if (!afterFirst) swap();
    bool saved = writer.save(DataList{volume.get()}, "output");
    if (afterFirst) swap();
    saved = saved && writer.save(DataList{&beads}, "output") &&
            writer.saveFile("note.txt", [](std::string const& path) {
              // A writer of the host's own, reaching the folder through its anchor.
              return Filesystem::writeFileAtomic(path, std::string_view("the run's note"));
            });
    bool const committed = saved && writer.commit();
    if (everythingBelow(m_elsewhere) != before)
      wrong << "the other folder changed: " << testing::PrintToString(everythingBelow(m_elsewhere)) << "\n";

    // The link is whoever swapped it in's; the run's own folder, where they moved it, is emptied.
    if (!fs::is_symlink(staging)) wrong << "the link is gone\n";
    fs::remove(staging);
    fs::remove_all(m_out / "moved-away");
    auto const out = everythingBelow(m_out);
    if (committed) {
      std::vector<std::string> const expected{(m_out / "volume.nrrd").string(), (m_out / "beads.txt").string(),
                                              (m_out / "note.txt").string()};
      if (writer.written() != expected) wrong << "written: " << testing::PrintToString(writer.written()) << "\n";
      if (out.size() != 4u) wrong << "the output folder holds " << testing::PrintToString(out) << "\n";
      if (slurpFile(m_out / "note.txt") != "the run's note") wrong << "note.txt is not the run's\n";
      if (slurpFile(m_out / "beads.txt").substr(0, 2) != "1\n") wrong << "beads.txt is not the run's\n";
      if (slurpFile(m_out / "earlier.txt") != "earlier") wrong << "earlier.txt changed\n";
      auto loaded = IO::loadImageSet((m_out / "volume.nrrd").string());
      if (!loaded || loaded->size() != 1 || loaded->mem(0)->size() != Eigen::Vector3i(4, 3, 2))
        wrong << "volume.nrrd is not the run's\n";
    } else {
      if (!writer.written().empty()) wrong << "a failed save lists files\n";
      if (out != (std::map<std::string, std::string>{{"earlier.txt", "earlier"}}))
        wrong << "the output folder holds " << testing::PrintToString(out) << "\n";
    }
  }
  if (everythingBelow(m_elsewhere) != before) wrong << "the other folder changed after the run\n";
  return wrong.str();
}

TEST_F(StagedWritesTest, AStagingFolderSwappedForALinkLeadsNoFileElsewhere) {
  EXPECT_EQ(saveWithASwap(false), "");
  fs::remove_all(m_out);
  writeFile(m_out / "earlier.txt", "earlier");
  EXPECT_EQ(saveWithASwap(true), "");
}

// A writer that looks at its folder and at its file by their paths before and after it writes (as the matrix
// save does, which the demo runs): with the staging folder swapped for a link, a FIFO or a file, or taken away,
// it sees them through the folder's descriptor, as it writes, so the run saves its file rather than reporting
// that an output folder which is there does not exist.
TEST_F(StagedWritesTest, AWriterThatChecksItsFolderSeesTheStagingFolderThroughItsDescriptor) {
  struct Case {
    char const* what;
    std::function<void(fs::path const&)> putInPlace;
  };
  auto const before = everythingBelow(m_elsewhere);
  for (Case const& c : {Case{"a link to another folder", [&](fs::path const& p) { fs::create_directory_symlink(m_elsewhere, p); }},
                        Case{"a FIFO", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
                        Case{"a file", [](fs::path const& p) { writeFile(p, "a file"); }},
                        Case{"nothing", [](fs::path const&) {}}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_out);
    writeFile(m_out / "earlier.txt", "earlier");
    App::OutputWriter writer(m_out.string());
    fs::path const staging = writer.stagingFolder();
    ASSERT_FALSE(staging.empty());
    fs::rename(staging, m_dir / "moved-away");
    c.putInPlace(staging);
    bool const saved = writer.saveFile("P_CV.txt", [](std::string const& path) {
      Filesystem::Path const folder = Filesystem::Path(path).parentPath();
      return Filesystem::Directory::createRecursive(folder) && Filesystem::Directory::exists(folder) &&
             Filesystem::writeFileAtomic(path, std::string_view("the run's matrices")) && Filesystem::isFile(path) &&
             Filesystem::exists(path);
    });
    EXPECT_TRUE(saved);
    EXPECT_TRUE(saved && writer.commit());
    EXPECT_EQ(slurpFile(m_out / "P_CV.txt"), "the run's matrices");
    EXPECT_EQ(everythingBelow(m_elsewhere), before);
    fs::remove(staging);
    fs::remove_all(m_dir / "moved-away");
  }
}

// Another program puts its own file in the place of one the run has just moved in, after the commit checked it:
// the path is not handed over as the run's, and the warning says that the file was replaced, not the folder.
TEST_F(StagedWritesTest, AFileReplacedRightAfterItsMoveInIsNamedAsReplaced) {
  App::OutputWriter writer(m_out.string());
  ASSERT_TRUE(writer.saveFile("note.txt", [](std::string const& path) {
    return Filesystem::writeFileAtomic(path, std::string_view("the run's note"));
  }));
  Filesystem::StagingFolder::setStepHookForTesting([&](std::string_view step) {
    if (step == "write marker") {
      writeFile(m_dir / "other.tmp", "another program's note");
      fs::rename(m_dir / "other.tmp", m_out / "note.txt");
    }
    return false;
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool const committed = writer.commit();
  std::string const err = testing::internal::GetCapturedStderr();
  std::string const out = testing::internal::GetCapturedStdout();
  Filesystem::StagingFolder::setStepHookForTesting(nullptr);
  EXPECT_TRUE(committed) << err;
  EXPECT_EQ(out.find("note.txt"), std::string::npos) << out;
  EXPECT_EQ(err, "tessarin: warning: " + (m_out / "note.txt").string() +
                     " no longer leads to the file this run saved: another program replaced it (or a folder on its "
                     "way) right after this run moved it in\n");
  EXPECT_EQ(slurpFile(m_out / "note.txt"), "another program's note");
}

// The same where the system has no /proc (a chroot, a minimal container): in a mount namespace of its own with an
// empty file system over /proc, the writers still reach the staging folder by its descriptor alone.
TEST_F(StagedWritesTest, WithoutProcASwappedStagingFolderLeadsNoFileElsewhere) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(result[0]);
    auto say = [&](std::string const& text) {
      [[maybe_unused]] auto n = ::write(result[1], text.data(), text.size());
      ::_exit(0);
    };
    // The run prints its paths; the parent reads only the pipe.
    if (int const devNull = ::open("/dev/null", O_WRONLY); devNull >= 0) ::dup2(devNull, 1);
    if (::unshare(CLONE_NEWNS) != 0) say("skip: no mount namespace: " + std::string(std::strerror(errno)));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, "size=16k") != 0)
      say("skip: cannot hide /proc: " + std::string(std::strerror(errno)));
    if (fs::exists("/proc/self/fd")) say("/proc/self/fd is still there");
    std::string wrong = saveWithASwap(false);
    fs::remove_all(m_out);
    writeFile(m_out / "earlier.txt", "earlier");
    wrong += saveWithASwap(true);
    say(wrong.empty() ? "ok" : wrong);
  }
  ::close(result[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (text.starts_with("skip: ")) GTEST_SKIP() << text.substr(6);
  EXPECT_EQ(text, "ok");
}

}  // namespace StagedWritesTestDetail
