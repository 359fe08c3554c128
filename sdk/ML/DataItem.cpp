/*
 * Finds, sets and removes a sample's named elements through its insertion-ordered map, which
 * compares names one by one.
 */
#include "ML/DataItem.h"

namespace Tessarin::ML {

std::shared_ptr<DataElement> DataItem::get(std::string const& name) const {
  auto it = m_elements.find(name);
  return it == m_elements.end() ? nullptr : it->second;
}

void DataItem::set(std::string const& name, std::shared_ptr<DataElement> element) {
  m_elements.insertOrAssign(name, std::move(element));
}

void DataItem::set(std::string const& name, std::shared_ptr<SharedImageSet> set) {
  // The wrapper is a new element, so it starts untagged even when it replaces a target.
  m_elements.insertOrAssign(name, std::make_shared<ImageElement>(std::move(set)));
}

std::shared_ptr<DataElement> DataItem::pop(std::string const& name) { return m_elements.take(name); }

}  // namespace Tessarin::ML
