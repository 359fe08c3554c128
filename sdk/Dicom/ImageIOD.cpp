/*
 * Turns the pixel data of a DICOM data set into images, one per frame. loadFrames lists the frames
 * once framesHeld has checked their count against the pixel data; loadFrameData decodes or copies
 * one frame into a new image; loadFrameProperties then sets intensity mapping, spacing and pose on
 * that image, which must already be in the set. The enhanced variant adds a pose to each listed
 * frame where the functional groups give one. A frame that cannot be read is registered as an
 * error on the IOD and comes back as null. The compressed fragment list is kept between calls, so
 * later frames reuse it.
 */
#include "Dicom/ImageIOD.h"

#include "Dicom/AvailableMemory.h"
#include "Dicom/CompressedFrame.h"

#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace Tessarin::Dicom {

namespace {

// DCMTK keeps its codecs in a process-wide list, so registration runs once however many IODs
// decode, also when they do so on several threads.
void registerDecoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    DJDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
  });
}

bool positivePair(Eigen::Vector2d const& v) { return v[0] > 0 && v[1] > 0; }

/// Keeps the stored bits of each sample (sign-extended for signed data).
template <typename T>
void maskStoredBits(T* p, std::size_t n, int bitsStored, bool isSigned) {
  int const bits = static_cast<int>(8 * sizeof(T));
  // With all bits stored, or a count that makes no sense, the samples stay as they are; the shifts
  // below also need a count from 1 to one less than the width of T.
  if (bitsStored <= 0 || bitsStored >= bits) return;
  using U = std::make_unsigned_t<T>;
  U const mask = static_cast<U>((U(1) << bitsStored) - 1);
  // With 12 bits stored in 16, the mask is 0x0FFF and the sign bit 0x0800. A signed sample 0x0FFF
  // has the sign bit set, so the upper four bits are filled and it becomes 0xFFFF, which is -1;
  // unsigned it stays 4095.
  U const sign = static_cast<U>(U(1) << (bitsStored - 1));
  for (std::size_t i = 0; i < n; ++i) {
    U u = static_cast<U>(p[i]) & mask;
    if (isSigned && (u & sign)) u = static_cast<U>(u | ~mask);
    p[i] = static_cast<T>(u);
  }
}

// Turns three whole colour planes into samples grouped by pixel. With 4 pixels, the second colour
// of pixel 2 is source sample 1 * 4 + 2 = 6 and goes to sample 3 * 2 + 1 = 7. The two buffers must
// not overlap, as samples are written before all of the source has been read.
void deinterleavePlanes(unsigned char* dst, unsigned char const* src, std::size_t pixels, int bytes) {
  for (std::size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c)
      std::memcpy(dst + (3 * i + c) * bytes, src + (c * pixels + i) * bytes, bytes);
}

}  // namespace

ModalityLUT::ModalityLUT(ModuleList& list, Type type)
    : Module(list, type),
      rescaleIntercept(*this, DcmTag(DCM_RescaleIntercept), 0),
      rescaleSlope(*this, DcmTag(DCM_RescaleSlope), 0) {
  // apply divides by the slope, so 0 has to count as invalid.
  rescaleSlope.setValidator([](double s) { return s != 0.0; });
}

void ModalityLUT::apply(MemImage& image) const {
  // One value without the other sets nothing, and the image keeps the mapping it had. A slope of 2
  // with an intercept of -1024 gives scale 0.5 and shift 1024.
  if (!rescaleIntercept.isValid() || !rescaleSlope.isValid()) return;
  image.setScale(1.0 / rescaleSlope.value());
  image.setShift(-rescaleIntercept.value());
}

PixelSpacingCalibration::PixelSpacingCalibration(ModuleList& list, Type type)
    : Module(list, type),
      pixelSpacing(*this, DcmTag(DCM_PixelSpacing), 0),
      imagerPixelSpacing(*this, DcmTag(DCM_ImagerPixelSpacing), 0) {
  pixelSpacing.setValidator(positivePair);
  imagerPixelSpacing.setValidator(positivePair);
}

void PixelSpacingCalibration::apply(MemImage& image) const {
  // A Pixel Spacing that is present but not valid, such as one with a 0 in it, also falls back to
  // Imager Pixel Spacing.
  Element<Eigen::Vector2d> const& e = pixelSpacing.isValid() ? pixelSpacing : imagerPixelSpacing;
  if (!e.isValid()) return;
  Eigen::Vector2d const rowCol = e.value();
  // For a stored pair 0.5\0.25, x gets 0.25 and y gets 0.5. The pair says nothing about z, which
  // is taken over from the image.
  image.setSpacing(Eigen::Vector3d(rowCol[1], rowCol[0], image.descriptor().spacing().z()), true);
}

// The modules register themselves with this object as their list. The IOD base is built before
// them and destroyed after them, so the list is there for both their registration and their
// removal.
MultiFrameImageIOD::MultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
    : IOD(dataset, sopClassUid), m_modalityLut(*this, Module::Mandatory), m_spacingCalibration(*this, Module::Mandatory) {}

int MultiFrameImageIOD::framesHeld() {
  DcmDataset& ds = dataset();
  DcmElement* element = nullptr;
  if (ds.findAndGetElement(DCM_PixelData, element).bad() || !element) return 0;
  Sint32 n = 1;
  // An absent tag leaves n at 1, which is the single-frame case; only a tag that is present can
  // fail here.
  if (ds.tagExists(DCM_NumberOfFrames) && (ds.findAndGetSint32(DCM_NumberOfFrames, n).bad() || n < 1)) {
    // A count that is no positive number says nothing about the pixel data: taking one frame would hide it.
    OFString text;
    ds.findAndGetOFStringArray(DCM_NumberOfFrames, text);
    registerError(Error(Error::InvalidValue, Error::ValueProblem,
                        fmt::format("Number of Frames \"{}\" is not a positive count", text.c_str()),
                        DCM_NumberOfFrames));
    return 0;
  }
  // The count comes from the file: check it against the pixel data before anyone lists that many frames.
  auto* pixels = dynamic_cast<DcmPixelData*>(element);
  DcmPixelSequence* fragments = nullptr;
  // This succeeds only when the element holds a compressed representation; otherwise the size
  // check for uncompressed data below applies.
  if (pixels && pixels->getEncapsulatedRepresentation(ds.getOriginalXfer(), nullptr, fragments).good() && fragments) {
    // Every compressed frame takes at least one fragment after the offset table.
    long const available = static_cast<long>(fragments->card()) - 1;
    // One frame may span several fragments, so this is only an upper limit: 11 items allow at most
    // 10 frames. loadFrameData later finds out whether a given frame really has its codestream.
    if (n > available) {
      registerError(Error(Error::InvalidValue, Error::StructureProblem,
                          fmt::format("Number of Frames {} but the pixel data holds {} fragments", n, available),
                          DCM_NumberOfFrames));
      return 0;
    }
    return static_cast<int>(n);
  }
  Uint16 rows = 0, cols = 0, bitsAllocated = 0, samples = 1;
  ds.findAndGetUint16(DCM_Rows, rows);
  ds.findAndGetUint16(DCM_Columns, cols);
  ds.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
  if (ds.findAndGetUint16(DCM_SamplesPerPixel, samples).bad()) samples = 1;
  // Bits are rounded up to whole bytes, so 12 bits allocated count as 2. A frame of 512 x 512 with
  // one 16-bit sample takes 524288 bytes.
  std::uint64_t const frameBytes = std::uint64_t(rows) * cols * samples * ((bitsAllocated + 7) / 8);
  std::uint64_t const length = element->getLength();
  // Dividing the length, not multiplying the frame size by a count from the file, keeps this test
  // from overflowing. The zero test must come first, as it guards the division.
  if (frameBytes == 0 || length / frameBytes < std::uint64_t(n)) {
    registerError(Error(Error::InvalidValue, Error::StructureProblem,
                        fmt::format("Pixel data holds {} bytes; {} frames of {} x {} pixels need {}", length, n, cols,
                                    rows, frameBytes * std::uint64_t(n)),
                        DCM_PixelData));
    return 0;
  }
  return static_cast<int>(n);
}

std::vector<FrameDescriptor> MultiFrameImageIOD::loadFrames() {
  std::vector<FrameDescriptor> frames;
  int const n = framesHeld();
  for (int k = 0; k < n; ++k) {
    FrameDescriptor f;
    // The frame number is the zero-based place in the pixel data. The index by which
    // loadFrameProperties finds the image in its set is not filled in here.
    f.iod = this;
    f.frameNumber = k;
    frames.push_back(f);
  }
  return frames;
}

std::unique_ptr<MemImage> MultiFrameImageIOD::loadFrameData(FrameDescriptor const& frame) {
  DcmDataset& ds = dataset();
  // Registers the error and yields null, so that each check below can leave with a single return.
  auto fail = [this](std::string const& text, DcmTagKey const& tag) -> std::unique_ptr<MemImage> {
    registerError(Error(Error::InvalidValue, Error::StructureProblem, text, tag));
    return nullptr;
  };
  Uint16 rows = 0, cols = 0, bitsAllocated = 0, bitsStored = 0, representation = 0, samples = 1, planar = 0;
  ds.findAndGetUint16(DCM_Rows, rows);
  ds.findAndGetUint16(DCM_Columns, cols);
  ds.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
  // Without Bits Stored every allocated bit counts, which makes the masking at the end do nothing.
  if (ds.findAndGetUint16(DCM_BitsStored, bitsStored).bad()) bitsStored = bitsAllocated;
  ds.findAndGetUint16(DCM_PixelRepresentation, representation);
  if (ds.findAndGetUint16(DCM_SamplesPerPixel, samples).bad()) samples = 1;
  ds.findAndGetUint16(DCM_PlanarConfiguration, planar);
  Sint32 frames = 1;
  if (ds.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;
  if (rows == 0 || cols == 0) return fail("Rows or Columns missing or 0", DCM_Rows);
  if (bitsAllocated != 8 && bitsAllocated != 16 && bitsAllocated != 32)
    return fail(fmt::format("Bits Allocated {} is not supported (8, 16 or 32)", bitsAllocated), DCM_BitsAllocated);
  if (samples != 1 && samples != 3)
    return fail(fmt::format("Samples per Pixel {} is not supported (1 or 3)", samples), DCM_SamplesPerPixel);
  if (frame.frameNumber < 0 || frame.frameNumber >= frames)
    return fail(fmt::format("Frame {} is outside the {} frames of the object", frame.frameNumber, frames),
                DCM_NumberOfFrames);

  DcmElement* element = nullptr;
  if (ds.findAndGetElement(DCM_PixelData, element).bad() || !element) return fail("No pixel data", DCM_PixelData);

  int const bytes = bitsAllocated / 8;
  std::uint64_t const pixels = std::uint64_t(rows) * cols;
  std::uint64_t const frameBytes = pixels * samples * bytes;
  std::uint64_t const needed = frameBytes * std::uint64_t(frames);
  bool const isSigned = representation == 1;
  PixelType type = PixelType::UByte;
  if (bytes == 1) type = isSigned ? PixelType::Byte : PixelType::UByte;
  else if (bytes == 2) type = isSigned ? PixelType::Short : PixelType::UShort;
  else type = isSigned ? PixelType::Int : PixelType::UInt;
  // The descriptor takes the width first, so columns come before rows.
  ImageDescriptor const descriptor(type, cols, rows, 1, samples);

  std::unique_ptr<MemImage> image;
  bool planes = samples == 3 && planar == 1;
  auto* pixelData = dynamic_cast<DcmPixelData*>(element);
  DcmPixelSequence* fragments = nullptr;
  E_TransferSyntax const xfer = ds.getOriginalXfer();
  if (DcmXfer(xfer).isEncapsulated() || DcmXfer(ds.getCurrentXfer()).isEncapsulated()) {
    // Each frame is decoded on its own, into its image, once its codestream agrees with the header.
    Codec const codec = codecOf(xfer);
    if (codec == Codec::Unsupported || !pixelData ||
        pixelData->getEncapsulatedRepresentation(xfer, nullptr, fragments).bad() || !fragments)
      return fail("Compressed pixel data that cannot be decoded", DCM_PixelData);
    FrameLayout const layout{rows, cols, samples, bitsAllocated, static_cast<std::uint32_t>(frames)};
    std::uint32_t firstFragment = 0;
    std::string why;
    // The list belongs to one pixel sequence; it is reused from frame to frame and built again
    // when the data set hands out a different sequence.
    if (!m_fragments || m_fragments->source() != fragments) m_fragments = std::make_shared<FragmentList>(*fragments);
    std::vector<unsigned char> const codestream =
        frameCodestream(*m_fragments, codec, layout, frame.frameNumber, firstFragment, why);
    // The image is sized from the header, so a codestream that disagrees with it is turned away
    // before memory is allocated or a decoder runs. An empty text means that no step so far has
    // failed.
    if (why.empty()) why = checkCodestream(codec, codestream, layout);
    if (!why.empty()) return fail(why, DCM_PixelData);
    // The frames stay in memory and are stacked into one image: twice the object's frames at most.
    std::uint64_t const free = availableMemory();
    // A reported 0 skips the check. For 100 frames of 512 x 512 pixels with 16 bits, needed is
    // 52428800 bytes, so 100 MB must be free.
    if (free > 0 && 2 * needed > free)
      return fail(fmt::format("{} frames of {} x {} x {} samples of {} bits need {} MB, more than the {} MB "
                              "available",
                              frames, cols, rows, samples, bitsAllocated, (2 * needed) >> 20, free >> 20),
                  DCM_PixelData);
    image = MemImage::create(descriptor);
    if (!image) return fail("Frame too large for memory", DCM_PixelData);
    auto* dst = static_cast<unsigned char*>(image->data());
    if (codec == Codec::Rle) {
      why = decodeRle(codestream, layout, dst);
      planes = false;  // decoded with the samples of each pixel together
    } else {
      registerDecoders();
      OFString colorModel;
      Uint32 start = firstFragment;
      // The start fragment found with the codestream tells DCMTK where this frame begins. The
      // decoders must be registered before this call.
      OFCondition const status = pixelData->getUncompressedFrame(&ds, static_cast<Uint32>(frame.frameNumber), start,
                                                                 dst, static_cast<Uint32>(frameBytes), colorModel);
      if (status.bad()) why = std::string("the decoder failed: ") + status.text();
    }
    if (!why.empty()) return fail(why, DCM_PixelData);
    if (planes) {
      // The samples cannot be regrouped in place, so a second image receives them and replaces the
      // first.
      auto interleaved = MemImage::create(descriptor);
      if (!interleaved) return fail("Frame too large for memory", DCM_PixelData);
      deinterleavePlanes(static_cast<unsigned char*>(interleaved->data()), dst, pixels, bytes);
      image = std::move(interleaved);
    }
  } else {
    std::uint64_t const length = element->getLength();
    // No more than the frames need (a pad byte to an even length apart): reading more would only cost memory.
    if (length < needed || length > needed + (needed & 1))
      return fail(fmt::format("Pixel data holds {} bytes; {} frames of {} x {} pixels need {}", length, frames, cols,
                              rows, needed),
                  DCM_PixelData);
    unsigned char const* data = nullptr;
    Uint8* p8 = nullptr;
    Uint16* p16 = nullptr;
    // Which of the two getters works depends on the element's value representation, bytes or
    // 16-bit words; the data is used as plain bytes either way.
    if (element->getUint8Array(p8).good() && p8) data = p8;
    else if (element->getUint16Array(p16).good() && p16) data = reinterpret_cast<unsigned char const*>(p16);
    if (!data) return fail("Pixel data cannot be read", DCM_PixelData);
    unsigned char const* src = data + frameBytes * std::uint64_t(frame.frameNumber);
    // Interleaved samples are copied straight into the image (no zero fill first).
    image = planes ? MemImage::create(descriptor)
                   : MemImage::create(descriptor, const_cast<unsigned char*>(src), MemImage::Own);
    if (!image) return fail("Frame too large for memory", DCM_PixelData);
    if (planes) deinterleavePlanes(static_cast<unsigned char*>(image->data()), src, pixels, bytes);
    // After the object's last frame its pixel values may go; DCMTK reads them again from the file if asked.
    if (frame.frameNumber == frames - 1) element->compact();
  }
  auto* dst = static_cast<unsigned char*>(image->data());
  std::size_t const n = pixels * samples;
  // Both paths end here, since bits above the stored ones may hold something else, such as
  // overlays in older objects. The samples are handled as unsigned, and isSigned alone decides on
  // sign extension.
  if (bytes == 1) maskStoredBits(reinterpret_cast<std::uint8_t*>(dst), n, bitsStored, isSigned);
  else if (bytes == 2) maskStoredBits(reinterpret_cast<std::uint16_t*>(dst), n, bitsStored, isSigned);
  else maskStoredBits(reinterpret_cast<std::uint32_t*>(dst), n, bitsStored, isSigned);
  return image;
}

void MultiFrameImageIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) {
  MemImage* image = set.mem(frame.index);
  // No image at this index means that there is nothing to set the properties on.
  if (!image) return;
  m_modalityLut.apply(*image);
  m_spacingCalibration.apply(*image);
  // The pose leads from the image's axes to patient coordinates; the set is given the opposite
  // direction.
  if (frame.hasPose) set.setMatrix(frame.index, frame.pose.inverse(), false);
}

EnhancedMultiFrameImageIOD::EnhancedMultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
    : MultiFrameImageIOD(dataset, sopClassUid) {}

namespace {

/// Position and orientation from a functional-group item (Plane Position / Plane Orientation sequences).
bool framePose(DcmItem* group, Eigen::Matrix4d& pose) {
  // A data set without the functional group ends up here with null and simply gets no pose from
  // it.
  if (!group) return false;
  DcmItem* posItem = nullptr;
  DcmItem* oriItem = nullptr;
  if (group->findAndGetSequenceItem(DCM_PlanePositionSequence, posItem, 0).bad() || !posItem) return false;
  if (group->findAndGetSequenceItem(DCM_PlaneOrientationSequence, oriItem, 0).bad() || !oriItem) return false;
  Float64 p[3], o[6];
  for (int i = 0; i < 3; ++i)
    if (posItem->findAndGetFloat64(DCM_ImagePositionPatient, p[i], i).bad()) return false;
  for (int i = 0; i < 6; ++i)
    if (oriItem->findAndGetFloat64(DCM_ImageOrientationPatient, o[i], i).bad()) return false;
  Eigen::Vector3d const x(o[0], o[1], o[2]), y(o[3], o[4], o[5]);
  // A direction of almost no length cannot be normalized to a usable axis.
  if (x.norm() < 1e-6 || y.norm() < 1e-6) return false;
  // The pose is written only after every check has passed, so a false return leaves it untouched.
  pose.setIdentity();
  pose.block<3, 1>(0, 0) = x.normalized();
  pose.block<3, 1>(0, 1) = y.normalized();
  // The third axis is not stored in the file; rows along (1,0,0) and columns along (0,1,0) give
  // (0,0,1).
  pose.block<3, 1>(0, 2) = x.normalized().cross(y.normalized());
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(p[0], p[1], p[2]);
  return true;
}

}  // namespace

std::vector<FrameDescriptor> EnhancedMultiFrameImageIOD::loadFrames() {
  // The base class checks the count, so after a failed check the list is empty and no group is
  // looked up.
  std::vector<FrameDescriptor> frames = MultiFrameImageIOD::loadFrames();
  DcmItem* shared = nullptr;
  dataset().findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0);
  for (FrameDescriptor& f : frames) {
    DcmItem* perFrame = nullptr;
    // The per-frame sequence has its items in frame order, so the frame number picks the item.
    dataset().findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, perFrame, f.frameNumber);
    f.hasPose = framePose(perFrame, f.pose) || framePose(shared, f.pose);
  }
  return frames;
}

}  // namespace Tessarin::Dicom
