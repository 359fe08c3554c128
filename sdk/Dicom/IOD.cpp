/*
 * Supplies the defaults of an IOD: no frames, no pixels, no properties, and one group per frame.
 * Derived classes override what they support, while module errors are forwarded to the IOD's own
 * recorder.
 */
#include "Dicom/IOD.h"

#include "Lib/MemImage.h"

#include <dcmtk/dcmdata/dcdatset.h>

namespace Tessarin::Dicom {

// Only pointers to the dataset are kept here, so it must outlive the IOD.
IOD::IOD(DcmDataset& dataset, std::string sopClassUid)
    : ModuleList(dataset), ElementList(dataset), m_dataset(&dataset), m_sopClassUid(std::move(sopClassUid)) {}

IOD::~IOD() = default;

void IOD::addModule(Module const& module) {
  ModuleList::addModule(module);
  // Modules are members of the IOD and live exactly as long; the handler needs no removal.
  const_cast<Module&>(module).registerErrorHandler([this](Error const& e) { registerError(e); });
}

std::vector<FrameDescriptor> IOD::loadFrames() { return {}; }

std::vector<FrameGroup> IOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const {
  std::vector<FrameGroup> groups;
  for (FrameDescriptor const& f : frames) groups.push_back({f});
  return groups;
}

std::unique_ptr<MemImage> IOD::loadFrameData(FrameDescriptor const&) { return nullptr; }

void IOD::loadFrameProperties(FrameDescriptor const&, SharedImageSet&) {}

// Modules are checked first; what they register arrives here through the handlers set in
// addModule.
void IOD::checkErrors(bool ignoreMissing) {
  for (Module const* m : modules()) const_cast<Module*>(m)->checkErrors(ignoreMissing);
  Module::checkElements(*this, *this, ignoreMissing, "");
}

}  // namespace Tessarin::Dicom
