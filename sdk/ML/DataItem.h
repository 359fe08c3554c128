#pragma once
// One sample of a machine-learning pipeline: named elements in insertion order. Operations change an item in
// place (replace an element's data, add or remove elements).
#include "ML/DataElement.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::ML {

/// A map that keeps its keys in insertion order; setting an existing key keeps its place.
template <typename K, typename V>
class OrderedMap {
public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;

  const_iterator begin() const { return m_entries.begin(); }
  const_iterator end() const { return m_entries.end(); }
  std::size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }

  const_iterator find(K const& key) const {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
      if (it->first == key) return it;
    return m_entries.end();
  }
  bool contains(K const& key) const { return find(key) != end(); }

  void insertOrAssign(K const& key, V value) {
    for (auto& e : m_entries)
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    m_entries.emplace_back(key, std::move(value));
  }
  /// Removes the key; its value, or a default value when absent.
  V take(K const& key) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
      if (it->first == key) {
        V v = std::move(it->second);
        m_entries.erase(it);
        return v;
      }
    return V();
  }

private:
  std::vector<value_type> m_entries;
};

using ElementMap = OrderedMap<std::string, std::shared_ptr<DataElement>>;

class DataItem {
public:
  DataItem() = default;
  explicit DataItem(ElementMap elements) : m_elements(std::move(elements)) {}

  /// (name, element) pairs in insertion order.
  ElementMap const& elements() const { return m_elements; }
  std::size_t size() const { return m_elements.size(); }

  /// The element, or null.
  std::shared_ptr<DataElement> get(std::string const& name) const;
  /// Adds or replaces (keeping the position) the element.
  void set(std::string const& name, std::shared_ptr<DataElement> element);
  /// The set wrapped in an image element.
  void set(std::string const& name, std::shared_ptr<SharedImageSet> set);
  /// Removes the element and returns it; null when absent.
  std::shared_ptr<DataElement> pop(std::string const& name);

private:
  ElementMap m_elements;
};

}  // namespace Tessarin::ML
