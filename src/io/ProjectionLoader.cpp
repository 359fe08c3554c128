/*
 * Reads the frames of one acquisition from a folder of raw files, a folder of ITEX files or a
 * native data file into a borrowed image set. A loader first needs its source, through setFolder()
 * or loadFile(), and then load() walks the frames by stride and valid-frames list. All of them
 * hand their frames to append(), which adds to the set, records the acquisition frame number and
 * notifies the callback. Those recorded numbers later pick the matrices that belong to the frames
 * of a native file.
 */
#include "io/ProjectionLoader.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Lib/SharedImage.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"

#include <boost/regex.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.ProjectionRawFileLoader";
constexpr char const* kExtraCategory = "CT.ProjectionRawFileLoader.Extra";

// One detector format that a headerless file can be recognised by: its byte size is width times
// height times the size of a pixel.
struct Row {
  int width, height;
  PixelType type;
};

// Order matters: setFolder() takes the first row whose size fits, so a row placed earlier wins
// over a later one of equal byte size.
constexpr std::array<Row, 10> kRawRows = {{{992, 672, PixelType::UShort},
                                           {496, 336, PixelType::UShort},
                                           {992, 666, PixelType::UShort},
                                           {1009, 682, PixelType::UShort},
                                           {504, 341, PixelType::UShort},
                                           {1480, 60, PixelType::UShort},
                                           {1512, 60, PixelType::UShort},
                                           {58, 1504, PixelType::UShort},
                                           {184, 686, PixelType::UShort},
                                           {1516, 1516, PixelType::UShort}}};

// Appended after kRawRows by the extended loader, so the rows above win a tie. The 184 x 686 row
// stands in both tables and is found in the first.
constexpr std::array<Row, 18> kExtraRows = {{{608, 616, PixelType::UShort},  {288, 616, PixelType::UShort},
                                             {638, 1024, PixelType::UShort}, {560, 880, PixelType::UShort},
                                             {512, 512, PixelType::UShort},  {1316, 1312, PixelType::UShort},
                                             {1536, 864, PixelType::UShort}, {576, 800, PixelType::UShort},
                                             {1152, 1600, PixelType::UShort}, {1024, 1025, PixelType::UShort},
                                             {1096, 888, PixelType::UShort}, {1248, 960, PixelType::Float},
                                             {32, 448, PixelType::UShort},   {56, 1510, PixelType::UShort},
                                             {58, 1505, PixelType::UShort},  {57, 2304, PixelType::UShort},
                                             {184, 686, PixelType::UShort},  {184, 500, PixelType::UShort}}};

// One slice, one channel, unit spacing, and a shift of 0 with a scale of 1, which leaves stored
// values as they are.
ImageDescriptor rowFormat(Row const& row) {
  ImageDescriptor d(row.type, row.width, row.height, 1, 1);
  d.setSpacing(Eigen::Vector3d::Ones());
  d.setShiftAndScale(0.0, 1.0);
  return d;
}

/// Regular files of the folder whose file name has a hit of the expression, sorted byte-wise. An entry so named
/// that is no file (a folder, a pipe, a device, a broken link) would be a frame silently missing: it stops the
/// scan, with why in `refused`.
std::vector<std::string> matchingFiles(std::string const& folder, boost::regex const& expression, std::string& refused) {
  std::vector<std::string> files;
  for (std::string const& path : Filesystem::listEntries(folder)) {
    // The name is tested before the kind of entry, so an unrelated subfolder does not stop the
    // scan.
    if (!boost::regex_search(Filesystem::fileName(path), expression)) continue;
    if (std::string const why = Filesystem::notAFile(path); !why.empty()) {
      refused = fmt::format("{} is named like a frame but is {}, not a file; nothing was loaded", path, why);
      return {};
    }
    files.push_back(path);
  }
  // The position in this order becomes the acquisition frame number. The comparison is by byte,
  // not by numeric value: "10.raw" comes before "2.raw", while "02.raw" comes before "10.raw".
  std::sort(files.begin(), files.end());
  return files;
}

// Puts the low byte first whatever the machine's own order: the bytes 0x49, 0x4D give 0x4D49.
std::uint16_t readU16(unsigned char const* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

struct ItexHeader {
  int comment = 0, width = 0, height = 0;
};

/// The header of a 16-bit ITEX file whose size holds the announced pixels; false otherwise (why in `why`).
bool readItexHeader(std::string const& path, ItexHeader& header, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why) *why = "could not be opened";
    return false;
  }
  std::array<unsigned char, 64> h{};
  // A file of fewer than 64 bytes fails here, before any field is looked at.
  if (!in.read(reinterpret_cast<char*>(h.data()), 64)) {
    if (why) *why = "is not an ITEX file";
    return false;
  }
  if (readU16(&h[0]) != 0x4D49) {
    if (why) *why = "is not an ITEX file";
    return false;
  }
  if (readU16(&h[12]) != 2) {
    if (why) *why = "has wrong image type (only 16 bit supported)";
    return false;
  }
  // The three fields are filled before the size check, so a caller may use them only when the
  // function returns true.
  header.comment = readU16(&h[2]);
  header.width = readU16(&h[4]);
  header.height = readU16(&h[6]);
  auto size = Filesystem::fileSize(path);
  // Header, comment and two bytes per pixel: a comment of 100 with 512 x 512 pixels needs 64 + 100
  // + 524288 = 524452 bytes. The sum is 64-bit because two 16-bit sides can reach about 8.6
  // billion bytes, more than 32 bits hold.
  std::uint64_t const needed = 64u + std::uint64_t(header.comment) + 2u * std::uint64_t(header.width) * header.height;
  // Extra bytes after the pixels are accepted; a missing byte or a zero side is not.
  if (!size || *size < needed || header.width == 0 || header.height == 0) {
    if (why) *why = "is shorter than its header announces";
    return false;
  }
  return true;
}

}  // namespace

// --- ProjectionLoader ------------------------------------------------------------------------------

ImageDescriptor ProjectionLoader::format() const {
  // The upper bound matters too: setFormat() cuts the list to one entry but keeps the index, which
  // may then point past the end.
  if (m_selected >= 0 && m_selected < int(m_formats.size())) return m_formats[std::size_t(m_selected)];
  ImageDescriptor d(PixelType::UByte, 0, 0, 1, 1);
  return d;
}

bool ProjectionLoader::isValidFrame(int k) const {
  // An empty list allows everything, but a non-empty one refuses any frame beyond its end: with
  // {true, false}, frame 0 is allowed and frames 1 and 2 are not.
  return m_validFrames.empty() || (k >= 0 && k < int(m_validFrames.size()) && m_validFrames[std::size_t(k)]);
}

void ProjectionLoader::append(std::unique_ptr<MemImage> image, int frameNumber) {
  append(std::make_shared<SharedImage>(std::move(image)), frameNumber);
}

void ProjectionLoader::append(std::shared_ptr<SharedImage> frame, int frameNumber) {
  int index = 0;
  {
    // Stays an empty lock, which does nothing, when no mutex was set.
    std::unique_lock<std::mutex> lock;
    if (m_mutex) lock = std::unique_lock<std::mutex>(*m_mutex);
    m_target->add(std::move(frame));
    // Read under the same lock as the add, so that another thread using the mutex cannot shift the
    // result in between. The target may have held frames before, so this index can differ from the
    // position in m_loadedFrames.
    index = m_target->size() - 1;
  }
  m_loadedFrames.push_back(frameNumber);
  // Called after the lock is released, so the callback can take the same mutex without a deadlock.
  if (m_frameAppended) m_frameAppended(index);
}

// --- ProjectionRawFileLoader -----------------------------------------------------------------------

ProjectionRawFileLoader::ProjectionRawFileLoader(SharedImageSet& target) : ProjectionLoader(target) {
  for (Row const& row : kRawRows) m_formats.push_back(rowFormat(row));
}

ImageDescriptor ProjectionRawFileLoader::uint16Format(int width, int height) {
  return rowFormat({width, height, PixelType::UShort});
}

int ProjectionRawFileLoader::setFolder(std::string const& folder) {
  m_files.clear();
  // Forgets the earlier choice, so a failed scan does not leave an old format selected.
  m_selected = -1;
  try {
    // Case counts: "a.raw" and "a.RAW" match, "a.Raw" does not. The second part is not tied to the
    // end of the name, so "scan.raw.0001" matches. The expression is built once, on the first
    // call.
    static boost::regex const expression(R"((\.(img|raw|RAW)$)|(raw\.[0-9]{4}))");
    m_folderError.clear();
    m_files = matchingFiles(folder, expression, m_folderError);
  } catch (std::exception const&) {
    m_files.clear();
    return 0;
  }
  if (!m_folderError.empty()) return 0;  // the caller reports it
  if (m_files.empty()) return 0;
  // The first file stands for the folder here; load() compares each other file with the chosen
  // size. A file of 1333248 bytes gives 992 x 672, since 992 * 672 * 2 is that number. If the size
  // cannot be read, the loop is skipped and no format is selected.
  auto size = Filesystem::fileSize(m_files.front());
  for (std::size_t i = 0; size && i < m_formats.size(); ++i) {
    auto bytes = m_formats[i].byteSize();
    if (bytes && *bytes == *size) {
      m_selected = int(i);
      break;
    }
  }
  if (m_selected < 0) {
    Log::error(kCategory, "Failed to determine format of input files");
    m_files.clear();
    return 0;
  }
  Log::info(kCategory, "Found {} files to load", m_files.size());
  return int(m_files.size());
}

void ProjectionRawFileLoader::load(int frameSkip) {
  m_loadedFrames.clear();
  int const n = int(m_files.size());
  if (n == 0 || m_selected < 0) return;
  // A negative skip counts as 0. With 10 files and a skip of 2 the stride is 3, and frames 0, 3, 6
  // and 9 are visited.
  int const stride = std::max(frameSkip, 0) + 1;
  int steps = (n - 1) / stride + 1;
  if (!m_validFrames.empty()) steps = int(std::count(m_validFrames.begin(), m_validFrames.end(), true));
  Progress::Task task(m_progress, steps, "Loading...");
  ImageDescriptor const fmt = format();
  std::uint64_t const expected = fmt.byteSize().value_or(0);
  for (int i = 0; i < n; i += stride) {
    std::string const& path = m_files[std::size_t(i)];
    if (!isValidFrame(i)) continue;
    auto size = Filesystem::fileSize(path);
    // The size must match exactly, because a raw file has no header that could tell its real width
    // and height.
    if (!size || *size != expected) {
      Log::warn(kCategory, "Could not load image {}. Incorrect file size", path);
      continue;
    }
    auto image = MemImage::create(fmt);
    if (!image) continue;
    if (!image->load(path)) {
      Log::warn(kCategory, "Could not load image {}. Could not open file", path);
      continue;
    }
    // Passes the index in the sorted file list, not the count of images loaded, so a skipped file
    // leaves a gap in the numbers instead of shifting them.
    append(std::move(image), i);
    task.setCurrentStep(m_target->size());
    // Cancelling keeps the frames appended so far.
    if (task.wasCanceled()) break;
  }
  task.end();
}

// --- ProjectionRawFileLoaderExtra ------------------------------------------------------------------

ProjectionRawFileLoaderExtra::ProjectionRawFileLoaderExtra(SharedImageSet& target) : ProjectionRawFileLoader(target) {
  // The base constructor has already added its own rows, so these follow them.
  for (Row const& row : kExtraRows) m_formats.push_back(rowFormat(row));
}

int ProjectionRawFileLoaderExtra::setFolder(std::string const& folder) {
  int const count = ProjectionRawFileLoader::setFolder(folder);
  // Two or more raw files settle the matter. A folder error also returns here, because the second
  // scan would clear the message.
  if (count > 1 || !m_folderError.empty()) return count;
  m_files.clear();
  try {
    // No dot is asked for, so any name that ends in "img" is a candidate; the header check
    // decides.
    static boost::regex const expression("img$");
    m_folderError.clear();
    m_files = matchingFiles(folder, expression, m_folderError);
  } catch (std::exception const&) {
    m_files.clear();
    return 0;
  }
  if (!m_folderError.empty()) return 0;  // the caller reports it
  if (m_files.empty()) return 0;
  ImageDescriptor descriptor(PixelType::UByte, 0, 0, 1, 1);
  // Probes the first file alone. The others have their headers checked one by one in loadITEX().
  if (!checkITEX(m_files.front(), descriptor)) {
    m_files.clear();
    return 0;
  }
  m_formats.push_back(descriptor);
  // Selects the descriptor just added at the end, so format() reports the size of the first ITEX
  // file.
  m_selected = int(m_formats.size()) - 1;
  m_itex = true;
  return int(m_files.size());
}

bool ProjectionRawFileLoaderExtra::checkITEX(std::string const& path, ImageDescriptor& descriptor) {
  ItexHeader header;
  // Passes no reason string, so a failed probe stays silent and leaves the descriptor untouched.
  if (!readItexHeader(path, header, nullptr)) return false;
  descriptor = uint16Format(header.width, header.height);
  return true;
}

std::unique_ptr<MemImage> ProjectionRawFileLoaderExtra::loadITEX(std::string const& path) {
  ItexHeader header;
  std::string why;
  if (!readItexHeader(path, header, &why)) {
    Log::warn(kExtraCategory, "loadITEX: {} {}!", path, why);
    return nullptr;
  }
  // The size comes from this file's own header, not from the selected format, so frames of one
  // folder may differ in size.
  auto image = MemImage::create(uint16Format(header.width, header.height));
  // Pixels start behind the 64-byte header and the comment: with a comment of 100 bytes, at byte
  // 164.
  if (!image || !image->load(path, 64u + std::size_t(header.comment))) return nullptr;
  return image;
}

void ProjectionRawFileLoaderExtra::load(int frameSkip) {
  // Without ITEX files the base loader does the work, with the format chosen by file size.
  if (!m_itex) {
    ProjectionRawFileLoader::load(frameSkip);
    return;
  }
  m_loadedFrames.clear();
  int const n = int(m_files.size());
  if (n == 0) return;
  int const stride = std::max(frameSkip, 0) + 1;
  Progress::Task task(m_progress, (n - 1) / stride + 1, "Loading...");
  for (int i = 0; i < n; i += stride) {
    if (isValidFrame(i)) {
      // A file that cannot be read is left out and the loop goes on; its number is then missing
      // from m_loadedFrames.
      if (auto image = loadITEX(m_files[std::size_t(i)])) {
        append(std::move(image), i);
        task.setCurrentStep(m_target->size());
      }
    }
    if (task.wasCanceled()) break;
  }
  task.end();
}

// --- ProjectionTessarinFileLoader ------------------------------------------------------------------

ProjectionTessarinFileLoader::ProjectionTessarinFileLoader(SharedImageSet& target) : ProjectionLoader(target) {
  m_formats.push_back(ProjectionRawFileLoader::uint16Format(992, 672));
  m_formats.push_back(ProjectionRawFileLoader::uint16Format(1480, 60));
}

// Defined here, where TessarinFileGroup is complete; the header just declares it, and its
// unique_ptr needs the full type to delete it.
ProjectionTessarinFileLoader::~ProjectionTessarinFileLoader() = default;

bool ProjectionTessarinFileLoader::loadFile() {
  m_frameCount = 0;
  if (m_fileName.empty()) return false;
  TessarinFile file(m_fileName, m_progress);
  auto group = std::make_unique<TessarinFileGroup>(kGroupId);
  // The file gets a borrowed pointer. The group must be registered before load(), which fills it.
  file.addGroup(group.get());
  OwningDataList data;
  if (!file.load(data)) {
    Log::error("CT.ConeBeamReconLoader", "Could not read {}: {}", m_fileName, file.errorMessage());
    return false;
  }
  if (!group->found() || group->size() == 0) {
    Log::error("CT.ConeBeamReconLoader", "{} holds no acquisition", m_fileName);
    return false;
  }
  // Cleared before the old m_data is replaced below, since these pointers refer to items of the
  // previous file.
  m_offset = nullptr;
  m_gains.clear();
  m_mask = nullptr;
  m_frames = nullptr;
  for (std::size_t i = 0; i < group->size(); ++i) {
    auto* set = dynamic_cast<SharedImageSet*>(group->items()[i]);
    if (!set || set->size() == 0) continue;
    MemImage* image = set->mem(-1);
    // Gain maps add up in item order; for frames, offset and mask a later item replaces an earlier
    // one. A map of another pixel type gives a null typed pointer and is ignored. If no item has
    // usage 1, m_frames stays null and load() returns at once.
    switch (group->usages()[i]) {
      case 1:
        m_frames = set;
        m_frameCount = set->size();
        break;
      case 2:
        if (image && image->typed<float>()) m_offset = image->typed<float>();
        break;
      case 3:
        if (image && image->typed<float>()) m_gains.push_back(image->typed<float>());
        break;
      case 4:
        if (image && image->typed<unsigned char>()) m_mask = image->typed<unsigned char>();
        break;
      default:
        break;
    }
  }
  m_configuration.reset();
  if (Properties const* config = group->properties().subProperties("Config")) {
    // A copy of its own, so the parameters do not depend on the group; it stays null when the file
    // has no "Config".
    m_configuration = std::make_unique<Properties>("Properties");
    m_configuration->copyFrom(*config);
  }
  m_group = std::move(group);
  // Kept as long as the loader needs the file's content: the frame and map pointers set above
  // refer to loaded items, and m_group is read again in load() for the matrices.
  m_data = std::move(data);
  return true;
}

void ProjectionTessarinFileLoader::load(int frameSkip) {
  m_loadedFrames.clear();
  if (!m_frames || !m_group) return;
  int const n = m_frames->size();
  int const stride = std::max(frameSkip, 0) + 1;
  Progress::Task task(m_progress, (n - 1) / stride + 1, "Loading Projections...");
  for (int k = 0; k < n; k += stride) {
    if (isValidFrame(k)) {
      // Shares the image instead of copying its pixels, so a change made through the target also
      // shows in the file's set.
      append(m_frames->getShared(k), k);
      task.setCurrentStep(int(m_loadedFrames.size()));
    }
    if (task.wasCanceled()) break;
  }
  task.end();
  // Runs after the frame loop because it needs the finished m_loadedFrames. After a cancel it
  // still serves the frames that were appended.
  Properties const* matrices = m_group->properties().subProperties("Matrices");
  Properties const* data = matrices ? matrices->subProperties("Data") : nullptr;
  ConeBeamMetadata* meta = ConeBeamMetadata::get(*m_target);
  if (!data || !meta) return;
  // Matrices only for the appended frames, each by its own frame number, so lists and frames stay paired.
  auto read = [&](char const* name, std::vector<Eigen::Matrix4d>& list) {
    Properties const* block = data->subProperties(name);
    if (!block) return;
    // Collected apart and moved over only when complete, so a missing matrix leaves the target's
    // list as it was.
    std::vector<Eigen::Matrix4d> out;
    for (int k : m_loadedFrames) {
      Eigen::Matrix4d m;
      // The key is the frame number as text. With a skip of 1, frames 0, 2 and 4 look up "0", "2"
      // and "4" and fill list positions 0, 1 and 2.
      if (!block->param(std::to_string(k), m)) {
        Log::warn("CT.ConeBeamReconLoader", "{}: no {} matrix for frame {}; the {} matrices are not used", m_fileName, name, k,
                  name);
        return;
      }
      out.push_back(m);
    }
    list = std::move(out);
  };
  read("ModelView", meta->geometry().modelViewMatrices);
  read("Projection", meta->geometry().projectionMatrices);
}

}  // namespace Tessarin::CT
