#include "Dicom/DicomImport.h"
#include "Dicom/AvailableMemory.h"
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
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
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

void importSeries(std::vector<LoadedFile*> const& files, ImportResult& result) {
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
    std::unique_ptr<IOD> iod;
    for (auto const& loader : IOD_Registry::m_loaderFactories)
      if ((iod.reset(loader(*f->file->getDataset(), f->sopClassUid)), iod)) break;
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
/// Recursive: it runs on the parser's stack, which is reserved for the file's depth.
int nestingBelow(DcmItem& item) {
  int deepest = 0;
  for (unsigned long i = 0; i < item.card(); ++i) {
    auto* sequence = dynamic_cast<DcmSequenceOfItems*>(item.getElement(i));
    if (!sequence) continue;
    int below = 0;
    for (unsigned long k = 0; k < sequence->card(); ++k)
      if (auto* inner = dynamic_cast<DcmItem*>(sequence->getItem(k))) below = std::max(below, nestingBelow(*inner));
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
};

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
      if (auto* e = dynamic_cast<DcmElement*>(stack.top()); e && e->getOFStringArray(uid).good() &&
                                                             DcmXfer(uid.c_str()).getStreamCompression() != ESC_none)
        meta.inflated = true;
    }
  } catch (...) {
    meta.known = false;  // the full read meets the same fault and reports it
  }
  return meta;
}

/// The library's full read of the file, on a stack reserved for the deepest nesting its bytes allow. A file
/// nested deeper than kMaxSequenceDepth is refused (and destroyed on that stack); an exception of the library
/// refuses the file with its text. Returns the reason for a refusal, or nothing.
std::string parseGuarded(LoadedFile& f) {
  std::string const& path = f.path;
  std::string const limit = std::to_string(kMaxSequenceDepth);
  ItemTagCount count = countItemTags(path, std::nullopt);
  if (!count.opened) return "cannot be opened";
  auto tooMany = [&](ItemTagCount const& c) {
    return "holds more than " + std::to_string(kMaxItemTags) + " item tags" +
           (c.inflated > 0 ? " (with its inflated data set)" : "") + ", more than any DICOM object needs; the file is not read";
  };
  if (count.total() > kMaxItemTags) return tooMany(count);

  std::string refusal;
  auto parse = [&] {
    auto file = std::make_unique<DcmFileFormat>();
    try {
      // Large values (the pixel data) stay in the file until a frame is loaded.
      OFCondition const status = file->loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kLazyValueLength);
      if (status.bad()) {
        refusal = "not a readable DICOM file (" + String::excerpt(status.text(), 200) + ")";
      } else if (int const depth = std::max(nestingBelow(*file->getMetaInfo()), nestingBelow(*file->getDataset()));
                 depth > kMaxSequenceDepth) {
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
  // The meta group first (it nests no deeper than the raw bytes allow); where it names a deflated data set,
  // the inflated item tags join the bound. The file is parsed on the same stack when the bound allows it,
  // else on one reserved for the larger bound.
  std::size_t const rawStack = parserStackBytes(count.raw);
  bool larger = false;
  bool const ran = runOnReservedStack(rawStack, [&] {
    MetaReading const meta = readMetaGroup(path);
    // A meta group the library could not read leaves where it inflates from open: count the inflated items
    // as if it did, which only adds to the bound.
    try {
      if (meta.inflated || !meta.known) count.inflated = countItemTags(path, meta.dataSetAt).inflated;
    } catch (...) {
      refusal = "not a readable DICOM file (not enough memory to count its items)";
      return;
    }
    if (count.total() > kMaxItemTags) refusal = tooMany(count);
    else if (parserStackBytes(count.total()) > rawStack) larger = true;
    else parse();
  });
  if (ran && larger) {
    if (runOnReservedStack(parserStackBytes(count.total()), parse)) return refusal;
  } else if (ran) {
    return refusal;
  }
  return "cannot reserve the " + std::to_string(parserStackBytes(count.total()) >> 20) +
         " MB of stack its nesting may need; the file is not read";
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

ImportResult DicomImport::load(std::vector<std::string> const& paths) {
  ImportResult result;
  std::vector<std::pair<std::string, bool>> candidates;  // path, named explicitly
  for (std::string const& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<std::string> inFolder;
      for (auto const& entry : fs::directory_iterator(p, ec))
        if (entry.is_regular_file(ec)) inFolder.push_back(entry.path().string());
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
    if (!named && !looksLikeDicom(path)) continue;
    // A quick first look: a nesting the walk is sure of is refused without reading the file further. The
    // nesting guard itself is the parser's stack (parseGuarded), whatever the walk makes of the file.
    SequenceWalk const walk = walkSequences(path);
    if (walk.depth > kMaxSequenceDepth || walk.unfollowable) {
      std::string const limit = std::to_string(kMaxSequenceDepth);
      result.errors.push_back(path + (walk.depth > kMaxSequenceDepth
                                          ? ": sequences nest deeper than " + limit + " levels"
                                          : ": sequences may nest deeper than " + limit +
                                                " levels (the file meta information is encoded in a way the depth "
                                                "check cannot follow)") +
                              "; the file is not read");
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
    if (std::string const why = parseGuarded(*f); !why.empty()) {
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

  // Series in the order of their first file; datasets by instance number, then path.
  std::vector<std::pair<std::string, std::vector<LoadedFile*>>> series;
  for (auto const& f : loaded) {
    std::string const key = f->sopClassUid + "|" + text(*f->file->getDataset(), DCM_SeriesInstanceUID);
    auto it = std::find_if(series.begin(), series.end(), [&](auto const& s) { return s.first == key; });
    if (it == series.end()) {
      series.emplace_back(key, std::vector<LoadedFile*>{});
      it = series.end() - 1;
    }
    it->second.push_back(f.get());
  }
  for (auto& [key, files] : series) {
    std::stable_sort(files.begin(), files.end(), [](LoadedFile const* a, LoadedFile const* b) {
      return a->instanceNumber != b->instanceNumber ? a->instanceNumber < b->instanceNumber : a->path < b->path;
    });
    // Loaders come from plug-ins; nothing they throw may end the import of the other series.
    try {
      importSeries(files, result);
    } catch (std::exception const& e) {
      result.errors.push_back(files.front()->path + ": " + String::excerpt(e.what(), 200));
    } catch (...) {
      result.errors.push_back(files.front()->path + ": the import failed with an unknown error");
    }
  }
  for (auto const& e : result.errors) Log::error(kCategory, "{}", e);
  return result;
}

}  // namespace Tessarin::Dicom
