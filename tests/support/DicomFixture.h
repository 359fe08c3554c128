#pragma once
// Small DICOM files written with DCMTK for the import tests: one dataset of 16-bit unsigned frames whose
// pixels encode frame, row and column (value = base + 1000 * frame + 10 * y + x), plus helpers for standard
// and private attributes.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace Tessarin::test {

constexpr char const* kXaUid = "1.2.840.10008.5.1.4.1.1.12.1";
constexpr char const* kDxUid = "1.2.840.10008.5.1.4.1.1.1.1";
constexpr char const* kEnhancedXaUid = "1.2.840.10008.5.1.4.1.1.12.1.1";
constexpr char const* kRawDataUid = "1.2.840.10008.5.1.4.1.1.66";

inline int pixelValue(int base, int frame, int x, int y) { return base + 1000 * frame + 10 * y + x; }

class DicomFixture {
public:
  DicomFixture(std::string const& sopClass, int width, int height, int frames = 1, int base = 0) {
    DcmDataset* ds = file.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, sopClass.c_str());
    char uid[100];
    ds->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
    ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.4.5");
    ds->putAndInsertString(DCM_Modality, "XA");
    ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(height));
    ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(width));
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 16);
    ds->putAndInsertUint16(DCM_HighBit, 15);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    if (frames > 1) ds->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
    std::vector<Uint16> pixels(static_cast<size_t>(width) * height * frames);
    for (int f = 0; f < frames; ++f)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          pixels[(static_cast<size_t>(f) * height + y) * width + x] = static_cast<Uint16>(pixelValue(base, f, x, y));
    ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  }

  DcmDataset& dataset() { return *file.getDataset(); }
  DicomFixture& set(DcmTagKey const& tag, std::string const& value) {
    dataset().putAndInsertString(tag, value.c_str());
    return *this;
  }
  /// A private attribute with an explicit VR holding text (DS, IS, CS, ...).
  DicomFixture& setPrivate(Uint16 g, Uint16 e, DcmEVR vr, std::string const& value) {
    DcmTag tag(g, e, DcmVR(vr));
    dataset().putAndInsertString(tag, value.c_str());
    return *this;
  }
  /// A private attribute of raw bytes (OB).
  DicomFixture& setBytes(Uint16 g, Uint16 e, void const* data, size_t n) {
    DcmTag tag(g, e, DcmVR(EVR_OB));
    dataset().putAndInsertUint8Array(tag, static_cast<Uint8 const*>(data), static_cast<unsigned long>(n));
    return *this;
  }
  DicomFixture& setFloats(Uint16 g, Uint16 e, std::vector<float> const& v) {
    return setBytes(g, e, v.data(), v.size() * sizeof(float));
  }
  /// A private OW attribute holding text (as some makers store numbers).
  DicomFixture& setTextOW(Uint16 g, Uint16 e, std::string text) {
    if (text.size() % 2) text.push_back(' ');
    DcmTag tag(g, e, DcmVR(EVR_OW));
    dataset().putAndInsertUint16Array(tag, reinterpret_cast<Uint16 const*>(text.data()),
                                      static_cast<unsigned long>(text.size() / 2));
    return *this;
  }
  DicomFixture& remove(DcmTagKey const& tag) {
    dataset().findAndDeleteElement(tag);
    return *this;
  }
  /// A new item of a top-level sequence (created when absent).
  DcmItem* addItem(DcmTag const& sequenceTag) {
    DcmItem* item = nullptr;
    dataset().findOrCreateSequenceItem(sequenceTag, item, -2);
    return item;
  }
  bool save(std::string const& path, E_TransferSyntax xfer = EXS_LittleEndianExplicit) {
    return file.saveFile(path.c_str(), xfer).good();
  }

  DcmFileFormat file;
};

/// A fresh folder under the system's temporary folder, removed with its contents afterwards.
class DicomTempDir {
public:
  DicomTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-dicom-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) m_path = made;
  }
  ~DicomTempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  std::string file(std::string const& name) const { return (std::filesystem::path(m_path) / name).string(); }
  std::string const& path() const { return m_path; }

private:
  std::string m_path;
};

}  // namespace Tessarin::test
