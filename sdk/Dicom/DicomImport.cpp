#include "Dicom/DicomImport.h"
#include "Dicom/SequenceDepth.h"
#include "Dicom/IOD_Registry.h"

#include "Core/Log.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <pthread.h>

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

/// The library's parser recurses about 1.5 KB of stack per sequence level (more under the sanitizers). It runs
/// on a thread of its own with this stack, so a file nested up to the depth limit parses whatever thread the
/// import is called on (a worker with a small stack included).
constexpr std::size_t kParserStack = std::size_t(8) << 20;

OFCondition loadOnParserStack(DcmFileFormat& file, std::string const& path) {
  struct Job {
    DcmFileFormat* file;
    std::string const* path;
    OFCondition status = EC_IllegalCall;
  } job{&file, &path};
  auto parse = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      // Large values (the pixel data) stay in the file until a frame is loaded.
      j->status = j->file->loadFile(j->path->c_str(), EXS_Unknown, EGL_noChange, kLazyValueLength);
    } catch (std::bad_alloc const&) {
      j->status = EC_MemoryExhausted;
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kParserStack) == 0 && pthread_create(&thread, &attr, parse, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) return makeOFCondition(OFM_dcmdata, 1, OF_error, "cannot start the parser thread");
  pthread_join(thread, nullptr);
  return job.status;
}

std::uint64_t availableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb << 10;
  return 0;  // unknown
}

/// Why the values of a deflated data set are too large for the library to read them, or nothing.
std::string deflatedValuesTooLarge(SequenceWalk const& walk) {
  auto mb = [](std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; };
  if (walk.valueBytes > kMaxDeflatedHeaderBytes)
    return "the deflated data set holds " + mb(walk.valueBytes) + " of values besides its pixel data (at most " +
           mb(kMaxDeflatedHeaderBytes) + ")";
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
  for (auto const& [path, named] : candidates) {
    if (!named && !looksLikeDicom(path)) continue;
    // The library's parser recurses per sequence level: a hostile nesting would exhaust its stack.
    SequenceWalk const walk = walkSequences(path);
    if (walk.tooDeep()) {
      std::string const limit = std::to_string(kMaxSequenceDepth);
      result.errors.push_back(path + (walk.depth > kMaxSequenceDepth
                                          ? ": sequences nest deeper than " + limit + " levels"
                                      : walk.unfollowable
                                          ? ": sequences may nest deeper than " + limit +
                                                " levels (the file meta information is encoded in a way the depth "
                                                "check cannot follow)"
                                          : ": sequences may nest deeper than " + limit +
                                                " levels (an element the depth check cannot follow, and " +
                                                limit + " or more items)") +
                              "; the file is not read");
      continue;
    }
    if (walk.valuePastEnd) {
      result.errors.push_back(path + ": a value of the deflated data set runs past its end or cannot be followed; the file is not read");
      continue;
    }
    if (std::string const why = deflatedValuesTooLarge(walk); !why.empty()) {
      result.errors.push_back(path + ": " + why + "; the file is not read");
      continue;
    }
    auto f = std::make_unique<LoadedFile>();
    f->path = path;
    f->file = std::make_unique<DcmFileFormat>();
    OFCondition const status = loadOnParserStack(*f->file, path);
    if (status.bad()) {
      result.errors.push_back(path + ": not a readable DICOM file (" + status.text() + ")");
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
      result.errors.push_back(files.front()->path + ": " + e.what());
    }
  }
  for (auto const& e : result.errors) Log::error(kCategory, "{}", e);
  return result;
}

}  // namespace Tessarin::Dicom
