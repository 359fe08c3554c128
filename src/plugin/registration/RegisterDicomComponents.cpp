/*
 * Teaches the host's DICOM import to recognise cone-beam data. A container factory decides from
 * the SOP class UID, and for raw data also from the dataset, whether to create a cone-beam set;
 * loader IODs are then registered for the same UIDs.
 */
#include "plugin/Registration.h"

#include "Dicom/IOD_Registry.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamUtils.h"
#include "io/dicom/DicomConeBeamIOD.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <array>

namespace Tessarin::CT::Registration {

namespace {

constexpr char const* kRawDataUid = "1.2.840.10008.5.1.4.1.1.66";

// The order matters: registerDicomComponents gives the first six the single-frame loader and the
// entry at index 6 the multi-frame one.
constexpr std::array<char const*, 7> kXrayUids = {
    "1.2.840.10008.5.1.4.1.1.12.1",  "1.2.840.10008.5.1.4.1.1.1.1",   "1.2.840.10008.5.1.4.1.1.1.1.1",
    "1.2.840.10008.5.1.4.1.1.1.3",   "1.2.840.10008.5.1.4.1.1.1.3.1", "1.2.840.10008.5.1.4.1.1.12.2",
    "1.2.840.10008.5.1.4.1.1.12.1.1"};

/// A Modality element with a value anywhere in the dataset, nested sequences included.
bool hasModality(DcmDataset& dataset) {
  // The stack carries the search position between calls: each round continues after the previous
  // hit, so an empty Modality does not hide a later one with a value.
  DcmStack stack;
  while (dataset.search(DcmTagKey(0x0008, 0x0060), stack, ESM_afterStackTop, OFTrue).good()) {
    auto* e = dynamic_cast<DcmElement*>(stack.top());
    if (e && e->getLength() > 0) return true;
  }
  return false;
}

std::unique_ptr<SharedImageSet> coneBeamContainer(DcmDataset& dataset, std::string const& uid) {
  for (char const* x : kXrayUids)
    if (uid == x) return Utils::makeConeBeamData();
  // The raw-data UID does not identify the content, so a filled Modality and the private element
  // are required too. That element counts only at the top level, since OFFalse keeps the search
  // out of sequences.
  if (uid == kRawDataUid && hasModality(dataset) && dataset.tagExists(DcmTagKey(0x7037, 0x100A), OFFalse))
    return Utils::makeConeBeamData();
  // Null means that this factory does not claim the dataset.
  return nullptr;
}

}  // namespace

void registerDicomComponents() {
  Dicom::IOD_Registry::registerContainerFactory(coneBeamContainer);
  for (size_t i = 0; i < 6; ++i) Dicom::IOD_Registry::registerLoaderIOD<DicomSingleFrameConeBeamIOD>(kXrayUids[i]);
  Dicom::IOD_Registry::registerLoaderIOD<DicomMultiFrameConeBeamIOD>(kXrayUids[6]);
  Dicom::IOD_Registry::registerLoaderIOD<DicomSingleFrameConeBeamIOD>(kRawDataUid);
}

}  // namespace Tessarin::CT::Registration
