// The run's writers write through the staging folder's own descriptor: whoever may rename entries of the output
// folder (a shared folder without the sticky bit) and swaps the staging folder for a link to another folder
// after it was made and before the writers run leads no file there. Nothing outside --output changes; the run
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

#include <cstdio>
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

  fs::path m_dir, m_out, m_elsewhere;
};

TEST_F(StagedWritesTest, AStagingFolderSwappedForALinkBeforeTheWritesLeadsNoFileElsewhere) {
  auto const before = everythingBelow(m_elsewhere);
  auto volume = smallVolume();
  PointCloud beads;
  beads.addPoint(Eigen::Vector3d(1, 2, 3));
  beads.setName("beads");
  {
    App::OutputWriter writer(m_out.string());
    ASSERT_FALSE(writer.stagingFolder().empty());
    fs::path const staging = stagingIn(m_out);
    ASSERT_FALSE(staging.empty());
    // Swapped between its making and the writes.
    fs::rename(staging, m_out / "moved-away");
    fs::create_directory_symlink(m_elsewhere, staging);

    bool const saved = writer.save(DataList{volume.get(), &beads}, "output") &&
                       writer.saveFile("note.txt", [](std::string const& path) {
                         std::ofstream out(path, std::ios::binary);
                         out << "the run's note";
                         return static_cast<bool>(out);
                       });
    bool const committed = saved && writer.commit();
    EXPECT_EQ(everythingBelow(m_elsewhere), before);

    // The link is whoever swapped it in's; the run's own folder, where they moved it, is emptied.
    EXPECT_TRUE(fs::is_symlink(staging));
    fs::remove(staging);
    fs::remove_all(m_out / "moved-away");
    auto const out = everythingBelow(m_out);
    if (committed) {
      std::vector<std::string> const expected{(m_out / "volume.nrrd").string(), (m_out / "beads.txt").string(),
                                              (m_out / "note.txt").string()};
      EXPECT_EQ(writer.written(), expected);
      EXPECT_EQ(out.size(), 4u) << testing::PrintToString(out);
      EXPECT_EQ(slurpFile(m_out / "note.txt"), "the run's note");
      EXPECT_EQ(slurpFile(m_out / "beads.txt").substr(0, 2), "1\n");
      EXPECT_EQ(slurpFile(m_out / "earlier.txt"), "earlier");
      auto loaded = IO::loadImageSet((m_out / "volume.nrrd").string());
      ASSERT_TRUE(loaded);
      ASSERT_EQ(loaded->size(), 1);
      EXPECT_EQ(loaded->mem(0)->size(), Eigen::Vector3i(4, 3, 2));
    } else {
      EXPECT_TRUE(writer.written().empty());
      EXPECT_EQ(out, (std::map<std::string, std::string>{{"earlier.txt", "earlier"}}));
    }
  }
  EXPECT_EQ(everythingBelow(m_elsewhere), before);
}

}  // namespace StagedWritesTestDetail
