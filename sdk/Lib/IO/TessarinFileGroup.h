#pragma once
// A group of items inside a native data file: an id, a usage code per item and a property tree.
// Readers and writers agree on an id (a loader of acquisitions uses id 1234 with usage 1 for the
// frames, 2 for an offset map, ...). The group borrows its items: when saving, each must also be in
// the list handed to `TessarinFile::save`; after loading they belong to the loaded list.
#include "Core/Properties.h"

#include <vector>

namespace Tessarin {

class Data;

class TessarinFileGroup {
public:
  explicit TessarinFileGroup(int id) : m_id(id), m_properties("Group") {}

  int id() const { return m_id; }
  void add(Data* item, int usage) {
    m_items.push_back(item);
    m_usages.push_back(usage);
  }
  void clear() {
    m_items.clear();
    m_usages.clear();
  }
  std::vector<Data*> const& items() const { return m_items; }
  std::vector<int> const& usages() const { return m_usages; }
  std::size_t size() const { return m_items.size(); }
  Properties& properties() { return m_properties; }
  Properties const& properties() const { return m_properties; }
  /// True when the file held this group (set by `TessarinFile::load` and `loadMetaInfo`).
  bool found() const { return m_found; }

private:
  friend class TessarinFile;
  int m_id;
  std::vector<Data*> m_items;
  std::vector<int> m_usages;
  Properties m_properties;
  bool m_found = false;
};

}  // namespace Tessarin
