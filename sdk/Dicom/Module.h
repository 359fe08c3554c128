#pragma once
// Modules: named groups of elements read from one dataset, each with an error recorder. A module is built
// on a ModuleList (an IOD or a sequence item), which it registers itself with and whose dataset it reads.
// checkErrors(ignoreMissing) registers "Missing mandatory element: ..." (code 1) for a mandatory element
// that is absent, unless ignoreMissing, and "Element has invalid value: ..." (code 2) for an element that
// is present but not valid; sequences check their items. Tests: tests/sdk/Dicom/DicomElementTest.cpp.
#include "Dicom/Element.h"
#include "Dicom/Error.h"

#include <string>
#include <vector>

namespace Tessarin::Dicom {

class Module;

class ModuleList {
public:
  explicit ModuleList(DcmItem& dataset) : m_dataset(&dataset) {}
  ModuleList(ModuleList const&) = delete;
  ModuleList& operator=(ModuleList const&) = delete;
  virtual ~ModuleList() = default;

  DcmItem& moduleDataset() const { return *m_dataset; }
  virtual void addModule(Module const& module);
  virtual void removeModule(Module const& module);
  std::vector<Module const*> const& modules() const { return m_modules; }

private:
  DcmItem* m_dataset;
  std::vector<Module const*> m_modules;
};

class Module : public ElementList, public ErrorRecorder {
public:
  /// 0 mandatory, 1 conditional, 2 optional.
  enum Type : int { Mandatory = 0, Conditional = 1, Optional = 2 };

  Module(ModuleList& list, Type type);
  ~Module() override;

  DcmItem& dataset() const { return item(); }
  virtual bool isMandatory() const { return m_type == Mandatory; }
  virtual void checkErrors(bool ignoreMissing);

  /// The check texts, shared with sequences: "Missing mandatory element: (gggg,eeee) Name" and
  /// "Element has invalid value: (gggg,eeee) Name (value)".
  static std::string missingText(ElementBase const& e);
  static std::string invalidText(ElementBase const& e);
  /// Checks one element list into a recorder; `suffix` is appended to each text.
  static void checkElements(ElementList const& list, ErrorRecorder& recorder, bool ignoreMissing,
                            std::string const& suffix);

private:
  ModuleList& m_owner;
  Type m_type;
};

}  // namespace Tessarin::Dicom
