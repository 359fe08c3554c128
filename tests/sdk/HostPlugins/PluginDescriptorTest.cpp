/*
 * Checks the text by which a plug-in library declares what host it was built for. The host's own
 * descriptor must have a fixed length and pass its own check. A table then varies one aspect at a
 * time, and each refused text must also produce an error naming the cause.
 */
#include "Core/PluginDescriptor.h"

#include <gtest/gtest.h>

#include <string>

using namespace Tessarin;

TEST(PluginDescriptorTest, HostTextIsTheEightyCharacterDescriptor) {
  std::string text = PluginDescriptor::text;
  // The first text of the table below has this length: 35 characters of magic word, 18 for the
  // host version field, 12 for the build flags and 15 for the plug-in version. A host version such
  // as 4.4.10 would make it 81.
  EXPECT_EQ(text.size(), 80u);
  // Ending on an empty field lets a plug-in's version follow directly, as "1.2" does in the
  // table's second row.
  EXPECT_TRUE(text.ends_with("pluginversion="));
  EXPECT_TRUE(PluginDescriptor::isCompatible(text));
}

TEST(PluginDescriptorTest, FieldByFieldChecks) {
  struct Case {
    std::string text;
    bool compatible;
    std::string reason;  // part of the error text
  };
  std::string const magic = "__TESSARIN_PLUGIN_V2_MAGIC_STRING__";
  // The accepted versions share major number 4 and are not newer than 4.4.6. 4.2.9 passes despite
  // its higher patch number because the minor number decides first, while 3.9.9 is older but has
  // another major number. Field order is free and an unknown field is tolerated, but a missing or
  // repeated one is not.
  std::vector<Case> cases = {
      {magic + "|hostversion=4.4.6|buildflags=|pluginversion=", true, ""},
      {magic + "|hostversion=4.4.0|buildflags=|pluginversion=1.2", true, ""},
      {magic + "|hostversion=4.2.9|buildflags=|pluginversion=", true, ""},
      {magic + "|pluginversion=|buildflags=|hostversion=4.4.6|extra=x", true, ""},
      {magic + "|hostversion=4.4.7|buildflags=|pluginversion=", false, "host version 4.4.7"},
      {magic + "|hostversion=4.5.0|buildflags=|pluginversion=", false, "host version 4.5.0"},
      {magic + "|hostversion=5.4.6|buildflags=|pluginversion=", false, "host version 5.4.6"},
      {magic + "|hostversion=3.9.9|buildflags=|pluginversion=", false, "host version 3.9.9"},
      {magic + "|hostversion=4.x|buildflags=|pluginversion=", false, "unreadable host version"},
      {magic + "|hostversion=|buildflags=|pluginversion=", false, "unreadable host version"},
      {magic + "|hostversion=4.4.6|buildflags=debug|pluginversion=", false, "flags 'debug'"},
      {magic + "|buildflags=|pluginversion=", false, "missing field 'hostversion'"},
      {magic + "|hostversion=4.4.6|buildflags=", false, "missing field 'pluginversion'"},
      {magic + "|hostversion=4.4.6|hostversion=4.4.6|buildflags=|pluginversion=", false, "repeated field"},
      {magic + "|hostversion=4.4.6|buildflags|pluginversion=", false, "malformed field 'buildflags'"},
      {"__TESSARIN_PLUGIN_V1_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=", false, "magic word"},
      {"", false, "magic word"},
  };
  for (auto const& c : cases) {
    std::string error;
    EXPECT_EQ(PluginDescriptor::isCompatible(c.text, &error), c.compatible) << c.text;
    if (!c.compatible) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
    }
  }
}
