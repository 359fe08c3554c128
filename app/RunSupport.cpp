#include "RunSupport.h"
#include "ViewerCopy.h"

#include "Interrupt.h"
#include "ProgressBar.h"
#include "ScanGeometry.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Dicom/DicomImport.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DataComponent.h"
#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/IO/MeshFile.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/Mesh.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tessarin::App {

namespace fs = std::filesystem;

int report(int code, std::string const& message) {
  std::fprintf(stderr, "tessarin: %s\n", message.c_str());
  return code;
}

namespace {

bool isDicomInput(std::string const& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  std::string ext = fs::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".dcm" || ext == ".dicom" || Dicom::DicomImport::looksLikeDicom(path);
}

/// Every series of a DICOM file or folder; geometry problems the import found refuse the input, since a
/// reconstruction from them would be silently wrong.
bool loadDicomInput(std::string const& path, OwningDataList& out, std::string& error) {
  Dicom::ImportResult result = Dicom::DicomImport::load({path});
  if (!result.errors.empty() || result.series.empty()) {
    error = result.errors.empty() ? path + ": no DICOM image series" : result.errors.front();
    for (std::size_t i = 1; i < result.errors.size(); ++i) error += "; " + result.errors[i];
    return false;
  }
  std::string problems;
  for (auto const& series : result.series)
    for (auto const& p : series.problems) problems += (problems.empty() ? "" : "; ") + p;
  if (!problems.empty()) {
    error = path + ": " + problems;
    return false;
  }
  for (auto& series : result.series) out.add(std::move(series.set));
  return true;
}

}  // namespace

int readConfigurationAndPrepare(std::string const& path, std::unique_ptr<Properties>& config,
                                std::string const& outputDir, OutputFolder& folder) {
  if (!path.empty()) {
    config = PropertiesIO::load(path);
    if (!config) return report(UsageError, "cannot read configuration " + path);
  }
  std::string error;
  if (!folder.prepare(outputDir, error)) return report(Failed, error);
  return Ok;
}

bool loadInput(std::string const& path, OwningDataList& out, std::string& error) {
  std::error_code ec;
  // Nothing is opened before the kind is known: opening a FIFO or a device would wait for a writer for ever.
  fs::file_status const status = fs::status(path, ec);
  if (!fs::exists(status)) {
    error = path + ": no such file";
    return false;
  }
  if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
    error = path + ": not a regular file";
    return false;
  }
  if (isDicomInput(path)) return loadDicomInput(path, out, error);
  if (IO::formatFromPath(path) == IO::ImageFormat::Native) {
    TessarinFile file(path);
    if (file.load(out)) return true;
    error = file.errorMessage().empty() ? path + ": cannot be read" : file.errorMessage();
    return false;
  }
  IO::IoResult result;
  if (IO::isMeshFile(path)) {
    auto mesh = IO::loadMesh(path, &result);
    if (!mesh) {
      error = result.message.empty() ? path + ": cannot be read" : result.message;
      return false;
    }
    out.add(std::move(mesh));
    return true;
  }
  auto set = IO::loadImageSet(path, &result);
  if (!set) {
    error = result.message.empty() ? path + ": cannot be read" : result.message;
    return false;
  }
  out.add(std::move(set));
  return true;
}

namespace {

bool hasScanGeometry(SharedImageSet const& set) {
  for (DataComponentBase* c : set.components().components())
    if (c && c->id() == "ConeBeamMetadata") return true;
  return false;
}

/// Whether the scan geometry says the frames hold raw intensities (an i0 above 0) rather than line integrals.
bool holdsRawIntensities(SharedImageSet const& set) {
  for (DataComponentBase* c : set.components().components())
    if (c && c->id() == "ConeBeamMetadata") {
      Properties p;
      c->configuration(&p);
      return p.get<double>("i0") > 0;
    }
  return false;
}

}  // namespace

std::string describeData(Data const& data) {
  auto const* set = dynamic_cast<SharedImageSet const*>(&data);
  if (!set) return "a data item of kind " + std::to_string(static_cast<int>(data.kind()));
  if (set->empty()) return "an empty image set";
  ImageDescriptor const& d = set->get(0)->descriptor();
  std::string size = std::to_string(d.width()) + "x" + std::to_string(d.height());
  if (d.slices() > 1) size += "x" + std::to_string(d.slices());
  std::string type(pixelTypeName(d.pixelType()));
  if (d.channels() > 1) type += " x" + std::to_string(d.channels());
  std::string what;
  if (hasScanGeometry(*set))
    what = holdsRawIntensities(*set) ? "cone-beam frames of raw intensities" : "cone-beam projections (line integrals)";
  else if (d.slices() > 1) what = set->size() > 1 ? "a set of volumes" : "a volume";
  else what = set->size() > 1 ? "an image set without scan geometry" : "a 2-D image";
  return what + ", " + std::to_string(set->size()) + (set->size() == 1 ? " frame of " : " frames of ") + size + " " +
         type;
}

namespace {

std::unique_ptr<SharedImageSet> sampleVolume(Data::Modality modality) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(8, 8, 8), 1);
  auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  set->setName("volume");
  if (modality != Data::NA) set->setModality(modality);
  return set;
}

std::unique_ptr<SharedImageSet> sampleFrames() {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < 4; ++f)
    set->add(std::make_shared<SharedImage>(
        std::unique_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(8, 8, 1), 1))));
  set->setName("frames");
  return set;
}

std::unique_ptr<SharedImageSet> sampleProjections() {
  CircularScan scan;
  scan.frames = 4;
  scan.pixels = 8;
  std::string error;
  return circularScanFrames(scan, error);
}

std::unique_ptr<SharedImageSet> sampleRawFrames() {
  CircularScan scan;
  scan.frames = 4;
  scan.pixels = 8;
  scan.i0 = 1;
  std::string error;
  return circularScanFrames(scan, error);
}

struct InputKind {
  char const* name;
  std::function<bool(OwningDataList&)> make;  ///< false when the kind cannot be made (no CT plug-in)
  /// A kind that is a special case of this one: listed only for an algorithm that takes the special case
  /// alone, or every reconstruction would list raw frames beside projections.
  char const* narrows = nullptr;
};

bool add(OwningDataList& list, std::unique_ptr<SharedImageSet> set) {
  if (!set) return false;
  list.add(std::move(set));
  return true;
}

// The kinds users hand over, in the order an error message lists them.
std::vector<InputKind> const& inputKinds() {
  static std::vector<InputKind> const kinds = {
      {"no input", [](OwningDataList&) { return true; }},
      {"a volume (NRRD, MetaImage)", [](OwningDataList& l) { return add(l, sampleVolume(Data::NA)); }},
      {"a 2-D image set without scan geometry (NRRD, MetaImage)",
       [](OwningDataList& l) { return add(l, sampleFrames()); }},
      {"cone-beam projections (a native .tsr file with scan geometry)",
       [](OwningDataList& l) { return add(l, sampleProjections()); }},
      {"cone-beam projections and a volume",
       [](OwningDataList& l) { return add(l, sampleProjections()) && add(l, sampleVolume(Data::NA)); }},
      {"a reconstructed CT volume and its cone-beam projections",
       [](OwningDataList& l) { return add(l, sampleVolume(Data::CT)) && add(l, sampleProjections()); }},
      {"two cone-beam projection sets of equal length",
       [](OwningDataList& l) { return add(l, sampleProjections()) && add(l, sampleProjections()); }},
      {"cone-beam frames of raw detector intensities (a native .tsr file whose scan geometry has an i0 above 0, "
       "as an acquisition loader writes with originalValues 1)",
       [](OwningDataList& l) { return add(l, sampleRawFrames()); },
       "cone-beam projections (a native .tsr file with scan geometry)"},
  };
  return kinds;
}

}  // namespace

std::vector<std::string> acceptedInputs(std::string const& algorithmId) {
  std::vector<std::string> out;
  auto const* d = FactoryRegistry::get().algorithmDescriptor(algorithmId);
  if (!d || !d->compatible) return out;
  for (InputKind const& kind : inputKinds()) {
    if (kind.narrows && std::find(out.begin(), out.end(), kind.narrows) != out.end()) continue;
    OwningDataList data;
    if (kind.make(data) && d->compatible(data.dataList())) out.push_back(kind.name);
  }
  return out;
}

bool sampleInputs(std::string const& algorithmId, OwningDataList& out, std::string& kindName) {
  auto const* d = FactoryRegistry::get().algorithmDescriptor(algorithmId);
  if (!d || !d->compatible) return false;
  for (InputKind const& kind : inputKinds()) {
    OwningDataList data;
    if (!kind.make(data) || !d->compatible(data.dataList())) continue;
    out = std::move(data);
    kindName = kind.name;
    return true;
  }
  return false;
}

std::unique_ptr<Algorithm> createAlgorithm(std::string const& algorithmId, DataList const& inputs,
                                           std::string& error) {
  auto algorithm = FactoryRegistry::get().instantiateAlgorithm(algorithmId, inputs);
  if (algorithm) return algorithm;
  std::string given;
  if (inputs.empty()) given = "no input";
  for (Data* d : inputs) given += (given.empty() ? "" : "; ") + describeData(*d);
  error = algorithmId + " does not accept the given inputs (" + given + ")";
  auto accepted = acceptedInputs(algorithmId);
  if (accepted.empty()) {
    error += "; it accepts none of the kinds of input this command line can read";
  } else {
    error += "; it accepts";
    for (std::size_t i = 0; i < accepted.size(); ++i) error += (i ? "; or " : ": ") + accepted[i];
  }
  return nullptr;
}

namespace {

/// The keys an algorithm writes at the level of a path ("" for the top level), for a hint.
std::string knownKeysAt(Algorithm const& algorithm, std::string const& path) {
  Properties written;
  algorithm.configuration(&written);
  Properties const* block = &written;
  std::string rest = path;
  for (std::size_t slash; block && (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
    std::string const name = rest.substr(0, slash);
    Properties const* next = nullptr;
    for (Properties const* c : block->subProperties())
      if (c->name() == name) next = c;
    block = next;
  }
  if (!block) return {};
  std::string out;
  for (auto const& p : block->params()) out += (out.empty() ? "" : ", ") + p.name;
  for (Properties const* c : block->subProperties()) out += (out.empty() ? "" : ", ") + c->name() + "/";
  return out;
}

}  // namespace

int configureStrictly(Algorithm& algorithm, Properties const& config, bool lenient, std::string const& source) {
  config.clearReadMarks();
  // A value that does not parse is reported once, below, with the file it came from; the reader's own
  // warning would say it a second time.
  Log::setCategoryLevel("Core.Properties", Log::Error);
  algorithm.configure(&config);
  if (lenient) {
    // An algorithm that reads parameter files of its own (an acquisition folder's) reads them as leniently.
    Properties own;
    algorithm.configuration(&own);
    if (own.hasParam("lenient")) {
      Properties flag;
      flag.setParam("lenient", true);
      algorithm.configure(&flag);
    }
  }
  Log::setCategoryLevel("Core.Properties", 0);
  std::string const id = algorithm.factoryInfo().id;
  // Every problem counts; the first ones are printed, so a file of many stray keys gives a readable answer.
  constexpr int kShown = 100;
  int problems = 0;
  auto complain = [&](std::string const& text) {
    if (++problems <= kShown) std::fprintf(stderr, "tessarin: %s%s\n", lenient ? "warning: " : "", text.c_str());
  };
  // The keys the algorithm reads at each level, asked once per level and not once per stray key.
  std::map<std::string, std::string> knownAt;
  for (auto const& key : config.unreadKeys()) {
    bool const block = key.ends_with("/");
    std::string const name = block ? key.substr(0, key.size() - 1) : key;
    std::string text = source + ": " + id + " reads no " + (block ? "block '" : "key '") + name + "'";
    std::string const parent = name.find('/') == std::string::npos ? std::string() : name.substr(0, name.rfind('/') + 1);
    auto at = knownAt.find(parent);
    if (at == knownAt.end()) at = knownAt.emplace(parent, knownKeysAt(algorithm, parent)).first;
    std::string const& known = at->second;
    if (!known.empty()) text += "; it reads " + known + (parent.empty() ? "" : " in '" + parent.substr(0, parent.size() - 1) + "'");
    complain(text);
  }
  for (auto const& bad : config.unparsableKeys())
    complain(source + ": the value '" + bad.text + "' of key '" + bad.path + "' is not " +
             (bad.expected.empty() ? std::string("readable") : bad.expected));
  if (problems > kShown)
    std::fprintf(stderr, "tessarin: %s%d more problems of this kind in %s\n", lenient ? "warning: " : "",
                 problems - kShown, source.c_str());
  if (problems && !lenient) {
    std::fprintf(stderr, "tessarin: nothing was computed; `tessarin describe %s` prints every key, and --lenient "
                         "turns these errors into warnings\n",
                 id.c_str());
    return UsageError;
  }
  return Ok;
}

int confineOutputFolders(Algorithm& algorithm, std::string const& outputDir, OutputWriter& writer,
                         std::string const& source) {
  Properties own;
  algorithm.configuration(&own);
  Properties resolved;
  std::error_code ec;
  fs::path const root = fs::absolute(outputDir).lexically_normal();
  fs::path const real = fs::weakly_canonical(root, ec);
  for (auto const& param : own.params()) {
    auto type = std::find_if(param.attributes.begin(), param.attributes.end(),
                             [](Properties::Attribute const& a) { return a.name == "type"; });
    bool const folderKey = (type != param.attributes.end() && type->value == "OpenDirectory") || param.name == "outputFolder";
    if (!folderKey) continue;
    std::string const value = param.value.value_or(std::string());
    fs::path const given(value);
    fs::path const inside = (given.is_absolute() ? given : root / given).lexically_normal();
    // Inside the folder: the path relative to it starts with no "..", also once symlinks are followed.
    fs::path const relative = inside.lexically_relative(root);
    fs::path const followed = fs::weakly_canonical(inside, ec).lexically_relative(real);
    auto leaves = [](fs::path const& p) { return p.empty() || *p.begin() == ".."; };
    if (leaves(relative) || leaves(followed))
      return report(UsageError, source + ": the folder '" + value + "' of key '" + param.name +
                                    "' lies outside the output folder " + outputDir +
                                    (leaves(relative) ? "" : " (through a symbolic link)") +
                                    "; the command line writes only into --output: give a folder inside it");
    std::string const staging = writer.stagingFolder();
    if (staging.empty()) return Failed;
    resolved.setParam(param.name, relative == "." ? staging : (fs::path(staging) / relative).lexically_normal().string());
  }
  if (resolved.empty()) return Ok;
  // Configured again with its whole configuration and the folders changed: some algorithms read a partial
  // tree as "everything else at its default" (a calibration's phantom).
  for (auto const& param : resolved.params()) own.setParam(param.name, param.value.value_or(std::string()));
  algorithm.configure(&own);
  return Ok;
}

int computeWithProgress(Algorithm& algorithm) {
  if (interrupted()) return Algorithm::Cancelled;
  Progress progress;
  ProgressBar bar;
  progress.addListener(&bar);
  algorithm.setProgress(&progress);
  {
    InterruptCancels interrupt(progress);
    algorithm.compute();
  }
  bar.finish();
  algorithm.setProgress(nullptr);
  progress.removeListener(&bar);
  if (progress.isCancelled() || interrupted()) return Algorithm::Cancelled;
  return algorithm.status();
}

namespace {

constexpr char kStagingPrefix[] = ".tessarin-staging.";
constexpr char kPrevious[] = ".previous";
// Locked by its run for the run's life. A regular file opened for writing, since network file systems emulate
// flock with record locks, which a directory opened for reading cannot take.
constexpr char kLock[] = ".lock";

bool processGone(std::string const& text) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  return ::kill(static_cast<pid_t>(std::stoi(text)), 0) != 0 && errno == ESRCH;
}

/// The files below `root`, as paths relative to it, leaving out `skip` (a folder name at the top) and the lock.
std::vector<fs::path> filesBelow(fs::path const& root, std::string const& skip = {}) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::path const relative = it->path().lexically_relative(root);
    if (it.depth() == 0 && relative == kLock) continue;
    if (!skip.empty() && it.depth() == 0 && relative == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory(ec)) out.push_back(relative);
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// What a run that ended without cleaning up (SIGKILL, a power cut) left in its staging folder: the earlier
/// files its commit had moved aside go back to their places, then the folder goes.
void recoverStaging(fs::path const& dir, fs::path const& staging) {
  std::error_code ec;
  fs::path const previous = staging / kPrevious;
  for (fs::path const& name : filesBelow(previous)) {
    fs::create_directories((dir / name).parent_path(), ec);
    fs::rename(previous / name, dir / name, ec);
    if (ec) std::fprintf(stderr, "tessarin: warning: cannot put back %s, kept aside by a run that was killed: %s\n",
                         (dir / name).string().c_str(), ec.message().c_str());
  }
  if (!fs::exists(previous, ec) || filesBelow(previous).empty()) fs::remove_all(staging, ec);
}

/// What a process killed outright left in the folder: staging folders no live run holds locked (the kernel
/// drops a dead run's lock, on any host and in any PID namespace) and the temporary files of its writers
/// (".<name>.<pid>.<n>.tmp").
void removeLeftovers(fs::path const& dir) {
  std::error_code ec;
  std::vector<fs::path> stale;
  std::vector<fs::path> stagings;
  for (auto const& entry : fs::directory_iterator(dir, ec)) {
    std::string const name = entry.path().filename().string();
    if (name.empty() || name.front() != '.') continue;
    if (name.starts_with(kStagingPrefix)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) stagings.push_back(entry.path());
    } else if (name.ends_with(".tmp")) {
      std::vector<std::string> parts;
      for (std::size_t b = 0, e; b <= name.size(); b = e + 1) {
        e = name.find('.', b);
        if (e == std::string::npos) e = name.size();
        parts.push_back(name.substr(b, e - b));
      }
      if (parts.size() >= 5 && processGone(parts[parts.size() - 3])) stale.push_back(entry.path());
    }
  }
  for (auto const& staging : stagings) {
    int const fd = ::open((staging / kLock).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // No lock file (a run of an older version, or one killed before it made it): judged by its process id.
      std::string const name = staging.filename().string().substr(std::string(kStagingPrefix).size());
      if (processGone(name.substr(0, name.find('.')))) recoverStaging(dir, staging);
      continue;
    }
    // Held by a live run: not ours. The lock stays held while the folder is emptied, so a run that is
    // just making a folder of that name waits and then sees that it went.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) recoverStaging(dir, staging);
    ::close(fd);
  }
  for (auto const& p : stale) fs::remove_all(p, ec);
}

}  // namespace

bool OutputFolder::prepare(std::string const& dir, std::string& error) {
  std::error_code ec;
  // The folders that are missing now, deepest first: a failed run removes them again.
  std::vector<std::string> missing;
  for (fs::path p = fs::absolute(dir, ec).lexically_normal(); !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p.string());
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  for (auto const& m : missing)
    if (fs::is_directory(m)) m_made.push_back(m);
  if (!fs::is_directory(dir)) {
    error = "cannot create output folder " + dir + (ec ? ": " + ec.message() : std::string(": a file is in the way"));
    return false;
  }
  IO::AtomicFileWriter probe((fs::path(dir) / "write-probe").string());
  if (!probe.open() || !probe.write("probe") ) {
    error = "cannot write into output folder " + dir + ": " + probe.error();
    return false;
  }
  probe.discard();
  removeLeftovers(dir);
  return true;
}

OutputFolder::~OutputFolder() {
  std::error_code ec;
  for (auto const& m : m_made) fs::remove(m, ec);  // only an empty folder goes
}

OutputWriter::OutputWriter(std::string dir) : m_dir(std::move(dir)) {}

OutputWriter::~OutputWriter() { discard(); }

std::string OutputWriter::staging() {
  if (!m_staging.empty()) return m_staging;
  std::string const base = (fs::path(m_dir) / (kStagingPrefix + std::to_string(::getpid()) + ".")).string();
  std::string failure;
  // A unique name (a process id alone is not unique across hosts or PID namespaces sharing the folder), locked
  // for the life of the run. Another run's clean-up may have taken the folder between mkdtemp and flock; then
  // it is no longer the one at that path, and another is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = base + "XXXXXX";
    if (!::mkdtemp(name.data())) {
      failure = std::strerror(errno);
      break;
    }
    std::string const lock = (fs::path(name) / kLock).string();
    int const fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failure = std::strerror(errno);
      if (errno == ENOENT) continue;  // the folder went meanwhile
      break;
    }
    // A file system without locks (flock fails with ENOLCK) still gets its folder; the clean-up then takes it
    // for held, and leaves it.
    bool const locked = ::flock(fd, LOCK_EX) == 0 || errno != EINTR;
    struct stat held {}, there {};
    if (locked && ::fstat(fd, &held) == 0 && ::stat(lock.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
        held.st_ino == there.st_ino) {
      m_lock = fd;
      m_staging = name;
      return m_staging;
    }
    ::close(fd);
    failure = "it was taken away while it was being made";
  }
  report(Failed, "cannot save into " + m_dir + ": cannot make a staging folder " + base + "*: " + failure);
  return {};
}

std::string OutputWriter::stagingFolder() { return staging(); }

std::string OutputWriter::stem(std::string const& name, std::size_t index) {
  std::string stem;
  for (char c : name)
    stem += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  if (stem.empty() || stem.front() == '.') stem = "output" + std::to_string(index);
  std::string unique = stem;
  for (int n = 2; m_used.count(unique); ++n) unique = stem + "_" + std::to_string(n);
  m_used.insert(unique);
  return unique;
}

bool OutputWriter::save(DataList const& outputs, std::string const& fallbackStem) {
  DataList others;
  bool ok = true;
  for (std::size_t i = 0; i < outputs.size() && !interrupted(); ++i) {
    auto* set = dynamic_cast<SharedImageSet*>(outputs[i]);
    if (set) ok = saveOne(*set, stem(set->name().empty() ? fallbackStem : set->name(), i)) && ok;
    else others.add(outputs[i]);
  }
  if (others.size() > 0 && !interrupted()) {
    std::string const name = stem(fallbackStem, 0) + ".tsr";
    if (staging().empty()) return false;
    TessarinFile file((fs::path(m_staging) / name).string());
    if (file.save(others)) {
      m_staged.push_back(name);
    } else {
      ok = false;
      if (!interrupted()) report(Failed, "cannot save " + file.errorMessage());
    }
  }
  return ok && !interrupted();
}

bool OutputWriter::saveFile(std::string const& fileName,
                            std::function<bool(std::string const& path)> const& write) {
  if (interrupted() || staging().empty()) return false;
  if (!write((fs::path(m_staging) / fileName).string())) return false;
  m_staged.push_back(fileName);
  return !interrupted();
}

bool OutputWriter::saveOne(Data& data, std::string const& stem) {
  auto& set = static_cast<SharedImageSet&>(data);
  std::vector<std::string> names;
  // The native file keeps what viewers cannot: the scan geometry and the other data components.
  if (!set.components().empty()) names.push_back(stem + ".tsr");
  names.push_back(stem + ".nrrd");
  if (staging().empty()) return false;
  std::unique_ptr<SharedImageSet> const viewer = realValuedCopy(set);
  bool ok = true;
  for (auto const& name : names) {
    if (interrupted()) return false;
    bool const forViewers = viewer && fs::path(name).extension() == ".nrrd";
    auto result = IO::saveImageSet(forViewers ? *viewer : set, (fs::path(m_staging) / name).string());
    if (result) {
      m_staged.push_back(name);
    } else {
      ok = false;
      if (!interrupted()) report(Failed, "cannot save " + result.message);
    }
  }
  return ok;
}

bool OutputWriter::commit() {
  std::error_code ec;
  // Files the algorithms wrote into the staging folder of their own count as outputs too.
  if (!m_staging.empty())
    for (fs::path const& name : filesBelow(m_staging, kPrevious))
      if (std::find(m_staged.begin(), m_staged.end(), name.string()) == m_staged.end()) m_staged.push_back(name.string());
  fs::path const previous = fs::path(m_staging) / kPrevious;
  fs::path const root = fs::weakly_canonical(fs::absolute(m_dir, ec), ec);
  struct Moved {
    fs::path target;
    fs::path name;
    bool replaced;
  };
  std::vector<Moved> moved;
  std::string failure;
  for (auto const& name : m_staged) {
    fs::path const target = fs::path(m_dir) / name;
    bool replaced = false;
    if (fs::path(name).has_parent_path()) {
      fs::create_directories(target.parent_path(), ec);
      // A folder inside the output folder that leads out of it (a symlink) is not followed.
      fs::path const parent = fs::weakly_canonical(target.parent_path(), ec);
      fs::path const inside = parent.lexically_relative(root);
      if (ec || inside.empty() || *inside.begin() == "..")
        failure = target.string() + ": its folder leads out of the output folder " + m_dir;
    }
    if (!failure.empty()) {
    } else if (fs::is_directory(fs::symlink_status(target, ec))) {
      failure = target.string() + ": a folder is in the way";
    } else if (fs::exists(fs::symlink_status(target, ec))) {
      // Kept aside until every file is in place, to be put back when a later one fails.
      fs::create_directories((previous / name).parent_path(), ec);
      fs::rename(target, previous / name, ec);
      if (ec) failure = target.string() + ": cannot replace it: " + ec.message();
      replaced = !ec;
    }
    if (failure.empty()) {
      fs::rename(fs::path(m_staging) / name, target, ec);
      if (ec) {
        failure = target.string() + ": " + ec.message();
        if (replaced) fs::rename(previous / name, target, ec);
      } else {
        moved.push_back({target, name, replaced});
      }
    }
    if (!failure.empty()) break;
  }
  if (!failure.empty()) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (it->replaced) fs::rename(previous / it->name, it->target, ec);
      else fs::remove(it->target, ec);
    }
    report(Failed, "cannot save " + failure);
    discard();
    return false;
  }
  for (auto const& m : moved) {
    m_written.push_back(m.target.string());
    std::printf("%s\n", m.target.string().c_str());
  }
  std::fflush(stdout);
  m_staged.clear();
  discard();
  return true;
}

void OutputWriter::discard() {
  std::error_code ec;
  if (!m_staging.empty()) fs::remove_all(m_staging, ec);
  if (m_lock >= 0) ::close(m_lock);
  m_lock = -1;
  m_staging.clear();
  m_staged.clear();
}

}  // namespace Tessarin::App
