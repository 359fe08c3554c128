#pragma once
// Ordered lists of data items. `DataList` borrows its items (a selection handed to algorithms);
// `OwningDataList` owns them (what an algorithm hands out with takeOutput).
#include "Lib/Data.h"

#include <initializer_list>
#include <memory>
#include <vector>

namespace Tessarin {

class SharedImageSet;
class Mesh;

class DataList {
public:
  DataList() = default;
  DataList(std::initializer_list<Data*> items);
  explicit DataList(std::vector<Data*> items);

  void add(Data* item) { m_items.push_back(item); }
  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  Data* operator[](std::size_t i) const { return m_items[i]; }
  Data* get(std::size_t i) const { return i < m_items.size() ? m_items[i] : nullptr; }
  std::vector<Data*> const& items() const { return m_items; }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }
  void clear() { m_items.clear(); }

  /// The first image set of that kind and modality (0 meaning any for either), or null.
  SharedImageSet* getImage(int kind = Data::UNKNOWN, int modality = Data::NA) const;
  /// All image sets of that kind and modality, in list order.
  std::vector<SharedImageSet*> getImages(int kind = Data::UNKNOWN, int modality = Data::NA) const;
  /// All meshes, in list order.
  std::vector<Mesh*> getSurfaces() const;

private:
  std::vector<Data*> m_items;
};

class OwningDataList {
public:
  OwningDataList() = default;
  OwningDataList(OwningDataList&&) noexcept = default;
  OwningDataList& operator=(OwningDataList&&) noexcept = default;
  OwningDataList(OwningDataList const&) = delete;
  OwningDataList& operator=(OwningDataList const&) = delete;

  /// Takes ownership; a null item is not added.
  void add(std::unique_ptr<Data> item);
  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  Data* operator[](std::size_t i) const { return m_items[i].get(); }
  /// A borrowing view of the items.
  DataList dataList() const;

  /// Removes and returns the first item of that kind (0: any), or null.
  std::unique_ptr<Data> extractFirst(int kind = Data::UNKNOWN);
  /// Removes and returns the first image set of that kind and modality (0: any), or null.
  std::unique_ptr<SharedImageSet> extractFirstImage(int kind = Data::UNKNOWN, int modality = Data::NA);
  /// Removes and returns every item.
  std::vector<std::unique_ptr<Data>> extractAll();

private:
  std::vector<std::unique_ptr<Data>> m_items;
};

}  // namespace Tessarin
