// Compressed frames of an X-ray object through the host's import and the CT plug-in's loader, so that the
// bytes reach the codecs (RLE, JPEG, JPEG-LS) rather than the data set's parser. The input is a header of
// eight bytes and the codestream: Rows and Columns (16 bits each, little endian, up to 8191), Bits Allocated
// (8 or 16 by the lowest bit), Samples per Pixel (1 or 3), the transfer syntax (one of five), the number of
// frames (1 to 4); the codestream is cut into that many fragments of equal size. Whatever the header says,
// the import ends; one that hands over no image set says why, and every frame it hands over has pixels.
#include "FuzzSupport.h"
#include "Dicom/DicomImport.h"
#include "plugin/Registration.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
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

constexpr E_TransferSyntax kSyntaxes[] = {EXS_RLELossless, EXS_JPEGProcess1, EXS_JPEGProcess2_4, EXS_JPEGProcess14SV1,
                                          EXS_JPEGLSLossless};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  setUp();
  if (size < 8) return 0;
  auto const u16 = [&](std::size_t at) { return static_cast<Uint16>(data[at] | data[at + 1] << 8); };
  Uint16 const rows = u16(0) & 0x1FFF, columns = u16(2) & 0x1FFF;
  Uint16 const bits = data[4] & 1 ? 16 : 8, samples = data[5] & 1 ? 3 : 1;
  E_TransferSyntax const xfer = kSyntaxes[data[6] % std::size(kSyntaxes)];
  int const frames = 1 + data[7] % 4;

  DcmFileFormat file;
  DcmDataset* ds = file.getDataset();
  ds->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.12.1");
  ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5.6");
  ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.4.5");
  ds->putAndInsertString(DCM_Modality, "XA");
  ds->putAndInsertUint16(DCM_Rows, rows);
  ds->putAndInsertUint16(DCM_Columns, columns);
  ds->putAndInsertUint16(DCM_BitsAllocated, bits);
  ds->putAndInsertUint16(DCM_BitsStored, bits);
  ds->putAndInsertUint16(DCM_HighBit, bits - 1);
  ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
  ds->putAndInsertUint16(DCM_SamplesPerPixel, samples);
  ds->putAndInsertString(DCM_PhotometricInterpretation, samples == 3 ? "RGB" : "MONOCHROME2");
  if (samples == 3) ds->putAndInsertUint16(DCM_PlanarConfiguration, 0);
  if (frames > 1) ds->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
  ds->putAndInsertString(DCM_DistanceSourceToDetector, "1000");
  ds->putAndInsertString(DCM_DistanceSourceToPatient, "500");
  ds->putAndInsertString(DCM_ImagerPixelSpacing, "0.5\\0.5");
  auto* pixels = new DcmPixelData(DCM_PixelData);
  auto* sequence = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
  sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
  std::size_t const codestream = size - 8, share = codestream / std::size_t(frames);
  for (int k = 0; k < frames; ++k) {
    std::size_t const begin = 8 + std::size_t(k) * share, end = k + 1 < frames ? begin + share : size;
    auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    item->putUint8Array(data + begin, static_cast<unsigned long>(end - begin));
    sequence->insert(item);
  }
  pixels->putOriginalRepresentation(xfer, nullptr, sequence);
  ds->insert(pixels, true);
  fs::path const input = freshFolder("dicom-codecs") / "input.dcm";
  if (file.saveFile(input.c_str(), xfer).bad()) return 0;

  Tessarin::Dicom::ImportResult result = Tessarin::Dicom::DicomImport::load({input.string()});
  if (result.series.empty() && result.errors.empty()) violated("an import without a set names no reason");
  for (auto const& series : result.series) {
    if (!series.set) violated("a series without its image set");
    for (int i = 0; i < series.set->size(); ++i)
      if (!series.set->mem(i)) violated("a frame without pixels");
  }
  return 0;
}
