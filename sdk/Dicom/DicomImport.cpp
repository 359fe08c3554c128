#include "Dicom/DicomImport.h"
#include "Dicom/AvailableMemory.h"
#include "Dicom/ContainerWalk.h"
#include "Dicom/ParserStack.h"
#include "Dicom/SequenceDepth.h"
#include "Dicom/IOD_Registry.h"

#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <stdexcept>

namespace Tessarin::Dicom {

namespace fs = std::filesystem;

namespace {

constexpr char const* kCategory = "Dicom";
constexpr Uint32 kLazyValueLength = 64 * 1024;

struct LoadedFile {
  std::string path;
  std::unique_ptr<DcmFileFormat> file;
  std::string sopClassUid;
  long instanceNumber = 0;
};

std::string text(DcmItem& item, DcmTagKey const& tag) {
  OFString s;
  if (item.findAndGetOFString(tag, s).bad()) return {};
  return std::string(s.c_str(), s.length());
}

/// Stacks the frames of one group as slices of one image (all of one size and type).
std::unique_ptr<MemImage> stack(std::vector<std::unique_ptr<MemImage>>& frames) {
  if (frames.size() == 1) return std::move(frames.front());
  ImageDescriptor d = frames.front()->descriptor();
  for (auto const& f : frames)
    if (f->descriptor().pixelType() != d.pixelType() || f->width() != d.width() || f->height() != d.height() ||
        f->channels() != d.channels() || f->slices() != 1)
      return nullptr;
  ImageDescriptor out(d.pixelType(), d.width(), d.height(), static_cast<int>(frames.size()), d.channels());
  out.setSpacing(d.spacing(), d.isMetric());
  out.setShiftAndScale(d.shift(), d.scale());
  auto image = MemImage::create(out);
  if (!image) return nullptr;
  auto const sliceBytes = frames.front()->descriptor().byteSize();
  if (!sliceBytes) return nullptr;
  for (size_t k = 0; k < frames.size(); ++k)
    std::memcpy(static_cast<unsigned char*>(image->data()) + k * *sliceBytes, frames[k]->data(), *sliceBytes);
  return image;
}

void importSeries(std::vector<LoadedFile*> const& files, ImportResult& result, std::function<bool()> const& cancelled) {
  std::string const& uid = files.front()->sopClassUid;
  DcmDataset& first = *files.front()->file->getDataset();
  std::unique_ptr<SharedImageSet> set;
  for (auto const& factory : IOD_Registry::containerFactories())
    if ((set = factory(first, uid))) break;
  if (!set) set = std::make_unique<SharedImageSet>();

  std::vector<std::unique_ptr<IOD>> iods;
  std::vector<FrameDescriptor> frames;
  std::map<IOD const*, std::string> fileOf;
  for (LoadedFile* f : files) {
    if (cancelled && cancelled()) return;
    std::unique_ptr<IOD> iod;
    for (auto const& loader : IOD_Registry::m_loaderFactories)
      if ((iod = loader(*f->file->getDataset(), f->sopClassUid))) break;
    if (!iod) {
      result.errors.push_back(f->path + ": no loader reads SOP class " + f->sopClassUid);
      return;
    }
    fileOf[iod.get()] = f->path;
    for (FrameDescriptor d : iod->loadFrames()) {
      d.iod = d.iod ? d.iod : iod.get();
      frames.push_back(d);
    }
    iods.push_back(std::move(iod));
  }
  if (frames.empty()) {
    std::string why = "no image frames";
    for (auto const& iod : iods)
      if (!iod->errors().empty()) why = iod->errors().back().describe();
    result.errors.push_back(files.front()->path + ": " + why);
    return;
  }

  std::vector<FrameGroup> groups = iods.front()->sortAndGroupFrames(frames);
  std::vector<FrameDescriptor> perImage;
  for (FrameGroup& group : groups) {
    if (group.empty()) continue;
    std::vector<std::unique_ptr<MemImage>> pixels;
    for (FrameDescriptor const& d : group) {
      if (cancelled && cancelled()) return;  // the caller hands nothing over
      auto image = d.iod ? d.iod->loadFrameData(d) : nullptr;
      if (!image) {
        std::string why = d.iod && !d.iod->errors().empty() ? d.iod->errors().back().describe() : "no pixel data";
        result.errors.push_back(fileOf[d.iod] + ": frame " + std::to_string(d.frameNumber) + ": " + why);
        return;
      }
      pixels.push_back(std::move(image));
    }
    auto image = stack(pixels);
    if (!image) {
      result.errors.push_back(fileOf[group.front().iod] + ": frames of one group differ in size or type");
      return;
    }
    FrameDescriptor d = group.front();
    d.index = set->size();
    set->add(std::make_shared<SharedImage>(std::move(image)));
    perImage.push_back(d);
  }
  for (FrameDescriptor const& d : perImage) d.iod->loadFrameProperties(d, *set);

  ImportedSeries series;
  for (LoadedFile* f : files) series.files.push_back(f->path);
  for (auto const& iod : iods)
    for (Error const& e : iod->errors()) {
      series.problems.push_back(fileOf[iod.get()] + ": " + e.describe());
      Log::warn(kCategory, "{}", series.problems.back());
    }
  std::string name = text(first, DCM_SeriesDescription);
  if (name.empty()) name = fs::path(files.front()->path).stem().string();
  set->setName(name);
  set->properties()->setParam("filename", files.front()->path);
  series.set = std::move(set);
  result.series.push_back(std::move(series));
}

/// The deepest sequence nesting below `item` (the library's own tree: what it parsed, however it was encoded).
/// Each container is walked by its own next-element step: the library reaches an element by index from the
/// start of its list, which over a sequence of many items is quadratic. Recursive: it runs on the parser's
/// stack, which is reserved for the file's depth. -1 once `cancelled` says so.
struct CancelPoll {
  std::function<bool()> const& cancelled;
  std::uint64_t visits = 0;
  bool operator()() { return cancelled && ++visits % 4096 == 0 && cancelled(); }
};

int nestingBelow(DcmItem& item, CancelPoll& cancelled) {
  int deepest = 0;
  for (DcmObject* element = nextIn(item, nullptr); element; element = nextIn(item, element)) {
    auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element);
    if (!sequence) continue;
    int below = 0;
    for (DcmObject* inner = nextIn(*sequence, nullptr); inner; inner = nextIn(*sequence, inner)) {
      if (cancelled()) return -1;
      if (auto* innerItem = dynamic_cast<DcmItem*>(inner)) {
        int const depth = nestingBelow(*innerItem, cancelled);
        if (depth < 0) return -1;
        below = std::max(below, depth);
      }
    }
    deepest = std::max(deepest, 1 + below);
  }
  return deepest;
}

/// Where the library starts reading the data set, and whether it inflates it: its own reading of the meta
/// group (which nests no deeper than the raw bytes' item tags allow, so it runs on a stack sized from them).
struct MetaReading {
  std::uint64_t dataSetAt = 0;
  bool inflated = false;
  bool known = false;
  /// The length of a transfer syntax longer than any: reading it would allocate that much.
  std::uint64_t syntaxTooLong = 0;
};

/// A transfer syntax value the library left in the file (a UID has 64 characters, with padding of any length).
constexpr Uint32 kMaxSyntaxBytes = kLazyValueLength;

/// Runs on a stack reserved for the raw bytes' item tags.
MetaReading readMetaGroup(std::string const& path) {
  MetaReading meta;
  try {
    DcmInputFileStream in(path.c_str());
    if (in.status().bad()) return meta;
    DcmMetaInfo info;
    info.transferInit();
    OFCondition const status = info.read(in, EXS_Unknown, EGL_noChange, kLazyValueLength);
    info.transferEnd();
    meta.dataSetAt = static_cast<std::uint64_t>(in.tell());
    meta.known = status.good();
    // Every transfer syntax the group holds, in its sequences too: the library takes one of them.
    DcmStack stack;
    while (info.search(DCM_TransferSyntaxUID, stack, ESM_afterStackTop, OFTrue).good()) {
      OFString uid;
      auto* e = dynamic_cast<DcmElement*>(stack.top());
      // The library loads the value it takes whole, at the length it declares (left in the file while read);
      // the declared length, since asking a text value for its length loads it.
      if (e && e->getLengthField() > kMaxSyntaxBytes) {
        meta.syntaxTooLong = e->getLengthField();
        break;
      }
      if (e && e->getOFStringArray(uid).good() && DcmXfer(uid.c_str()).getStreamCompression() != ESC_none)
        meta.inflated = true;
    }
  } catch (...) {
    meta.known = false;  // the full read meets the same fault and reports it
  }
  return meta;
}

/// The file as the library reads it, with the bytes of `unread` given as zeros: the top-level pixel data, which
/// the library leaves in the file (a value longer than kLazyValueLength) and reads later from the file itself,
/// so that their bytes do not count towards the nesting it may reach. Whether a read reached into them is
/// recorded: the library then read the file otherwise than the walk, and the file is read again whole.
class PixelsUnreadStream : public DcmInputStream {
  class Producer : public DcmProducer {
  public:
    Producer(std::string const& path, ByteRange unread) : m_file(path.c_str()), m_unread(unread) {}
    OFBool good() const override { return m_file.good(); }
    OFCondition status() const override { return m_file.status(); }
    OFBool eos() override { return m_file.eos(); }
    offile_off_t avail() override { return m_file.avail(); }
    offile_off_t read(void* buf, offile_off_t buflen) override {
      offile_off_t const got = m_file.read(buf, buflen);
      std::uint64_t const begin = m_at, end = m_at + static_cast<std::uint64_t>(std::max<offile_off_t>(got, 0));
      if (m_unread.begin < end && m_unread.end > begin) {
        std::uint64_t const from = std::max(m_unread.begin, begin), to = std::min(m_unread.end, end);
        std::memset(static_cast<unsigned char*>(buf) + (from - begin), 0, static_cast<std::size_t>(to - from));
        m_touched = true;
      }
      m_at = end;
      return got;
    }
    offile_off_t skip(offile_off_t n) override {
      offile_off_t const got = m_file.skip(n);
      m_at += static_cast<std::uint64_t>(std::max<offile_off_t>(got, 0));
      return got;
    }
    void putback(offile_off_t n) override {
      m_file.putback(n);
      m_at -= std::min<std::uint64_t>(m_at, static_cast<std::uint64_t>(n));
    }
    bool touched() const { return m_touched; }

  private:
    DcmFileProducer m_file;
    ByteRange m_unread;
    std::uint64_t m_at = 0;
    bool m_touched = false;
  };

public:
  PixelsUnreadStream(std::string const& path, ByteRange unread)
      : DcmInputStream(&m_producer), m_producer(path, unread), m_path(path) {}
  /// Large values are read later from the file itself, at their own offset: the real bytes.
  DcmInputStreamFactory* newFactory() const override {
    // Not through an inflating filter: its offsets are not the file's.
    return currentProducer() == &m_producer ? new DcmInputFileStreamFactory(m_path.c_str(), tell()) : nullptr;
  }
  OFCondition installCompressionFilter(E_StreamCompression filterType) override {
    m_compressed = true;  // the walk did not see it deflated: its reading is not the library's
    return DcmInputStream::installCompressionFilter(filterType);
  }
  /// Whether the library read bytes given as zeros, or inflated the data set.
  bool readOtherwise() const { return m_producer.touched() || m_compressed; }

private:
  Producer m_producer;
  std::string m_path;
  bool m_compressed = false;
};

/// The file as the library reads it, with the inflated bytes `zeros` of its deflated data set given as zeros
/// (offsets from the first inflated byte): the top-level pixel data, which the import fills in afterwards from
/// its own inflation, so that their bytes do not count towards the nesting the library may reach.
class InflatedPixelsZeroedStream : public DcmInputFileStream {
public:
  InflatedPixelsZeroedStream(std::string const& path, ByteRange zeros) : DcmInputFileStream(path.c_str()), m_zeros(zeros) {}
  OFCondition installCompressionFilter(E_StreamCompression filterType) override {
    OFCondition const status = DcmInputFileStream::installCompressionFilter(filterType);
    if (status.good()) {
      m_inflating = true;
      m_start = static_cast<std::uint64_t>(tell());
    }
    return status;
  }
  offile_off_t read(void* buf, offile_off_t buflen) override {
    std::uint64_t const at = static_cast<std::uint64_t>(tell());
    offile_off_t const got = DcmInputFileStream::read(buf, buflen);
    if (m_inflating && got > 0 && at >= m_start) {
      std::uint64_t const begin = at - m_start, end = begin + static_cast<std::uint64_t>(got);
      if (m_zeros.begin < end && m_zeros.end > begin) {
        std::uint64_t const from = std::max(m_zeros.begin, begin), to = std::min(m_zeros.end, end);
        std::memset(static_cast<unsigned char*>(buf) + (from - begin), 0, static_cast<std::size_t>(to - from));
      }
    }
    return got;
  }

private:
  ByteRange m_zeros;
  bool m_inflating = false;
  std::uint64_t m_start = 0;
};

/// The top-level pixel data of a file read through InflatedPixelsZeroedStream, given their bytes: the inflated
/// `range` of the data set deflated from `inflateAt`. False when the library holds no such value there.
bool fillInflatedPixels(DcmDataset& ds, std::string const& path, std::uint64_t inflateAt, ByteRange range) {
  DcmElement* element = nullptr;
  if (ds.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || !element) return false;
  if (element->getLength() != range.end - range.begin || gLocalByteOrder != EBO_LittleEndian) return false;
  unsigned char* bytes = nullptr;
  if (element->getVR() == EVR_OW) {
    Uint16* words = nullptr;
    if (element->getUint16Array(words).bad()) return false;
    bytes = reinterpret_cast<unsigned char*>(words);
  } else {
    Uint8* octets = nullptr;
    if (element->getUint8Array(octets).bad()) return false;
    bytes = octets;
  }
  // A deflated data set is explicit VR little endian: its bytes are the words of this machine.
  return bytes && readInflatedBytes(path, inflateAt, range, bytes);
}

constexpr char const* kCancelled = "the import was cancelled";
constexpr char const* kDirectory =
    "holds a Directory Record Sequence (0004,1220): a media directory or a file made to look like one, no image; "
    "the file is not read";

/// The library's full read of the file, on a stack reserved for the deepest nesting its bytes allow. A file
/// nested deeper than kMaxSequenceDepth is refused (and destroyed on that stack); an exception of the library
/// refuses the file with its text. `unread`: the bytes of the top-level pixel data as the walk found them,
/// given to the library as zeros (the file is read again whole when the library reads them). `deflateUnchecked`:
/// the walk could not check the values of a deflated data set, which is then refused. Returns the reason for a
/// refusal, or nothing; kCancelled when `cancelled` said so.
std::string parseGuarded(LoadedFile& f, std::optional<ByteRange> unread, std::optional<ByteRange> inflatedZeros,
                         bool deflateUnchecked, std::function<bool()> const& cancelled) {
  std::string const& path = f.path;
  std::string const limit = std::to_string(kMaxSequenceDepth);
  auto tooMany = [&](ItemTagCount const& c) {
    return "holds more than " + std::to_string(kMaxItemTags) + " item tags" +
           (c.inflated > 0 ? " (with its inflated data set)" : "") + ", more than any DICOM object needs; the file is not read";
  };
  auto stop = [&] { return cancelled && cancelled(); };

  std::string refusal;
  bool again = false;  // the library read the bytes given as zeros: read the file whole
  std::optional<std::uint64_t> inflatedFrom;  // the data set is inflated from here, its pixels given as zeros
  auto parse = [&] {
    auto file = std::make_unique<DcmFileFormat>();
    try {
      // Large values (the pixel data) stay in the file until a frame is loaded.
      OFCondition status = EC_Normal;
      if (unread) {
        PixelsUnreadStream stream(path, *unread);
        status = stream.status();
        if (status.good()) {
          file->transferInit();
          status = file->read(stream, EXS_Unknown, EGL_noChange, kLazyValueLength);
          file->transferEnd();
        }
        again = stream.readOtherwise();
      } else if (inflatedFrom) {
        InflatedPixelsZeroedStream stream(path, *inflatedZeros);
        status = stream.status();
        if (status.good()) {
          file->transferInit();
          status = file->read(stream, EXS_Unknown, EGL_noChange, kLazyValueLength);
          file->transferEnd();
        }
        if (status.good() && !fillInflatedPixels(*file->getDataset(), path, *inflatedFrom, *inflatedZeros))
          status = makeOFCondition(0, 1, OF_error, "its deflated pixel data are not where the walk found them");
      } else {
        status = file->loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kLazyValueLength);
      }
      if (again) {
        // refused below on this stack; the whole file is read next
      } else if (status.bad()) {
        refusal = "not a readable DICOM file (" + String::excerpt(status.text(), 200) + ")";
      } else if (int const depth = [&] {
                   CancelPoll poll{cancelled};
                   int const meta = nestingBelow(*file->getMetaInfo(), poll);
                   return meta < 0 ? meta : std::max(meta, nestingBelow(*file->getDataset(), poll));
                 }();
                 depth < 0) {
        refusal = kCancelled;
      } else if (depth > kMaxSequenceDepth) {
        refusal = "sequences nest deeper than " + limit + " levels (" + std::to_string(depth) + "); the file is not read";
      } else {
        f.file = std::move(file);
      }
    } catch (std::bad_alloc const&) {
      refusal = "not a readable DICOM file (not enough memory to read it)";
    } catch (std::exception const& e) {
      refusal = "not a readable DICOM file (the DICOM library failed: " + String::excerpt(e.what(), 200) + ")";
    } catch (...) {
      refusal = "not a readable DICOM file (the DICOM library failed with an unknown error)";
    }
    // What is refused goes on this stack: its destructors recurse as deep as it nests.
    try {
      file.reset();
    } catch (...) {
    }
  };

  // One reading: the item tags of the bytes the library is given bound the stack it parses on.
  auto attempt = [&](std::optional<ByteRange> const& zeros) -> bool {  // false: read again whole
    refusal.clear();
    again = false;
    inflatedFrom.reset();
    unread = zeros;
    ItemTagCount count = countItemTags(path, std::nullopt, kMaxItemTags, cancelled, zeros);
    if (count.cancelled) return refusal = kCancelled, true;
    if (!count.opened) return refusal = "cannot be opened", true;
    if (count.total() > kMaxItemTags) return refusal = tooMany(count), true;
    if (count.directoryRecords) return refusal = kDirectory, true;
    // The meta group first (it nests no deeper than the raw bytes allow); where it names a deflated data set,
    // the inflated item tags join the bound. The file is parsed on the same stack when the bound allows it,
    // else on one reserved for the larger bound.
    std::size_t const rawStack = parserStackBytes(count.levels());
    bool larger = false;
    bool const ran = runOnReservedStack(rawStack, [&] {
      MetaReading const meta = readMetaGroup(path);
      if (meta.syntaxTooLong) {
        refusal = "its transfer syntax (0002,0010) holds " + std::to_string(meta.syntaxTooLong) +
                  " bytes, more than any transfer syntax UID; the file is not read";
        return;
      }
      // A meta group the library could not read leaves where it inflates from open: count the inflated items
      // as if it did, which only adds to the bound.
      if (meta.inflated || !meta.known) {
        if (meta.inflated && deflateUnchecked) {
          refusal = "its data set is deflated behind file meta information encoded in a way the check of its "
                    "values cannot follow; the file is not read";
          return;
        }
        if (zeros) {
          again = true;  // inflated, nothing of it stays in the file
          return;
        }
        try {
          // The pixel data the walk found in the inflated bytes are given to the library as zeros, and count so.
          bool const zeroed = meta.inflated && inflatedZeros.has_value();
          ItemTagCount const inflated = countItemTags(path, meta.dataSetAt, kMaxItemTags, cancelled, std::nullopt,
                                                      zeroed ? inflatedZeros : std::nullopt);
          if (zeroed) inflatedFrom = meta.dataSetAt;
          count.inflated = inflated.inflated;
          count.inflatedHolders = inflated.inflatedHolders;
          count.directoryRecords = inflated.directoryRecords;
          if (inflated.cancelled) {
            refusal = kCancelled;
            return;
          }
        } catch (...) {
          refusal = "not a readable DICOM file (not enough memory to count its items)";
          return;
        }
      }
      if (stop()) refusal = kCancelled;
      else if (count.total() > kMaxItemTags) refusal = tooMany(count);
      else if (count.directoryRecords) refusal = kDirectory;
      else if (parserStackBytes(count.levels()) > rawStack) larger = true;
      else parse();
    });
    if (ran && larger && !stop()) {
      if (runOnReservedStack(parserStackBytes(count.levels()), parse)) return !again;
    } else if (ran) {
      if (larger) refusal = kCancelled;
      return !again;
    }
    refusal = "cannot reserve the " + std::to_string(parserStackBytes(count.levels()) >> 20) +
              " MB of stack its nesting may need; the file is not read";
    return true;
  };
  if (!attempt(unread)) attempt(std::nullopt);
  return refusal;
}

/// The values the library holds in memory for the deflated data sets of one import, the pixel data apart.
/// The files of a folder are all read before their series is imported, so they share one budget.
constexpr std::uint64_t kMaxDeflatedImportBytes = 4 * kMaxDeflatedHeaderBytes;

std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

/// Why the values of a deflated data set are too large for the library to read them, or nothing; `held` is
/// what the files read before it hold.
std::string deflatedValuesTooLarge(SequenceWalk const& walk, std::uint64_t held) {
  auto const mb = megabytes;
  if (walk.valueBytes > kMaxDeflatedHeaderBytes)
    return "the deflated data set holds " + mb(walk.valueBytes) + " of values besides its pixel data (at most " +
           mb(kMaxDeflatedHeaderBytes) + ")";
  if (held + walk.valueBytes > kMaxDeflatedImportBytes)
    return "with the files read before it, the deflated data sets hold " + mb(held + walk.valueBytes) +
           " of values besides their pixel data (at most " + mb(kMaxDeflatedImportBytes) + " for one import)";
  // The pixel data are held whole too: no more than the image needs (rounded up to an even length).
  if (walk.pixelBytes > walk.imageBytes + (walk.imageBytes & 1))
    return "the deflated pixel data (7FE0,0010) hold " + std::to_string(walk.pixelBytes) + " bytes, more than the " +
           std::to_string(walk.imageBytes) +
           " its Rows, Columns, Number of Frames, Samples per Pixel and Bits Allocated need";
  std::uint64_t const free = availableMemory();
  std::uint64_t const needed = walk.valueBytes + 2 * walk.pixelBytes;
  if (free > 0 && needed > free)
    return "the deflated data set needs " + mb(needed) + " of memory to be read, more than the " + mb(free) +
           " available";
  return {};
}

}  // namespace

bool DicomImport::looksLikeDicom(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  char buf[132];
  if (!in.read(buf, sizeof buf)) return false;
  return std::memcmp(buf + 128, "DICM", 4) == 0;
}

ImportResult DicomImport::load(std::vector<std::string> const& paths, std::function<bool()> const& cancelled) {
  ImportResult result;
  // Nothing of a cancelled import is handed over.
  auto stopped = [&] {
    if (!cancelled || !cancelled()) return false;
    result.series.clear();
    result.errors.assign(1, kCancelled);
    result.cancelled = true;
    return true;
  };
  std::vector<std::pair<std::string, bool>> candidates;  // path, named explicitly
  for (std::string const& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<std::string> inFolder;
      std::size_t entries = 0;
      for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (++entries % 1024 == 0 && stopped()) return result;
        if (it->is_regular_file(ec)) inFolder.push_back(it->path().string());
      }
      std::sort(inFolder.begin(), inFolder.end());
      for (auto& f : inFolder) candidates.emplace_back(f, false);
      if (inFolder.empty()) result.errors.push_back(p + ": empty folder");
    } else if (fs::is_regular_file(p, ec)) {
      candidates.emplace_back(p, true);
    } else {
      result.errors.push_back(p + ": no such file or folder");
    }
  }

  std::vector<std::unique_ptr<LoadedFile>> loaded;
  std::uint64_t deflatedHeld = 0;  // values the loaded deflated data sets hold in memory
  for (auto const& [path, named] : candidates) {
    if (stopped()) return result;
    if (!named && !looksLikeDicom(path)) continue;
    // A quick first look: a nesting the walk is sure of is refused without reading the file further. The
    // nesting guard itself is the parser's stack (parseGuarded), whatever the walk makes of the file.
    SequenceWalk const walk = walkSequences(path, kMaxSequenceDepth, cancelled);
    if (walk.cancelled && stopped()) return result;
    if (walk.depth > kMaxSequenceDepth) {
      result.errors.push_back(path + ": sequences nest deeper than " + std::to_string(kMaxSequenceDepth) +
                              " levels; the file is not read");
      continue;
    }
    if (walk.valuePastEnd) {
      result.errors.push_back(path + ": a value of the deflated data set runs past its end or cannot be followed; the file is not read");
      continue;
    }
    if (std::string const why = deflatedValuesTooLarge(walk, deflatedHeld); !why.empty()) {
      result.errors.push_back(path + ": " + why + "; the file is not read");
      continue;
    }
    auto f = std::make_unique<LoadedFile>();
    f->path = path;
    // The pixel data's own bytes need not bound the nesting: the library leaves a value this long in the file.
    std::optional<ByteRange> unread;
    if (!walk.deflated && !walk.unfollowable && walk.pixelValueBytes > 2 * std::uint64_t(kLazyValueLength))
      unread = ByteRange{walk.pixelValueAt, walk.pixelValueAt + walk.pixelValueBytes};
    // In a deflated data set the library holds every value in memory, the pixel data too: their bytes are
    // given to it as zeros and filled in afterwards, so that they need not bound the nesting either.
    std::optional<ByteRange> inflatedZeros;
    if (walk.deflated && walk.walkedToEnd && !walk.unfollowable && walk.inflatedPixelBytes > 0)
      inflatedZeros = ByteRange{walk.inflatedPixelAt, walk.inflatedPixelAt + walk.inflatedPixelBytes};
    if (std::string const why = parseGuarded(*f, unread, inflatedZeros, walk.unfollowable, cancelled); !why.empty()) {
      if (why == kCancelled && stopped()) return result;
      result.errors.push_back(path + ": " + why);
      continue;
    }
    DcmDataset& ds = *f->file->getDataset();
    f->sopClassUid = text(ds, DCM_SOPClassUID);
    if (f->sopClassUid.empty()) f->sopClassUid = text(*f->file->getMetaInfo(), DCM_MediaStorageSOPClassUID);
    if (f->sopClassUid.empty()) {
      result.errors.push_back(path + ": no SOP Class UID");
      continue;
    }
    Sint32 n = 0;
    if (ds.findAndGetSint32(DCM_InstanceNumber, n).good()) f->instanceNumber = n;
    if (walk.deflated) deflatedHeld += walk.valueBytes;
    loaded.push_back(std::move(f));
  }
  if (loaded.empty() && result.errors.empty()) {
    std::string where;
    for (std::string const& p : paths) where += (where.empty() ? "" : ", ") + p;
    result.errors.push_back((where.empty() ? std::string() : where + ": ") + "no DICOM files found");
  }

  // Series in the order of their first file; datasets by instance number, then path. One map lookup per file:
  // a folder of many series is not walked once per file.
  std::vector<std::pair<std::string, std::vector<LoadedFile*>>> series;
  std::map<std::string, std::size_t> seriesOf;
  for (auto const& f : loaded) {
    std::string const key = f->sopClassUid + "|" + text(*f->file->getDataset(), DCM_SeriesInstanceUID);
    auto [it, added] = seriesOf.emplace(key, series.size());
    if (added) series.emplace_back(key, std::vector<LoadedFile*>{});
    series[it->second].second.push_back(f.get());
  }
  for (auto& [key, files] : series) {
    if (stopped()) return result;
    std::stable_sort(files.begin(), files.end(), [](LoadedFile const* a, LoadedFile const* b) {
      return a->instanceNumber != b->instanceNumber ? a->instanceNumber < b->instanceNumber : a->path < b->path;
    });
    // Loaders come from plug-ins; nothing they throw may end the import of the other series.
    try {
      importSeries(files, result, cancelled);
    } catch (std::exception const& e) {
      result.errors.push_back(files.front()->path + ": " + String::excerpt(e.what(), 200));
    } catch (...) {
      result.errors.push_back(files.front()->path + ": the import failed with an unknown error");
    }
  }
  if (stopped()) return result;
  for (auto const& e : result.errors) Log::error(kCategory, "{}", e);
  return result;
}

}  // namespace Tessarin::Dicom
