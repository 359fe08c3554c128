/*
 * Keeps the list of modules built on a data set and checks their elements, recording what is
 * missing or invalid. A module's check passes the module itself to checkElements as both element
 * list and recorder. A sequence found there runs the same check on each of its items, so nested
 * sequences are reached by recursion.
 */
#include "Dicom/Module.h"
#include "Dicom/ContainerWalk.h"
#include "Dicom/Sequence.h"

#include "Core/Log.h"

#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <algorithm>

namespace Tessarin::Dicom {

void ModuleList::addModule(Module const& module) { m_modules.push_back(&module); }

void ModuleList::removeModule(Module const& module) {
  // Modules are matched by address; one that is not in the list changes nothing.
  m_modules.erase(std::remove(m_modules.begin(), m_modules.end(), &module), m_modules.end());
}

// The list is held by reference and used again in the destructor, so it must outlive the module.
Module::Module(ModuleList& list, Type type) : ElementList(list.moduleDataset()), m_owner(list), m_type(type) {
  list.addModule(*this);
}

Module::~Module() { m_owner.removeModule(*this); }

std::string Module::missingText(ElementBase const& e) {
  return "Missing mandatory element: " + e.tagString() + " " + e.tagName();
}

std::string Module::invalidText(ElementBase const& e) {
  return "Element has invalid value: " + e.tagString() + " " + e.tagName() + " (" + e.valueString() + ")";
}

void Module::checkElements(ElementList const& list, ErrorRecorder& recorder, bool ignoreMissing,
                           std::string const& suffix) {
  for (ElementBase* e : list.elements()) {
    if (!e->exists()) {
      if (!ignoreMissing && e->isMandatory())
        recorder.registerError(Error(Error::MissingElement, Error::ValueProblem, missingText(*e) + suffix, e->tagKey()));
      continue;
    }
    if (auto* seq = dynamic_cast<SequenceBase*>(e)) {
      // Forwards the sequence's errors to this recorder for the length of the check. The handler
      // refers to the caller's recorder, so it must be gone before returning.
      int const id = seq->registerErrorHandler([&recorder](Error const& err) { recorder.registerError(err); });
      seq->checkErrors(ignoreMissing);
      seq->unregisterErrorHandler(id);
      continue;
    }
    // An empty element passes if it may be empty.
    if (!e->isValid() && !(e->allowEmpty() && e->raw().text.empty() && e->raw().bytes.empty()))
      recorder.registerError(Error(Error::InvalidValue, Error::ValueProblem, invalidText(*e) + suffix, e->tagKey()));
  }
}

void Module::checkErrors(bool ignoreMissing) { checkElements(*this, *this, ignoreMissing, ""); }

bool SequenceBase::isValid() const {
  // A sequence without items is not valid; absent elements inside an item do not count against it.
  if (size() == 0) return false;
  for (std::size_t i = 0; i < size(); ++i)
    for (ElementBase* e : itemAt(i)->elements())
      if (e->exists() && !e->isValid()) return false;
  return true;
}

void SequenceBase::checkErrors(bool ignoreMissing) {
  // Nested errors are forwarded unchanged, so a text names only the innermost sequence.
  std::string const suffix = " in sequence " + tagName();
  for (std::size_t i = 0; i < size(); ++i) Module::checkElements(*itemAt(i), *this, ignoreMissing, suffix);
}

std::vector<DcmItem*> SequenceBase::fetchItems() const {
  std::vector<DcmItem*> out;
  DcmSequenceOfItems* seq = nullptr;
  // Without searching sublevels or copying, the items found still belong to the data set.
  if (m_list.item().findAndGetSequence(m_tag, seq, OFFalse, OFFalse).bad() || !seq) return out;
  for (DcmObject* o = nextIn(*seq, nullptr); o; o = nextIn(*seq, o)) {
    auto* item = dynamic_cast<DcmItem*>(o);
    if (!item) {
      Log::log(Log::Error, "", "Failed to retrieve item from sequence");
      continue;
    }
    out.push_back(item);
  }
  return out;
}

}  // namespace Tessarin::Dicom
