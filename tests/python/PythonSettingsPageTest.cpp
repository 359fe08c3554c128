// The Python settings page on the offscreen Qt platform (QT_QPA_PLATFORM=offscreen).
#include "PythonTestSupport.h"

#include "Widgets/PropertiesWidget.h"
#include "Widgets/SettingsDialog.h"
#include "python/PythonSettings.h"
#include "python/PythonSettingsPage.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTabWidget>
#include <QToolButton>

#include <deque>

namespace Tessarin {
namespace {

using PythonTests::PythonTestBase;

// Page registrations are static state of SettingsDialog, so they are cleared on both sides of a
// test; otherwise one test's page would show up in the next one's dialog.
class PythonSettingsPageTest : public PythonTestBase {
protected:
  static void SetUpTestSuite() {
    // Qt allows one application object per process and needs it before the first widget, so an
    // existing one is reused.
    if (!QApplication::instance()) {
      // QApplication keeps a reference to argc and the argv pointer, so both must stay valid as
      // long as it lives; locals of this function would not.
      static int argc = 1;
      static char name[] = "test_python";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);  // lives until the process ends
    }
  }
  void SetUp() override {
    PythonTestBase::SetUp();
    SettingsDialog::clearRegistrations();
  }
  void TearDown() override {
    SettingsDialog::clearRegistrations();
    PythonTestBase::TearDown();
  }
  /// Answers the add button with the given files in turn ("" is a cancelled dialog).
  static void choose(ActiveEnvironmentControl& control, std::deque<std::string> files) {
    // The lambda owns the queue and is mutable because each call pops one answer. Once the queue
    // is empty it returns an empty string, which acts as a cancel, so surplus calls add nothing.
    control.setFileChooser([files = std::move(files)](QWidget*) mutable {
      std::string f = files.empty() ? std::string() : files.front();
      if (!files.empty()) files.pop_front();
      return f;
    });
  }
  static std::vector<std::string> items(QComboBox const* combo) {
    std::vector<std::string> out;
    for (int i = 0; i < combo->count(); ++i) out.push_back(combo->itemText(i).toStdString());
    return out;
  }
};

TEST_F(PythonSettingsPageTest, AddAndRemoveEnvironments) {
  ActiveEnvironmentControl control("activeEnvironment");
  EXPECT_FALSE(control.removeButton()->isEnabled());
  std::vector<std::string> signalled;
  // The slot writes into signalled, which is declared after control and so dies before it. The
  // explicit disconnect at the end of the test keeps a late signal from reaching the dead vector.
  auto connection = control.activeEnvironmentChanged.connect(nullptr, [&](std::string const& t) { signalled.push_back(t); });

  // The click takes the first answer; the three add() calls below take the cancel, the duplicate
  // and the library in that order.
  choose(control, {"/envs/a/bin/python3", "", "/envs/a/bin/python3", "/lib/libpython3.11.so"});
  control.addButton()->click();
  EXPECT_TRUE(control.removeButton()->isEnabled());
  EXPECT_EQ(control.activeEnvironment(), "/envs/a/bin/python3");
  ASSERT_FALSE(signalled.empty());
  EXPECT_EQ(signalled.back(), "/envs/a/bin/python3");

  control.add();  // cancelled
  control.add();  // the same file again is listed twice
  control.add();
  EXPECT_EQ(control.environments(),
            (std::vector<std::string>{"/envs/a/bin/python3", "/envs/a/bin/python3", "/lib/libpython3.11.so"}));
  // The file added last becomes the active one.
  EXPECT_EQ(control.activeEnvironment(), "/lib/libpython3.11.so");

  control.setActiveEnvironment("/envs/a/bin/python3");
  // Removal goes by the active text, not by a row number: of the three entries, one copy of
  // /envs/a/bin/python3 and the library remain.
  control.removeButton()->click();  // only the first equal entry goes
  EXPECT_EQ(control.environments(), (std::vector<std::string>{"/envs/a/bin/python3", "/lib/libpython3.11.so"}));
  EXPECT_EQ(items(control.comboBox()), control.environments());

  control.setActiveEnvironment("/not/listed");  // shown, but not an environment of the list
  // Removing an unlisted selection only takes its text out of the combo box; the list keeps its
  // two entries and both views agree again.
  control.remove();
  EXPECT_EQ(control.environments(), (std::vector<std::string>{"/envs/a/bin/python3", "/lib/libpython3.11.so"}));
  EXPECT_EQ(items(control.comboBox()), control.environments());

  // Two entries are left, so two calls empty the list and the button returns to its disabled
  // state.
  control.remove();
  control.remove();
  EXPECT_TRUE(control.environments().empty());
  EXPECT_FALSE(control.removeButton()->isEnabled());
  connection->disconnect();
}

TEST_F(PythonSettingsPageTest, ListAndValueGoThroughProperties) {
  ActiveEnvironmentControl control("activeEnvironment");
  Properties in;
  // The blank in the second path shows that an entry is not split at spaces on its way through the
  // properties.
  in.setParam("environments", std::vector<std::string>{"/x/python3", "/y y/python3"});
  control.configure(&in);
  control.updateValue("/y y/python3", {});
  Properties out;
  // The two calls write different parts: configuration() the list, retrieveValue() the selection,
  // stored under the name given to the constructor.
  control.configuration(&out);
  control.retrieveValue(&out);
  EXPECT_EQ(out.get<std::vector<std::string>>("environments"), (std::vector<std::string>{"/x/python3", "/y y/python3"}));
  EXPECT_EQ(out.get<std::string>("activeEnvironment"), "/y y/python3");
  EXPECT_NE(control.widget(), nullptr);
}

TEST_F(PythonSettingsPageTest, RestartNoticeShowsExactlyWhileTheSelectionDiffers) {
  struct Case {
    char const* name;
    std::string initial;
  };
  for (auto const& c : {Case{"configured", "/a/python3"}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.name);
    PythonSettingsWidget page;
    Properties p;
    {
      // A short-lived settings object produces the same properties the page would be given in use.
      // The active value is set apart from the list, so the "empty" case has two environments on
      // offer but none chosen.
      PythonSettings s;
      s.activeEnvironment.setValue(c.initial);
      s.setEnvironmentsList({"/a/python3", "/b/python3"});
      s.configuration(&p);
    }
    page.configure(&p);
    // Qt reports a child as visible only while its parents are shown; without this call the notice
    // would count as hidden in both cases.
    page.show();
    auto* control = page.environmentControl();
    if (c.initial.empty()) {
      // Nothing was active, so whatever the list selects is a change.
      EXPECT_FALSE(control->activeEnvironment().empty());
      EXPECT_TRUE(page.restartNotice()->isVisible());
      continue;
    }
    EXPECT_EQ(control->activeEnvironment(), "/a/python3");
    EXPECT_FALSE(page.restartNotice()->isVisible());
    EXPECT_EQ(page.restartNotice()->text().toStdString(),
              "A restart of the software is required for the changes to take effect.");
    // The notice compares with the value the page was configured with, not with the previous
    // selection: going from a to b shows it, going back to a hides it.
    control->setActiveEnvironment("/b/python3");
    EXPECT_TRUE(page.restartNotice()->isVisible());
    control->setActiveEnvironment("/a/python3");
    EXPECT_FALSE(page.restartNotice()->isVisible());
  }
}

TEST_F(PythonSettingsPageTest, TheDialogEditsAndStoresThePythonSettings) {
  {
    // The values reach the settings file when this object is destroyed, so the block has to close
    // before the dialog reads them.
    PythonSettings s;
    s.setEnvironmentsList({"/a/python3", "/b/python3"});
    s.activeEnvironment.setValue("/a/python3");
    s.startupScript.setValue("/s/start.py");
  }
  registerPythonSettingsPage();
  registerPythonSettingsPage();  // registering again keeps one block
  auto schema = SettingsDialog::customSettingsSchema();
  ASSERT_EQ(schema.size(), 1u);
  EXPECT_EQ(schema[0]->name(), "Tessarin::PythonSettings");
  EXPECT_EQ(schema[0]->attribute("label").value_or(""), "Python");
  EXPECT_TRUE(SettingsDialog::hasCustomSettingsWidgetGenerator("Tessarin::PythonSettings"));

  SettingsDialog dialog;
  // Shown for the same reason as the page above: the restart notice is tested for visibility
  // further down.
  dialog.show();
  auto* page = dynamic_cast<PythonSettingsWidget*>(dialog.page("Tessarin::PythonSettings"));
  ASSERT_NE(page, nullptr);
  auto* tabs = dialog.findChild<QTabWidget*>();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(0).toStdString(), "Python");

  // The generic editors show the visible parameters; the hidden ones have none.
  PropertiesWidget* editors = page->propertiesEditor();
  EXPECT_NE(editors->editor("startupScript"), nullptr);
  EXPECT_EQ(editors->editor("environments"), nullptr);
  EXPECT_EQ(editors->editor("lastInitializationCrashed"), nullptr);
  auto* console = qobject_cast<QComboBox*>(editors->editor("consoleType"));
  ASSERT_NE(console, nullptr);
  EXPECT_EQ(items(console), (std::vector<std::string>{"None", "Standard", "IPython"}));
  auto* sysPath = qobject_cast<QCheckBox*>(editors->editor("dontModifySysPath"));
  ASSERT_NE(sysPath, nullptr);

  auto* control = page->environmentControl();
  // The special control stands in for the generic editor of this parameter, so there is one place
  // to edit it and no second widget that could disagree.
  EXPECT_EQ(editors->editor("activeEnvironment"), control->widget());
  EXPECT_EQ(control->activeEnvironment(), "/a/python3");
  choose(*control, {"/c/python3"});
  // Adding appends /c/python3 to the list and selects it, which is why both the active value and
  // the last list entry are checked after the dialog is accepted.
  control->add();
  // Index 1 is "Standard" in the item list checked above, and must come back as the enum value of
  // that name.
  console->setCurrentIndex(1);
  sysPath->setChecked(true);
  EXPECT_TRUE(page->restartNotice()->isVisible());
  dialog.accept();

  // A fresh object reads what accept() stored, independently of the widgets.
  PythonSettings s;
  EXPECT_EQ(s.activeEnvironment.value(), "/c/python3");
  EXPECT_EQ(s.environmentsList(), (std::vector<std::string>{"/a/python3", "/b/python3", "/c/python3"}));
  EXPECT_EQ(s.consoleType.value(), PythonSettings::Standard);
  EXPECT_TRUE(s.dontModifySysPath.value());
  // Not edited in the dialog, so it must survive the store unchanged.
  EXPECT_EQ(s.startupScript.value(), "/s/start.py");
  EXPECT_FALSE(s.lastInitializationCrashed.value());
}

}  // namespace
}  // namespace Tessarin
