/*
 * Loads NRRD, MetaImage and native files into image sets and saves them back, choosing the format
 * by extension. A NRRD or MetaImage load parses the header, probes compressed pixel data, then
 * lets the format's reader fill frame buffers that it requests through a callback; the frames
 * become shared images with one common image-to-world matrix. Saving runs the other way: the set
 * is condensed into an ImageLayout, and the format's writer pulls each frame through a second
 * callback. The two directions must agree on how direction, spacing and origin make up a pose.
 */
#include "Lib/IO/ImageFile.h"

#include "Lib/IO/Compression.h"
#include "Lib/IO/InputFile.h"
#include "Lib/IO/MetaImage.h"
#include "Lib/IO/Nrrd.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/DataList.h"
#include "Lib/IO/detail/DataReading.h"
#include "Lib/IO/detail/TextParsing.h"
#include "Lib/ImageDescriptorWorld.h"
#include "Lib/SharedImageSet.h"

#include "Core/Log.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <vector>

namespace Tessarin::IO {

namespace {
constexpr char const* kCategory = "IO.Image";

// NRRD key of the data model's modality; values by name, in the order of Data::Modality.
constexpr char const* kModalityKey = "Tessarin_Modality";
// Indexed by the numeric value of Data::Modality, so a new enumerator needs its name at the
// matching position. Both lookups below skip entry 0.
constexpr std::array<char const*, 9> kModalityNames = {"", "XRAY", "CT", "MRI", "ULTRASOUND", "NM", "PHOTO", "LABEL", "DISTANCE"};

// Value 0 and values past the table give an empty string, which makes saveImageSet leave the key
// out.
std::string modalityName(Data::Modality m) {
  int const i = static_cast<int>(m);
  return i > 0 && i < static_cast<int>(kModalityNames.size()) ? kModalityNames[std::size_t(i)] : std::string();
}

std::optional<Data::Modality> modalityFromName(std::string const& name) {
  for (std::size_t i = 1; i < kModalityNames.size(); ++i)
    if (name == kModalityNames[i]) return static_cast<Data::Modality>(i);
  // An unknown name costs only the modality: the image still loads and the set keeps its default.
  Log::warn(kCategory, "unknown modality \"{}\" in {} ignored", name, kModalityKey);
  return std::nullopt;
}

// Half float maps to Float, four bytes per element, because saveImageSet hands the writers widened
// pixels. Other types go through their numeric code, and a code that ElementType lacks gives none.
std::optional<ElementType> elementTypeOf(PixelType type) {
  if (type == PixelType::HalfFloat) return ElementType::Float;
  return elementTypeFromCode(pixelTypeCode(type));
}

/// Inflates the first block of a compressed pixel stream before any frame is allocated: a garbage stream that
/// declares gigabytes then fails at the cost of one small buffer, not of the declared size. `lineSkip` lines and
/// `rawSkip` bytes precede the stream; `compressedBytes` 0 means up to the end of the file. Size and truncation
/// checks stay with the readers.
IoResult probeCompressedStream(std::string const& path, std::string const& dataFile, std::uint64_t dataOffset,
                               std::int64_t lineSkip, std::uint64_t rawSkip, std::uint64_t compressedBytes,
                               std::uint64_t decompressedBytes) {
  InputFile file;
  if (!detail::openPixelData(file, path, dataFile, dataOffset)) return IoResult::success();  // the reader says why
  std::string line;
  for (std::int64_t i = 0; i < lineSkip; ++i)
    if (!file.readLine(line, std::numeric_limits<std::size_t>::max())) return IoResult::success();
  // Comparing with the remaining bytes first keeps position + rawSkip within the file, so a huge
  // skip taken from a header cannot wrap around.
  if (rawSkip > file.remaining() || !file.seek(file.position() + rawSkip)) return IoResult::success();
  std::uint64_t const available = compressedBytes > 0 ? std::min(compressedBytes, file.remaining()) : file.remaining();
  // At most 64 KiB: a 512 x 512 x 100 volume of 16-bit pixels declares 52,428,800 bytes and is
  // probed with 65,536, while a 100 x 100 image of 8-bit pixels is inflated whole, 10,000 bytes.
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(decompressedBytes, 1 << 16)));
  InflateReader reader(file, available);
  // A stream that is short is the reader's to report, with the sizes; one that does not inflate is refused here.
  if (block.empty() || reader.read(block.data(), block.size()) || !reader.error().starts_with("corrupt"))
    return IoResult::success();
  return IoResult::failure(dataFile.empty() ? path : dataFile, "pixel data: " + reader.error());
}
}  // namespace

// Only the last extension counts: "scan.MHA" is MetaImage, but "scan.nrrd.gz" is Unknown.
ImageFormat formatFromPath(std::string const& path) {
  std::string ext = detail::lower(std::filesystem::path(path).extension().string());
  if (ext == ".nrrd" || ext == ".nhdr") return ImageFormat::Nrrd;
  if (ext == ".mhd" || ext == ".mha") return ImageFormat::MetaImage;
  if (ext == ".tsr") return ImageFormat::Native;
  return ImageFormat::Unknown;
}

// Chains two steps, image coordinates to pixel indices and pixel indices to world. For the second,
// identity direction, spacing (0.5, 0.5, 2) and origin (10, 20, 30) put pixel (2, 4, 1) at (11,
// 22, 32). A layout without placement gives the identity, whatever its spacing.
Eigen::Matrix4d matrixToWorldFromLayout(ImageLayout const& layout, ImageDescriptor const& descriptor) {
  if (!layout.hasPlacement) return Eigen::Matrix4d::Identity();
  Eigen::Matrix4d pixelToWorld = Eigen::Matrix4d::Identity();
  pixelToWorld.topLeftCorner<3, 3>() = layout.direction * layout.spacing.asDiagonal();
  pixelToWorld.topRightCorner<3, 1>() = layout.origin;
  return pixelToWorld * ImageDescriptorWorld(descriptor).imageToPixelMatrix();
}

// When problem is set, the returned layout is only partly filled and must not be used.
ImageLayout layoutOfSet(SharedImageSet const& set, std::string& problem) {
  ImageLayout layout;
  problem.clear();
  if (set.empty()) {
    problem = "the image set has no frames";
    return layout;
  }
  SharedImage const* first = set.get(0);
  ImageDescriptor const& d = first->descriptor();
  auto type = elementTypeOf(d.pixelType());
  if (!type || !d.isValid()) {
    problem = "frame 0 has no valid pixels";
    return layout;
  }
  // One layout describes the whole file, so each frame must match frame 0. The original pixel
  // types are compared: half-float and float frames do not mix, although both would be written as
  // float.
  for (int i = 1; i < set.size(); ++i) {
    ImageDescriptor const& other = set.get(i)->descriptor();
    if (other.pixelType() != d.pixelType() || other.size() != d.size() || other.channels() != d.channels()) {
      problem = fmt::format("frame {} differs from frame 0 in pixel type, size or channels", i);
      return layout;
    }
  }
  layout.type = *type;
  layout.size = {d.width(), d.height(), d.slices()};
  layout.spatialDims = d.slices() > 1 ? 3 : 2;
  layout.channels = d.channels();
  layout.frames = set.size();
  Eigen::Matrix4d pixelToWorld = first->pixelToWorldMatrix();
  // Splits each column of the pixel-to-world matrix into its length, the spacing, and its unit
  // vector, the direction: (0, 0, 2.5) gives spacing 2.5 and axis (0, 0, 1).
  for (int k = 0; k < 3; ++k) {
    Eigen::Vector3d column = pixelToWorld.block<3, 1>(0, k);
    double length = column.norm();
    // The negated test catches NaN as well as zero; dividing by either would fill the direction
    // with non-finite values.
    if (!(length > 0) || !std::isfinite(length)) {
      problem = "frame 0 has a degenerate pose or spacing";
      return layout;
    }
    layout.spacing[k] = length;
    layout.direction.col(k) = column / length;
  }
  layout.origin = pixelToWorld.block<3, 1>(0, 3);
  layout.hasPlacement = true;
  return layout;
}

std::unique_ptr<SharedImageSet> loadImageSet(std::string const& path, IoResult* resultOut) {
  IoResult dummy;
  IoResult& result = resultOut ? *resultOut : dummy;
  ImageFormat format = formatFromPath(path);
  if (format == ImageFormat::Native) {
    OwningDataList list;
    TessarinFile file(path);
    if (!file.load(list)) {
      result = IoResult{false, file.errorMessage()};
      return nullptr;
    }
    auto data = list.extractFirst();
    // Ownership stays with data until the cast has succeeded, so an object of another type is
    // still freed on the error path. Only then does release() pass it to the returned pointer,
    // which avoids two owners.
    auto* set = dynamic_cast<SharedImageSet*>(data.get());
    if (!set) {
      result = IoResult::failure(path, "the file holds no image set");
      Log::error(kCategory, "{}", result.message);
      return nullptr;
    }
    data.release();
    result = IoResult::success();
    return std::unique_ptr<SharedImageSet>(set);
  }
  if (format == ImageFormat::Unknown) {
    result = IoResult::failure(path, "unknown image file extension");
    Log::error(kCategory, "{}", result.message);
    return nullptr;
  }

  std::vector<std::unique_ptr<MemImage>> frames;
  ImageDescriptor descriptor;
  // The header is parsed first: the descriptor is known before the reader asks for frame buffers.
  auto target = [&](ImageLayout const& layout, int index) -> void* {
    // The descriptor is built on the request for frame 0 and reused for the others, so the reader
    // must ask for index 0 first. Frames are appended in the order of the requests, which becomes
    // their order in the set.
    if (index == 0) {
      // ElementType and the pixel types share the GL type codes, so the number carries over
      // without a table.
      PixelType type = static_cast<PixelType>(static_cast<unsigned int>(layout.type));
      descriptor = ImageDescriptor(type, static_cast<int>(layout.size[0]), static_cast<int>(layout.size[1]),
                                   static_cast<int>(layout.size[2]), layout.channels);
      descriptor.setSpacing(layout.spacing, true);
    }
    std::unique_ptr<MemImage> image;
    // A failed allocation becomes a null return, which a FrameTarget uses to stop the reading with
    // an error, so an image too large for memory fails the load instead of throwing out of it.
    try {
      image = MemImage::create(descriptor);
    } catch (std::bad_alloc const&) {
    }
    if (!image) return nullptr;
    frames.push_back(std::move(image));
    // The pixels belong to the MemImage, not to the vector, so this pointer survives a
    // reallocation of frames.
    return frames.back()->data();
  };
  ImageLayout layout;
  std::optional<Data::Modality> modality;
  if (format == ImageFormat::Nrrd) {
    Nrrd::Header header;
    result = Nrrd::readHeader(path, header);
    if (result && header.encoding == Nrrd::Encoding::Gzip)
      result = probeCompressedStream(path, header.dataFile, header.dataOffset, header.lineSkip, 0, 0,
                                     header.layout.frameBytes() * std::uint64_t(header.layout.frames));
    if (result) result = Nrrd::readData(header, path, [&](int i) { return target(header.layout, i); });
    layout = header.layout;
    if (auto it = header.keyValues.find(kModalityKey); it != header.keyValues.end()) modality = modalityFromName(it->second);
    if (!result) Log::error("IO.Nrrd", "{}", result.message);
  } else {
    MetaImage::Header header;
    result = MetaImage::readHeader(path, header);
    // A negative headerSize gives no forward offset to skip and would turn into a huge one when
    // cast to unsigned, so such a file goes to the reader unprobed.
    if (result && header.compressed && header.headerSize >= 0)
      result = probeCompressedStream(path, header.dataFile, header.dataOffset, 0,
                                     header.dataFile.empty() ? 0 : std::uint64_t(header.headerSize),
                                     header.compressedSize,
                                     header.layout.frameBytes() * std::uint64_t(header.layout.frames));
    if (result) result = MetaImage::readData(header, path, [&](int i) { return target(header.layout, i); });
    layout = header.layout;
    if (!result) Log::error("IO.MetaImage", "{}", result.message);
  }
  // Frames filled before the failure are freed with the vector on this return.
  if (!result) return nullptr;

  auto set = std::make_unique<SharedImageSet>();
  set->setName(std::filesystem::path(path).stem().string());
  if (modality) set->setModality(*modality);
  // Files named relative to this one (matrices, pose files) are found through it.
  set->properties()->setParam("filename", std::filesystem::absolute(path).lexically_normal().string());
  Eigen::Matrix4d toWorld = matrixToWorldFromLayout(layout, descriptor);
  for (auto& frame : frames) {
    auto image = std::make_shared<SharedImage>(std::move(frame));
    image->setMatrixToWorld(toWorld);
    set->add(std::move(image));
  }
  return set;
}

IoResult saveImageSet(SharedImageSet const& set, std::string const& path, SaveOptions const& options) {
  ImageFormat format = formatFromPath(path);
  if (format == ImageFormat::Native) {
    TessarinFile file(path);
    // The cast is needed because the list takes a mutable pointer. Options are not consulted on
    // this path, so compress has no effect on a native file.
    DataList list{const_cast<SharedImageSet*>(&set)};
    if (!file.save(list)) return IoResult{false, file.errorMessage()};
    return IoResult::success();
  }
  auto fail = [&path](std::string const& what) {
    IoResult r = IoResult::failure(path, what);
    Log::error(kCategory, "{}", r.message);
    return r;
  };
  if (format == ImageFormat::Unknown) return fail("unknown image file extension");
  std::string problem;
  ImageLayout layout = layoutOfSet(set, problem);
  if (!problem.empty()) return fail("cannot save: " + problem);
  // Differing poses do not stop the save. The tolerance lets rounding differences pass, and the
  // loop ends at the first mismatch, so a save warns at most once.
  for (int i = 1; i < set.size(); ++i)
    if (!set.get(i)->matrixToWorld().isApprox(set.get(0)->matrixToWorld(), 1e-12)) {
      Log::warn(kCategory, "{}: frames have different poses; the file stores the pose of frame 0", path);
      break;
    }
  // Pixels of each frame: the CPU copy (downloaded when needed), widened from half float.
  std::vector<float> widened;
  // Keeps the current frame's CPU copy alive after the source callback returns; without it the
  // pointer given to the writer could dangle.
  std::shared_ptr<MemImage> held;
  std::string frameError;
  FrameSource source = [&](int index) -> void const* {
    held = set.get(index)->sharedMem();
    if (!held) {
      frameError = fmt::format("frame {} has no pixels", index);
      return nullptr;
    }
    if (held->type() != PixelType::HalfFloat) return held->data();
    auto const* halves = static_cast<half const*>(held->data());
    // The buffer is reused from frame to frame, so a returned pointer is good only until the next
    // frame is requested.
    widened.resize(held->elementCount());
    for (std::size_t e = 0; e < widened.size(); ++e) widened[e] = static_cast<float>(halves[e]);
    return widened.data();
  };
  IoResult result;
  if (format == ImageFormat::Nrrd) {
    Nrrd::WriteOptions nrrdOptions;
    nrrdOptions.encoding = options.compress ? Nrrd::Encoding::Gzip : Nrrd::Encoding::Raw;
    // The modality travels with the pixels: a CT volume saved and opened again is still one.
    if (std::string const name = modalityName(set.modality()); !name.empty()) nrrdOptions.keyValues[kModalityKey] = name;
    result = Nrrd::write(path, layout, source, nrrdOptions);
  } else {
    MetaImage::WriteOptions metaOptions;
    // No modality is passed here; only the NRRD branch stores it.
    metaOptions.compressed = options.compress;
    result = MetaImage::write(path, layout, source, metaOptions);
  }
  return result;
}

}  // namespace Tessarin::IO
