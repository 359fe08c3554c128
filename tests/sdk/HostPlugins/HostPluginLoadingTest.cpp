// Loads the host plug-in libraries the way the application does: from a plug-in folder through
// their entry points and descriptors.
#include "support/PluginFolder.h"
#include "Core/Log.h"
#include "Core/PluginManager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

using namespace Tessarin;
namespace fs = std::filesystem;

namespace {

fs::path pluginFolder() { return TessarinTest::pluginFolder(); }

// A folder holding links to a chosen set of plug-in libraries plus whatever a test adds.
class PluginFolder : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(pluginFolder().empty()) << "TESSARIN_PLUGIN_PATH must name the build's plug-in folder";
    m_dir = fs::temp_directory_path() / ("tessarin-plugins-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  void link(std::string const& file) {
    ASSERT_TRUE(fs::exists(pluginFolder() / file)) << file;
    fs::create_symlink(pluginFolder() / file, m_dir / file);
  }

  static PluginManager::Entry const* find(std::vector<PluginManager::Entry> const& entries, std::string const& path) {
    for (auto const& e : entries)
      if (e.path == path) return &e;
    return nullptr;
  }

  fs::path m_dir;
};

TEST_F(PluginFolder, LoadsEveryHostPluginWithItsId) {
  for (auto f : {"libTessarinML.so", "libTessarinDicom.so", "libTessarinReg.so", "libTessarinSeg.so"}) link(f);
  PluginManager m;
  EXPECT_EQ(m.loadFolder(m_dir.string()), 4);
  // Without dependencies among them they come in file-name order.
  EXPECT_EQ(m.loadedIds(), (std::vector<std::string>{"Tessarin.Dicom", "Tessarin.ML", "Tessarin.Reg", "Tessarin.Seg"}));
  for (auto* p : m.plugins()) EXPECT_EQ(p->author(), "Tessarin GmbH");
}

TEST_F(PluginFolder, BadLibrariesGiveErrorsNamingTheFile) {
  link("libTessarinReg.so");
  // Not a shared library at all.
  { std::ofstream(m_dir / "libGarbage.so") << "not an ELF file"; }
  // A real shared library without the plug-in descriptor: the host's own core library.
  Dl_info info{};
  // A real library without a descriptor: zlib (a copy of one of our own would load our globals twice).
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &info), 0);
  fs::copy_file(info.dli_fname, m_dir / "libNoDescriptor.so");
  // Files that do not look like plug-in libraries are not touched.
  { std::ofstream(m_dir / "README.txt") << "x"; }
  { std::ofstream(m_dir / "libThing.so.txt") << "x"; }

  PluginManager m;
  Log::ScopedCapture capture;
  EXPECT_EQ(m.loadFolder(m_dir.string()), 1);
  auto entries = m.entries();
  EXPECT_EQ(entries.size(), 3u);

  auto garbage = (m_dir / "libGarbage.so").string();
  auto* g = find(entries, garbage);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->status, PluginManager::Status::LibraryError);
  EXPECT_EQ(g->plugin, nullptr);
  EXPECT_TRUE(capture->contains(4, "Core.PluginManager", "Plug-in library " + garbage));

  auto noDescriptor = (m_dir / "libNoDescriptor.so").string();
  auto* n = find(entries, noDescriptor);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->status, PluginManager::Status::DescriptorMissing);
  EXPECT_TRUE(capture->contains(4, "Core.PluginManager",
                                "Plug-in library " + noDescriptor + ": not a plug-in: it exports no tessarinPluginDescriptor"));
  EXPECT_EQ(m.loadedIds(), std::vector<std::string>{"Tessarin.Reg"});
}

TEST_F(PluginFolder, SameIdTwiceKeepsTheFirst) {
  link("libTessarinSeg.so");
  fs::copy_file(pluginFolder() / "libTessarinSeg.so", m_dir / "libTessarinSegCopy.so");
  PluginManager m;
  Log::ScopedCapture capture;
  EXPECT_EQ(m.loadFolder(m_dir.string()), 1);
  EXPECT_TRUE(capture->contains(4, "Core.PluginManager", "plug-in id 'Tessarin.Seg' is already provided by"));
}

}  // namespace
