#include "Lib/DataList.h"

#include "Lib/Mesh.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin {

namespace {
bool matches(Data const& d, int kind, int modality) {
  return (kind == 0 || static_cast<int>(d.kind()) == kind) && (modality == 0 || static_cast<int>(d.modality()) == modality);
}
}  // namespace

DataList::DataList(std::initializer_list<Data*> items) : m_items(items) {}
DataList::DataList(std::vector<Data*> items) : m_items(std::move(items)) {}

SharedImageSet* DataList::getImage(int kind, int modality) const {
  for (Data* d : m_items)
    if (auto* s = dynamic_cast<SharedImageSet*>(d); s && matches(*s, kind, modality)) return s;
  return nullptr;
}

std::vector<SharedImageSet*> DataList::getImages(int kind, int modality) const {
  std::vector<SharedImageSet*> out;
  for (Data* d : m_items)
    if (auto* s = dynamic_cast<SharedImageSet*>(d); s && matches(*s, kind, modality)) out.push_back(s);
  return out;
}

std::vector<Mesh*> DataList::getSurfaces() const {
  std::vector<Mesh*> out;
  for (Data* d : m_items)
    if (auto* m = dynamic_cast<Mesh*>(d)) out.push_back(m);
  return out;
}

void OwningDataList::add(std::unique_ptr<Data> item) {
  if (item) m_items.push_back(std::move(item));
}

DataList OwningDataList::dataList() const {
  DataList out;
  for (auto const& d : m_items) out.add(d.get());
  return out;
}

std::unique_ptr<Data> OwningDataList::extractFirst(int kind) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it) {
    if (kind == 0 || static_cast<int>((*it)->kind()) == kind) {
      std::unique_ptr<Data> out = std::move(*it);
      m_items.erase(it);
      return out;
    }
  }
  return nullptr;
}

std::unique_ptr<SharedImageSet> OwningDataList::extractFirstImage(int kind, int modality) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it) {
    auto* s = dynamic_cast<SharedImageSet*>(it->get());
    if (s && matches(*s, kind, modality)) {
      it->release();
      m_items.erase(it);
      return std::unique_ptr<SharedImageSet>(s);
    }
  }
  return nullptr;
}

std::vector<std::unique_ptr<Data>> OwningDataList::extractAll() {
  std::vector<std::unique_ptr<Data>> out = std::move(m_items);
  m_items.clear();
  return out;
}

}  // namespace Tessarin
