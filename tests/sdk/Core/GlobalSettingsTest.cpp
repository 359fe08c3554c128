// The settings file as one command reads it: every settings class a command meets reads the file again, and a
// file that does not parse (empty, cut short) is reported once, not once a read, until it changes.
#include "Core/Filesystem.h"
#include "Core/GlobalSettings.h"
#include "Core/Log.h"
#include "Core/Properties.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace Tessarin {
namespace {

class GlobalSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_saved = Filesystem::getEnvironment("TESSARIN_SETTINGS_FILE");
    m_dir = std::filesystem::temp_directory_path() /
            ("tessarin-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(m_dir);
    m_file = (m_dir / "settings.xml").string();
    Filesystem::setEnvironment("TESSARIN_SETTINGS_FILE", m_file);
  }
  void TearDown() override {
    if (m_saved) Filesystem::setEnvironment("TESSARIN_SETTINGS_FILE", *m_saved);
    else Filesystem::unsetEnvironment("TESSARIN_SETTINGS_FILE");
    std::filesystem::remove_all(m_dir);
  }
  void write(std::string const& text) {
    // A new file under the name, as an editor or a copy leaves it: the next read sees another file.
    std::string const temporary = m_file + ".new";
    std::ofstream(temporary, std::ios::binary) << text;
    std::filesystem::rename(temporary, m_file);
  }
  static int reports(Log::CapturingSink const& sink) {
    int n = 0;
    for (Log::Record const& r : sink.records())
      if (r.level >= Log::Warning) ++n;
    return n;
  }

  std::optional<std::string> m_saved;
  std::filesystem::path m_dir;
  std::string m_file;
};

TEST_F(GlobalSettingsTest, AFileThatDoesNotParseIsReportedOnceUntilItChanges) {
  struct Case {
    char const* what;
    char const* text;
  } const cases[] = {{"an empty file", ""}, {"a file cut short", "<?xml version=\"1.0\"?>\n<properties name=\"Tess"}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    Log::ScopedCapture capture;
    // As many reads as one `describe` makes, blocks and versions alike: nothing is found, one report names the file.
    for (int i = 0; i < 14; ++i) {
      EXPECT_EQ(GlobalSettings::loadBlock("Tessarin::Somewhere"), nullptr);
      EXPECT_EQ(GlobalSettings::version("Tessarin::Somewhere"), 0);
    }
    EXPECT_TRUE(capture->containsText("Settings file " + m_file + (*c.text ? " cannot be read" : " is empty") +
                                      "; it is left unchanged, and no setting is stored in it until it is mended or "
                                      "removed"));
    int const once = reports(capture.sink());
    EXPECT_GE(once, 1);
    EXPECT_LE(once, 2) << "the settings line and the reader's reason, once";
    // A store refuses to overwrite it, without a second report.
    Properties block("Tessarin::Somewhere");
    block.setParam("value", 3);
    EXPECT_FALSE(GlobalSettings::storeBlock("Tessarin::Somewhere", block));
    EXPECT_EQ(reports(capture.sink()), once);
    std::ifstream in(m_file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << "the file was changed";
  }

  // Still broken, but another file: reported again, once.
  {
    write("<properties");
    Log::ScopedCapture capture;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(GlobalSettings::loadBlock("Tessarin::Somewhere"), nullptr);
    EXPECT_TRUE(capture->containsText("cannot be read"));
    EXPECT_LE(reports(capture.sink()), 2);
  }
  // Mended: read, stored and read back with nothing reported.
  std::filesystem::remove(m_file);
  Log::ScopedCapture capture;
  Properties block("Tessarin::Somewhere");
  block.setParam("value", 3);
  ASSERT_TRUE(GlobalSettings::storeBlock("Tessarin::Somewhere", block));
  auto stored = GlobalSettings::loadBlock("Tessarin::Somewhere");
  ASSERT_NE(stored, nullptr);
  int value = 0;
  EXPECT_TRUE(stored->param("value", value));
  EXPECT_EQ(value, 3);
  EXPECT_EQ(reports(capture.sink()), 0);
}

}  // namespace
}  // namespace Tessarin
