// DICOM files through the host's import with the CT plug-in's X-ray loaders: classic and enhanced X-ray
// objects with positioning and private geometry attributes. Whatever the bytes, the import ends; one that
// hands over no image set says why, and every frame it hands over has pixels.
#include "FuzzSupport.h"
#include "Dicom/DicomImport.h"
#include "plugin/Registration.h"

#include <dcmtk/oflog/oflog.h>

#include <mutex>

namespace {

using namespace TessarinFuzz;

void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    Tessarin::CT::Registration::registerDicomComponents();
    OFLog::getLogger("dcmtk").setLogLevel(OFLogger::OFF_LOG_LEVEL);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  setUp();
  fs::path input = writeInput(freshFolder("dicom") / "input.dcm", data, size);
  Tessarin::Dicom::ImportResult result = Tessarin::Dicom::DicomImport::load({input.string()});
  if (result.series.empty() && result.errors.empty()) violated("an import without a set names no reason");
  for (auto const& series : result.series) {
    if (!series.set) violated("a series without its image set");
    for (int i = 0; i < series.set->size(); ++i)
      if (!series.set->mem(i)) violated("a frame without pixels");
  }
  return 0;
}
