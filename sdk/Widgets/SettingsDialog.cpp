/*
 * Keeps a shared registry of settings schemas and page generators, and builds a tabbed dialog from
 * it. The constructor works on copies of the registry, lays the stored values over each schema and
 * makes one tab per block, custom or generic. Ok runs apply, which reads the pages back and stores
 * their blocks; Cancel stores nothing. The static functions reach the registry under its mutex,
 * and what they change after a dialog is built doesn't alter that dialog.
 */
#include "Widgets/SettingsDialog.h"

#include <QDialogButtonBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <mutex>

#include "Widgets/PropertiesWidget.h"

namespace Tessarin {

namespace {
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Properties>> schema;
  std::map<std::string, SettingsDialog::Generator> generators;
};
// Built on the first call, so a registration made during static initialisation already finds it.
Registry& registry() {
  static Registry r;
  return r;
}

QString pageTitle(Properties const& block) {
  auto label = block.attribute("label");
  return QString::fromStdString(label && !label->empty() ? *label : block.name());
}
}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent), m_tabs(new QTabWidget(this)) {
  setWindowTitle(tr("Settings"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tabs);
  layout->addWidget(buttons);

  // Copied under the lock, used after it: a generator may itself call the registration functions,
  // which would deadlock on this non-recursive mutex.
  std::vector<std::unique_ptr<Properties>> blocks;
  std::map<std::string, Generator> generators;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto const& s : r.schema) blocks.push_back(std::make_unique<Properties>(*s));
    generators = r.generators;
  }
  m_pages.reserve(blocks.size());
  for (auto& block : blocks) {
    Page page{block->name(), *block, nullptr, nullptr};
    // Skipping attributes keeps the schema's own, such as the label, whatever the stored block
    // holds.
    if (auto stored = GlobalSettings::loadBlock(page.name)) page.values.copyFrom(*stored, Properties::SkipAttributes);
    QWidget* widget = nullptr;
    // An empty generator, or one that returns null, falls through to the generic page.
    if (auto it = generators.find(page.name); it != generators.end() && it->second) {
      if (auto custom = it->second()) {
        custom->configure(&page.values);
        page.custom = custom.release();
        widget = page.custom;
      }
    }
    if (!widget) {
      page.generic = new PropertiesWidget(&page.values);
      widget = page.generic;
    }
    m_tabs->addTab(widget, pageTitle(*block));  // the tab widget owns the page from here
    m_pages.push_back(std::move(page));
  }
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::apply() {
  for (auto& page : m_pages) {
    if (page.custom) page.custom->configuration(&page.values);
    else if (page.generic) page.generic->writeProperties(&page.values);
    GlobalSettings::storeBlock(page.name, page.values);
  }
}

void SettingsDialog::accept() {
  apply();
  QDialog::accept();
}

QWidget* SettingsDialog::page(std::string const& name) const {
  for (auto const& p : m_pages)
    if (p.name == name) return p.custom ? static_cast<QWidget*>(p.custom) : p.generic;
  return nullptr;
}

// Check and insertion share one lock, so two threads registering the same name still leave one
// block; the later schema is destroyed.
void SettingsDialog::addCustomSettings(std::unique_ptr<Properties> schema) {
  if (!schema) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto const& s : r.schema)
    if (s->name() == schema->name()) return;
  r.schema.push_back(std::move(schema));
}

bool SettingsDialog::hasCustomSettings(std::string const& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto const& s : r.schema)
    if (s->name() == name) return true;
  return false;
}

// The registry keeps ownership: later registrations don't move the blocks, but clearRegistrations
// destroys them and leaves these pointers dangling.
std::vector<Properties const*> SettingsDialog::customSettingsSchema() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Properties const*> out;
  for (auto const& s : r.schema) out.push_back(s.get());
  return out;
}

// The schema may come before or after: the two are matched by name when a dialog is built.
void SettingsDialog::setCustomSettingsWidgetGenerator(std::string const& name, Generator generator) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.generators[name] = std::move(generator);
}

bool SettingsDialog::hasCustomSettingsWidgetGenerator(std::string const& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.generators.count(name) > 0;
}

void SettingsDialog::clearRegistrations() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.schema.clear();
  r.generators.clear();
}

}  // namespace Tessarin
