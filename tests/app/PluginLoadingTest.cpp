// Loads the shipped plug-in libraries in-process the way the host does: from the plug-in
// folder, through their descriptors and entry points.
#include "support/PluginFolder.h"
#include "Core/DynamicLibrary.h"
#include "Core/PluginAutoRegistrationGuard.h"
#include "Core/PluginDescriptor.h"
#include "Core/PluginManager.h"
#include "Core/Resource.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/Plugin/TessarinLibPlugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace Tessarin;

namespace {
std::string pluginPath() { return TessarinTest::pluginFolder(); }
}  // namespace

TEST(PluginLoadingTest, EntryPointsOfBothPlugins) {
  ASSERT_FALSE(pluginPath().empty());
  struct Case {
    std::string file;
    std::string id;
  };
  for (auto const& c : {Case{"libTessarinCT.so", "Tessarin.CT"}, Case{"libTessarinPython.so", "Tessarin.Python"}}) {
    Platform::DynamicLib lib(pluginPath() + "/" + c.file);
    // The library's static guard announces its id as soon as it is loaded.
    EXPECT_TRUE(PluginAutoRegistrationGuard::isRegistered(c.id)) << c.file;
    auto descriptor = lib.findSymbolAs<char const* const*>("tessarinPluginDescriptor");
    ASSERT_NE(descriptor, nullptr) << c.file;
    std::string text = *descriptor;
    EXPECT_EQ(text.size(), 80u);
    EXPECT_EQ(text, "__TESSARIN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=");
    auto id = lib.findSymbolAs<char const* (*)()>("tessarinPluginId");
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id(), c.id.c_str());
    auto create = lib.findSymbolAs<PluginBase* (*)()>("tessarinCreatePlugin");
    ASSERT_NE(create, nullptr);
    // Destroying a plug-in object that never ran init is safe.
    std::unique_ptr<PluginBase> plugin(create());
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->author(), "Tessarin GmbH");
  }
}

TEST(PluginLoadingTest, CTPluginInitRegistersItsServicesOnce) {
  PluginManager manager;
  ASSERT_GE(manager.loadFolder(pluginPath()), 6);
  auto ids = manager.loadedIds();
  auto pos = [&](std::string const& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  ASSERT_LT(pos("Tessarin.CT"), static_cast<long>(ids.size()));
  for (auto dep : {"Tessarin.Reg", "Tessarin.Seg", "Tessarin.Dicom", "Tessarin.ML"}) EXPECT_LT(pos(dep), pos("Tessarin.CT"));

  auto* ct = dynamic_cast<TessarinLibPlugin*>(manager.plugin("Tessarin.CT"));
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(Resource::repositoryCount("TessarinCT"), 1);
  ASSERT_NE(FactoryRegistry::get().algorithmFactory("CT"), nullptr);
  EXPECT_EQ(ct->algorithmFactory(), FactoryRegistry::get().algorithmFactory("CT"));

  EXPECT_EQ(ct->init(), 0);
  EXPECT_EQ(Resource::repositoryCount("TessarinCT"), 1);

  manager.unloadAll();
  EXPECT_EQ(Resource::repositoryCount("TessarinCT"), 0);
  EXPECT_EQ(FactoryRegistry::get().algorithmFactory("CT"), nullptr);
}
