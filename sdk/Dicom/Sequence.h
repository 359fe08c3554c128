#pragma once
// Sequences of items, each item an element list (and module list) over one DcmItem of the sequence.
//
// Sequence<T> reads the sequence from the top level of its owner's item when it is built and on reload:
// one T per item, in item order, each item's errors passed on to the sequence's recorder. An item that
// DCMTK cannot hand out is skipped with "Failed to retrieve item from sequence" (error, empty category).
// isValid(): at least one item and no element of any item present but invalid. checkErrors checks every
// element of every item, adding " in sequence <name>" to each text. Tests: tests/sdk/Dicom/DicomElementTest.cpp.
#include "Dicom/Element.h"
#include "Dicom/Error.h"
#include "Dicom/Module.h"

#include <memory>
#include <vector>

class DcmItem;

namespace Tessarin::Dicom {

class SequenceItem : public ElementList, public ModuleList, public ErrorRecorder {
public:
  explicit SequenceItem(DcmItem& item) : ElementList(item), ModuleList(item) {}
  virtual DcmItem& dataset() const { return ElementList::item(); }
};

class SequenceBase : public ElementBase, public ErrorRecorder {
public:
  SequenceBase(ElementList& list, DcmTag const& tag, int type) : ElementBase(list, tag, type, false) {}
  virtual std::size_t size() const = 0;
  virtual SequenceItem* itemAt(std::size_t i) const = 0;
  bool isValid() const override;
  virtual void checkErrors(bool ignoreMissing);
  std::string valueString() const override { return std::to_string(size()) + " items"; }

protected:
  /// The DcmItems of the sequence at the top level of the owner's item; skipped items are logged.
  std::vector<DcmItem*> fetchItems() const;
};

template <typename T>
class Sequence : public SequenceBase {
public:
  Sequence(ElementList& list, DcmTag const& tag, int type = 0) : SequenceBase(list, tag, type) { load(); }

  std::size_t size() const override { return m_items.size(); }
  T* itemAt(std::size_t i) const override { return i < m_items.size() ? m_items[i].get() : nullptr; }
  T* operator[](std::size_t i) const { return itemAt(i); }
  void reload() override {
    ElementBase::reload();
    load();
  }

private:
  void load() {
    m_items.clear();
    for (DcmItem* item : fetchItems()) {
      m_items.push_back(std::make_unique<T>(*item));
      m_items.back()->registerErrorHandler([this](Error const& e) { registerError(e); });
    }
  }
  std::vector<std::unique_ptr<T>> m_items;
};

}  // namespace Tessarin::Dicom
