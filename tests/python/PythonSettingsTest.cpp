/*
 * Checks how the Python settings travel between objects, the settings file and an older Qt store.
 * A settings object reads its block when it is created and writes it back when it is destroyed, so
 * the tests use inner scopes to fix the moment of writing before they look at the file or create
 * the next object. They also cover how the environment list is kept as text, how installed runtime
 * libraries are detected, and that taking over old values happens once.
 */
#include "PythonTestSupport.h"

#include "Core/GlobalSettings.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Widgets/SettingsMigration.h"
#include "python/PythonSettings.h"

#include <QSettings>
#include <QStringList>

namespace Tessarin {
namespace {

using PythonTests::PythonTestBase;

class PythonSettingsTest : public PythonTestBase {};

TEST_F(PythonSettingsTest, ValuesPersistThroughTheSettingsFileAndTheLastObjectDestroyedWins) {
  EXPECT_EQ(PythonSettings::settingsName(), "Tessarin::PythonSettings");
  {
    PythonSettings s;
    EXPECT_EQ(s.consoleType.value(), PythonSettings::None);
    s.startupScript.setValue("/scripts/start.py");
    s.consoleType.setValue(PythonSettings::IPython);
    s.setEnvironmentsList({"/a b/python3", "/c/libpython3.11.so"});
  }
  // The file is ours to check independently of the class: a block named after the class.
  auto tree = PropertiesIO::load(path("settings.xml"));
  ASSERT_TRUE(tree);
  Properties const* block = tree->subProperties("Tessarin::PythonSettings");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->attribute("label").value_or(""), "Python");
  EXPECT_EQ(block->paramText("startupScript").value_or(""), "/scripts/start.py");
  // The enum is stored as its number, so renumbering the console types would change the meaning of
  // existing files.
  EXPECT_EQ(block->paramText("consoleType").value_or(""), "2");
  EXPECT_EQ(block->paramAttribute("environments", "hidden").value_or(""), "true");

  PythonSettings read;
  EXPECT_EQ(read.consoleType.value(), PythonSettings::IPython);
  EXPECT_EQ(read.environmentsList(), (std::vector<std::string>{"/a b/python3", "/c/libpython3.11.so"}));

  {
    PythonSettings first, second;
    first.startupScript.setValue("first.py");
    second.startupScript.setValue("second.py");
    // `first` is destroyed last and overwrites `second`.
  }
  EXPECT_EQ(PythonSettings().startupScript.value(), "first.py");
}

TEST_F(PythonSettingsTest, StoredBlockWithoutConsoleTypeReadsNoneAndOtherBlocksSurvive) {
  Properties tree("TessarinSettings");
  Properties* other = tree.addSubProperties("Other::Settings");
  other->setParam("keep", 7);
  Properties* python = tree.addSubProperties("Tessarin::PythonSettings");
  // Only this parameter is stored; the missing console type has to fall back to None.
  python->setParam("activeEnvironment", "/usr/bin/python3");
  ASSERT_TRUE(PropertiesIO::save(tree, path("settings.xml")));
  {
    PythonSettings s;
    EXPECT_EQ(s.consoleType.value(), PythonSettings::None);
    EXPECT_EQ(s.activeEnvironment.value(), "/usr/bin/python3");
  }
  // Destroying the settings object rewrote the file, which is the point where a foreign block
  // could get lost.
  auto back = GlobalSettings::loadBlock("Other::Settings");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<int>("keep"), 7);
}

TEST_F(PythonSettingsTest, AnUnreadableFileIsNeverOverwritten) {
  // The tag is never closed, so the file cannot be parsed. The changed value is then dropped at
  // destruction and the text stays byte for byte, leaving the user's file to be repaired by hand.
  writeFile("settings.xml", "<properties name=\"broken\"");
  {
    PythonSettings s;
    s.startupScript.setValue("x.py");
  }
  EXPECT_EQ(Filesystem::readText(path("settings.xml")).value_or(""), "<properties name=\"broken\"");
}

TEST_F(PythonSettingsTest, EnvironmentListTextForm) {
  PythonSettings s;
  EXPECT_TRUE(s.environmentsList().empty());
  s.setEnvironmentsList({});
  EXPECT_EQ(s.environments.value(), "");
  // The list is held in one text value, so quotes inside an entry must not be mistaken for the end
  // of that entry.
  s.setEnvironmentsList({"with \"quote\"", "plain"});
  EXPECT_EQ(s.environmentsList(), (std::vector<std::string>{"with \"quote\"", "plain"}));

  s.configuration(nullptr);  // nothing to write into, nothing happens
  Properties p;
  s.configuration(&p);
  ASSERT_EQ(p.attributes().size(), 1u);
  EXPECT_EQ(p.attributes()[0], (Properties::Attribute{"label", "Python"}));
  // The comparison covers the order too, so adding or moving a parameter in the class means
  // updating this list.
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"consoleType", "consoleStartupCommands", "startupScript",
                                                      "dontModifySysPath", "activeEnvironment", "environments",
                                                      "lastInitializationCrashed", "initializingProcess",
                                                      "clearedEnvironment"}));
}

TEST_F(PythonSettingsTest, AutoDetectionListsExistingRuntimeLibrariesNewestFirst) {
  PythonSettings s;
  s.autoDetectPythonEnvironments();
  auto const found = s.environmentsList();
  if (found.empty()) TESSARIN_PYTHON_UNAVAILABLE("no Python runtime library the loader can open");
  // Starts above any version expected here, so the first library passes the comparison.
  std::string lastVersion = "9";
  for (auto const& e : found) {
    EXPECT_TRUE(Filesystem::exists(e)) << e;
    auto const at = e.find("libpython");
    ASSERT_NE(at, std::string::npos) << e;
    // Skips the 9 characters of "libpython" and stops at ".so": libpython3.11.so.1.0 gives "3.11".
    std::string const version = e.substr(at + 9, e.find(".so", at) - at - 9);
    // The natural order compares digit runs as numbers, so 3.12 counts as newer than 3.9, which
    // plain text order would reverse. Equal versions in a row are accepted.
    EXPECT_FALSE(String::naturalLess(lastVersion, version)) << "not newest first: " << e;
    lastVersion = version;
  }
  // With nothing chosen before, detection activates the first and therefore newest library.
  EXPECT_EQ(s.activeEnvironment.value(), found.front());

  // A chosen environment is kept by a later detection.
  s.activeEnvironment.setValue("/chosen/python3");
  s.autoDetectPythonEnvironments();
  EXPECT_EQ(s.activeEnvironment.value(), "/chosen/python3");
}

TEST_F(PythonSettingsTest, OlderQtSettingsAreTakenOverOnce) {
  {
    // QSettings writes pending changes at the latest in its destructor, so the scope ends before
    // the migration reads the store.
    QSettings old(QSettings::NativeFormat, QSettings::UserScope, "Tessarin", "Tessarin");
    old.beginGroup("Python");
    old.setValue("activeEnvironment", "/old/bin/python3");
    old.setValue("environments", QStringList{"/old/bin/python3", "/other/python3"});
    old.setValue("unrelated", 5);
    old.endGroup();
  }
  // The version number is the memory of the takeover: 0 before it, 1 after it, and at 1 a further
  // call returns false and copies nothing.
  EXPECT_EQ(SettingsMigration::version(PythonSettings::settingsName()), 0);
  EXPECT_TRUE(SettingsMigration::migrateQt<PythonSettings>("Python"));
  EXPECT_EQ(SettingsMigration::version(PythonSettings::settingsName()), 1);
  {
    PythonSettings s;
    EXPECT_EQ(s.activeEnvironment.value(), "/old/bin/python3");
    EXPECT_EQ(s.environmentsList(), (std::vector<std::string>{"/old/bin/python3", "/other/python3"}));
    // Differs from the old value on purpose: a second takeover would bring /old/bin/python3 back
    // and fail the last check.
    s.activeEnvironment.setValue("/new/python3");
  }
  EXPECT_FALSE(SettingsMigration::migrateQt<PythonSettings>("Python"));
  EXPECT_EQ(PythonSettings().activeEnvironment.value(), "/new/python3");
}

}  // namespace
}  // namespace Tessarin
