/*
 * Looks up stashed matrix lists by name and converts the stash to and from a property tree.
 * configuration() writes the parameter and block names that configure() reads, so the two must
 * change together.
 */
#include "Lib/TransformationStashDataComponent.h"

#include "Core/Log.h"
#include "Core/Properties.h"

namespace Tessarin {

namespace {
constexpr char const* kCategory = "TransformationStashDataComponent";

using Matrix4List = std::vector<Eigen::Matrix4d>;
}  // namespace

// Names come in recording order, and a name recorded twice appears twice.
std::vector<std::string> TransformationStashDataComponent::names() const {
  std::vector<std::string> out;
  for (auto const& e : m_entries) out.push_back(e.first);
  return out;
}

TransformationStashDataComponent::Matrices const* TransformationStashDataComponent::matrices(
    std::string const& name) const {
  // Searching backwards makes the latest of several equal names win. The returned pointer refers
  // into m_entries, so a later append(), configure() or clear() can invalidate it.
  for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

void TransformationStashDataComponent::configuration(Properties* p) const {
  if (!p) return;
  p->setParam("original", m_original);
  for (auto const& e : m_entries) {
    Properties* b = p->addSubProperties("Entry");
    b->setParam("name", e.first);
    b->setParam("matrices", e.second);
  }
}

void TransformationStashDataComponent::configure(Properties const* p) {
  if (!p) return;
  // Read everything first: a malformed block leaves the component as it was.
  Matrices original;
  // A missing "original" is accepted and leaves the list empty; only one that is present but
  // unreadable aborts.
  if (p->hasParam("original") && !p->param("original", original)) {
    Log::error(kCategory, "Unreadable \"original\" matrices");
    return;
  }
  std::vector<std::pair<std::string, Matrices>> entries;
  for (Properties const* b : p->subPropertiesAll("Entry")) {
    std::string name;
    Matrices m;
    if (!b->param("name", name) || !b->param("matrices", m)) {
      Log::error(kCategory, "Unreadable stash entry");
      return;
    }
    entries.emplace_back(std::move(name), std::move(m));
  }
  // Reached only when every block was readable; the old content is replaced as a whole, not
  // merged.
  m_original = std::move(original);
  m_entries = std::move(entries);
}

}  // namespace Tessarin
