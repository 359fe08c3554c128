#include "RunSupport.h"
#include "ViewerCopy.h"

#include "Interrupt.h"
#include "ProgressBar.h"
#include "ScanGeometry.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/LogPaths.h"
#include "Core/PathChecks.h"
#include "Core/Properties.h"
#include "Core/StagingFolder.h"
#include "Core/String.h"
#include "Core/ValueRange.h"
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
#include "Lib/PointCloud.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
  // A file of a run's staging folder is named where it goes (see Filesystem::StagingFolder).
  std::fprintf(stderr, "tessarin: %s\n", Log::withShownPaths(message).c_str());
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
  Dicom::ImportResult result = Dicom::DicomImport::load({path}, [] { return interrupted(); });
  if (result.cancelled) {
    error = path + ": the import was cancelled";
    return false;
  }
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
    std::size_t const before = out.size();
    if (file.load(out)) {
      if (out.size() > before) {
        // Where the sets came from, as the image readers record it: outputs that go beside the input (a
        // calibration's results) and paths relative to the data file look there, not at the folder of the file
        // a set was first read from and saved with.
        std::string const absolute = fs::absolute(path, ec).lexically_normal().string();
        for (std::size_t i = before; i < out.size(); ++i)
          if (auto* set = dynamic_cast<SharedImageSet*>(out[i]); set && !absolute.empty()) {
            set->properties()->setParam("filename", absolute);
            if (set->properties()->hasParam("absoluteFilename")) set->properties()->setParam("absoluteFilename", absolute);
          }
        return true;
      }
      // Nothing to compute on: a run would succeed on nothing and leave an empty folder.
      error = path + ": holds no data items";
      return false;
    }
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

/// A tetrahedron of 10-mm edges.
std::unique_ptr<Mesh> sampleMesh() {
  auto mesh = std::make_unique<Mesh>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}},
                                     std::vector<Eigen::Vector3i>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
  mesh->setName("surface");
  return mesh;
}

/// Two 2-D frames without scan geometry: a biplanar pair as a plain image file holds it.
std::unique_ptr<SharedImageSet> samplePair() {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < 2; ++f)
    set->add(std::make_shared<SharedImage>(
        std::unique_ptr<MemImage>(TypedImage<float>::create(Eigen::Vector3i(8, 8, 1), 1))));
  set->setName("pair");
  return set;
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
  /// A kind that is a special case of this one, or a part of it: listed only for an algorithm that does not
  /// take that kind, or every reconstruction would list raw frames beside projections (and a simulation of a
  /// volume or a surface the pairs that hold one).
  char const* narrows = nullptr;
  /// The name to list when the algorithm takes this kind only without the CT mark (a volume an algorithm
  /// reads as X-ray data), so that a refusal of a CT-marked one does not read as if it were accepted.
  char const* unlessMarkedCT = nullptr;
  std::function<bool(OwningDataList&)> makeMarkedCT = nullptr;
  /// Data few users have open (a surface, a biplanar pair): the workstation offers an algorithm that takes only
  /// such kinds once that data is open.
  bool uncommon = false;
};

bool add(OwningDataList& list, std::unique_ptr<SharedImageSet> set) {
  if (!set) return false;
  list.add(std::move(set));
  return true;
}

constexpr char const* kVolume = "a volume (NRRD, MetaImage)";
constexpr char const* kMesh = "a surface mesh (an STL or OBJ file)";

// The kinds users hand over, in the order an error message lists them.
std::vector<InputKind> const& inputKinds() {
  static std::vector<InputKind> const kinds = {
      {"no input", [](OwningDataList&) { return true; }},
      {kVolume, [](OwningDataList& l) { return add(l, sampleVolume(Data::NA)); }, nullptr,
       "a volume (NRRD, MetaImage) not marked as CT", [](OwningDataList& l) { return add(l, sampleVolume(Data::CT)); }},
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
       "cone-beam projections (a native .tsr file with scan geometry)", nullptr, {}},
      {kMesh,
       [](OwningDataList& l) {
         l.add(sampleMesh());
         return true;
       },
       nullptr, nullptr, {}, true},
      {"a surface mesh (an STL or OBJ file) and X-ray shots of it (a native .tsr file with scan geometry)",
       [](OwningDataList& l) {
         l.add(sampleMesh());
         return add(l, sampleProjections());
       },
       kMesh, nullptr, {}, true},
      {"a reconstructed CT volume and a biplanar pair (an image set of two 2-D frames)",
       [](OwningDataList& l) { return add(l, sampleVolume(Data::CT)) && add(l, samplePair()); }, kVolume, nullptr,
       {}, true},
  };
  return kinds;
}

}  // namespace

std::vector<std::string> acceptedInputs(std::string const& algorithmId, bool commonOnly) {
  std::vector<std::string> out;
  auto const* d = FactoryRegistry::get().algorithmDescriptor(algorithmId);
  if (!d || !d->compatible) return out;
  for (InputKind const& kind : inputKinds()) {
    if (commonOnly && kind.uncommon) continue;
    if (kind.narrows && std::find(out.begin(), out.end(), kind.narrows) != out.end()) continue;
    OwningDataList data;
    if (!kind.make(data) || !d->compatible(data.dataList())) continue;
    OwningDataList marked;
    bool const takesMarked = !kind.makeMarkedCT || !kind.makeMarkedCT(marked) || d->compatible(marked.dataList());
    out.push_back(takesMarked ? kind.name : kind.unlessMarkedCT);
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

std::vector<SharedImageSet*> volumesToMarkAsCT(std::string const& algorithmId, DataList const& inputs) {
  auto const* d = FactoryRegistry::get().algorithmDescriptor(algorithmId);
  std::vector<SharedImageSet*> unmarked;
  if (!d || !d->compatible) return unmarked;
  for (Data* data : inputs)
    if (auto* set = dynamic_cast<SharedImageSet*>(data);
        set && (set->kind() == Data::VOLUME || set->kind() == Data::VOLUMESET) && set->modality() != Data::CT)
      unmarked.push_back(set);
  if (unmarked.empty() || d->compatible(inputs)) return {};
  // Asked with the mark on, as Data > Mark as CT volume puts it, and taken off again.
  std::vector<std::optional<Data::Modality>> before;
  for (SharedImageSet* set : unmarked) {
    before.push_back(set->modalityOverride());
    set->setModalityOverride(Data::CT);
  }
  bool const takenMarked = d->compatible(inputs);
  for (std::size_t i = 0; i < unmarked.size(); ++i) {
    if (before[i]) unmarked[i]->setModalityOverride(*before[i]);
    else unmarked[i]->clearModalityOverride();
  }
  return takenMarked ? unmarked : std::vector<SharedImageSet*>();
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
    error += "; it accepts " + std::string(kNoKnownKind);
  } else {
    error += "; it accepts";
    for (std::size_t i = 0; i < accepted.size(); ++i) error += (i ? "; or " : ": ") + accepted[i];
  }
  std::vector<SharedImageSet*> const unmarked = volumesToMarkAsCT(algorithmId, inputs);
  for (std::size_t i = 0; i < unmarked.size(); ++i)
    error += (i ? ", \"" : "; it takes the volume \"") + String::excerpt(unmarked[i]->name()) + "\"";
  if (!unmarked.empty())
    error += " once it is marked as CT (a reconstruction's NRRD file carries the mark, Tessarin_Modality:=CT)";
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

/// The declared values a key of the written configuration `own` takes that `config`'s value does not: a
/// number outside the range its attributes declare ("min", "max", "above", "below"), an enumeration's code
/// not among its "keys" (or the positions of its "values"), a choice not among its "values". One entry per
/// such key: its path and what it takes. Keys already refused are in `known` and left out.
void collectUndeclaredValues(Properties const& config, Properties const& own, std::string const& prefix,
                             std::set<std::string> const& known,
                             std::vector<std::pair<Properties::Param const*, std::string>>& out,
                             std::vector<std::string>& paths) {
  for (auto const& declared : own.params()) {
    std::string const path = prefix + declared.name;
    if (known.count(path) || !config.hasParam(declared.name)) continue;
    Properties::Param const* given = config.paramEntry(declared.name);
    if (!given || !given->value) continue;
    std::string const text = String::trim(*given->value);
    auto attribute = [&](char const* name) -> std::optional<std::string> {
      for (auto const& a : declared.attributes)
        if (a.name == name) return a.value;
      return std::nullopt;
    };
    int const type = declared.type & ~PropertiesDetail::OptionalFlag;
    std::string expected;
    if (type == PropertiesDetail::Enum) {
      std::vector<std::string> codes;
      if (auto keys = attribute("keys")) codes = String::split(*keys, ",", String::TrimPieces);
      else if (auto values = attribute("values"))
        for (std::size_t i = 0; i < String::split(*values, ",", String::TrimPieces).size(); ++i)
          codes.push_back(std::to_string(i));
      if (codes.empty() || std::find(codes.begin(), codes.end(), text) != codes.end()) continue;
      std::string list;
      for (auto const& c : codes) list += (list.empty() ? "" : ", ") + c;
      expected = "one of " + list;
      if (auto values = attribute("values")) expected += " (" + *values + ")";
    } else if (type == PropertiesDetail::StringChoice) {
      auto values = attribute("values");
      if (!values) continue;
      auto const choices = String::split(*values, ",", String::TrimPieces);
      if (choices.empty() || std::find(choices.begin(), choices.end(), text) != choices.end()) continue;
      expected = "one of " + *values;
    } else if (type == PropertiesDetail::None || type == PropertiesDetail::Int || type == PropertiesDetail::Double) {
      auto const range = ValueRange::fromAttributes(declared.attributes);
      if (!range) continue;
      char* end = nullptr;
      double const v = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0') continue;  // no single number: its reader answers for it
      if (range->contains(v)) continue;
      // A value that stands for "not set" ("unset: 0": a size the algorithm then derives) is taken too.
      if (auto unset = attribute("unset")) {
        char* unsetEnd = nullptr;
        double const u = std::strtod(unset->c_str(), &unsetEnd);
        if (!unset->empty() && *unsetEnd == '\0' && u == v) continue;
      }
      ValueRange wording = *range;
      wording.integer = type == PropertiesDetail::Int;
      expected = wording.expected();
    } else {
      continue;
    }
    out.emplace_back(given, expected);
    paths.push_back(path);
  }
  // Blocks pair up by name and position among their namesakes.
  std::map<std::string, std::size_t> seen;
  for (Properties const* block : own.subProperties()) {
    std::size_t const k = seen[block->name()]++;
    std::size_t found = 0;
    for (Properties const* mine : config.subProperties())
      if (mine->name() == block->name() && found++ == k) {
        collectUndeclaredValues(*mine, *block, prefix + block->name() + "/", known, out, paths);
        break;
      }
  }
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
  std::set<std::string> refusedPaths;
  for (auto const& bad : config.unparsableKeys()) {
    refusedPaths.insert(bad.path);
    complain(source + ": the value '" + bad.text + "' of key '" + bad.path + "' is not " +
             (bad.expected.empty() ? std::string("readable") : bad.expected));
  }
  // A value outside what the algorithm declares for its key (what `describe` lists) is refused as one that
  // does not parse, also where the algorithm's own reader would take it.
  {
    Properties declared;
    algorithm.configuration(&declared);
    std::vector<std::pair<Properties::Param const*, std::string>> undeclared;
    std::vector<std::string> paths;
    collectUndeclaredValues(config, declared, {}, refusedPaths, undeclared, paths);
    for (std::size_t i = 0; i < undeclared.size(); ++i)
      complain(source + ": the value '" + String::excerpt(undeclared[i].first->value.value_or(std::string()), 200) +
               "' of key '" + String::excerpt(paths[i], 200) + "' is not " + String::excerpt(undeclared[i].second, 400));
  }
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
  fs::path const root = fs::absolute(outputDir, ec).lexically_normal();
  fs::path const real = fs::weakly_canonical(root, ec);
  for (auto const& param : own.params()) {
    auto type = std::find_if(param.attributes.begin(), param.attributes.end(),
                             [](Properties::Attribute const& a) { return a.name == "type"; });
    bool const folderKey = (type != param.attributes.end() && type->value == "OpenDirectory") || param.name == "outputFolder";
    bool const fileKey = param.name == "outputFile";
    if (!folderKey && !fileKey) continue;
    std::string const value = param.value.value_or(std::string());
    if (fileKey && value.empty()) continue;  // no file asked for
    fs::path const given(value);
    fs::path const inside = (given.is_absolute() ? given : root / given).lexically_normal();
    char const* const what = fileKey ? "file" : "folder";
    if (std::string const why = Filesystem::nameTooLong(inside.string()); !why.empty())
      return report(UsageError, source + ": the " + what + " '" + value + "' of key '" + param.name + "': " + why);
    // Inside the folder: the path relative to it starts with no "..", also once symlinks are followed.
    fs::path const relative = inside.lexically_relative(root);
    std::error_code resolving;
    fs::path const followed = fs::weakly_canonical(inside, resolving).lexically_relative(real);
    if (resolving)
      return report(UsageError, source + ": the " + what + " '" + value + "' of key '" + param.name +
                                    "' cannot be resolved: " + resolving.message());
    auto leaves = [](fs::path const& p) { return p.empty() || *p.begin() == ".."; };
    if (leaves(relative) || leaves(followed))
      return report(UsageError, source + ": the " + what + " '" + value + "' of key '" + param.name +
                                    "' lies outside the output folder " + outputDir +
                                    (leaves(relative) ? "" : " (through a symbolic link)") +
                                    "; the command line writes only into --output: give a " + what + " inside it");
    if (fileKey && (relative == "." || value.ends_with('/')))
      return report(UsageError, source + ": the value '" + value + "' of key '" + param.name +
                                    "' names a folder; give a file name (inside the output folder " + outputDir + ")");
    std::string const staging = writer.stagingFolder();
    if (staging.empty()) return Failed;
    fs::path const staged = relative == "." ? fs::path(staging) : (fs::path(staging) / relative).lexically_normal();
    // A file's folder is there when the algorithm writes it, as it would be in the output folder.
    if (fileKey) Filesystem::createDirectories(staged.parent_path().string());
    resolved.setParam(param.name, staged.string());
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

bool processGone(std::string const& text) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
  return ::kill(static_cast<pid_t>(std::stoi(text)), 0) != 0 && errno == ESRCH;
}

/// What a process killed outright left in the folder: staging folders no live run holds locked (the kernel
/// drops a dead run's lock, on any host and in any PID namespace; a finished commit's is removed, an unfinished
/// one undone) and the temporary files of its writers (".<name>.<pid>.<n>.tmp").
bool removeLeftovers(fs::path const& dir, std::string& error) {
  if (!Filesystem::recoverStagingFolders(dir.string(), error)) return false;
  std::error_code ec;
  std::vector<fs::path> stale;
  for (auto const& entry : fs::directory_iterator(dir, ec)) {
    std::string const name = entry.path().filename().string();
    if (name.empty() || name.front() != '.' || !name.ends_with(".tmp")) continue;
    std::vector<std::string> parts;
    for (std::size_t b = 0, e; b <= name.size(); b = e + 1) {
      e = name.find('.', b);
      if (e == std::string::npos) e = name.size();
      parts.push_back(name.substr(b, e - b));
    }
    if (parts.size() >= 5 && processGone(parts[parts.size() - 3])) stale.push_back(entry.path());
  }
  for (auto const& p : stale) fs::remove_all(p, ec);
  return true;
}

}  // namespace

// A file name of this length (in the temporary form a writer gives it first) still fits in a prepared folder.
constexpr std::size_t kFileNameRoom = 32;

bool OutputFolder::prepare(std::string const& dir, std::string& error) {
  std::error_code ec;
  // Each file goes through the run's staging folder inside the output folder: a path with no room left for that
  // folder and a file name fails only when the work is done, so it is refused before any.
  std::size_t const room = 2 + std::strlen(Filesystem::StagingFolder::kPrefix) + std::to_string(::getpid()).size() +
                           1 + 6 + kFileNameRoom;
  if (std::size_t const length = fs::absolute(dir, ec).lexically_normal().native().size(); length + room > PATH_MAX - 1) {
    error = "the path of the output folder is " + std::to_string(length) +
            " characters long; the files saved there, through a staging folder inside it, need " +
            std::to_string(room) + " more, beyond the system's limit of " + std::to_string(PATH_MAX - 1) +
            " characters: give a shorter one";
    return false;
  }
  // The folders that are missing now, deepest first: a failed run removes them again.
  std::vector<std::string> missing;
  for (fs::path p = fs::absolute(dir, ec).lexically_normal(); !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p.string());
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  std::error_code checked;
  for (auto const& m : missing)
    if (fs::is_directory(m, checked)) m_made.push_back(m);
  if (!fs::is_directory(dir, checked)) {
    error = "cannot create output folder " + dir + (ec ? ": " + ec.message() : std::string(": a file is in the way"));
    return false;
  }
  IO::AtomicFileWriter probe((fs::path(dir) / "write-probe").string());
  if (!probe.open() || !probe.write("probe") ) {
    error = "cannot write into output folder " + dir + ": " + probe.error();
    return false;
  }
  probe.discard();
  if (!removeLeftovers(dir, error)) {
    error = "cannot prepare the output folder " + error;
    return false;
  }
  // A second Ctrl-C ends the program at once: the folders made here go then too.
  removeOnQuit(m_made);
  return true;
}

void OutputFolder::keep() {
  m_made.clear();
  removeOnQuit({});
}

OutputFolder::~OutputFolder() {
  std::error_code ec;
  for (auto const& m : m_made) fs::remove(m, ec);  // only an empty folder goes
  if (!m_made.empty()) removeOnQuit({});
}

OutputWriter::OutputWriter(std::string dir) : m_dir(std::move(dir)), m_folder(m_dir) {}

OutputWriter::~OutputWriter() { discard(); }

std::string OutputWriter::staging() {
  // Anchored to the folder's own descriptor: the writers reach its files through it, so a staging folder
  // renamed or swapped for a link after it was made leads no file elsewhere.
  if (!m_folder.path().empty()) return m_folder.path();
  std::string error;
  if (m_folder.open(error).empty()) {
    report(Failed, "cannot save into " + m_dir + ": " + error);
    return {};
  }
  return m_folder.path();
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
    else if (auto* cloud = dynamic_cast<PointCloud*>(outputs[i]))
      ok = savePoints(*cloud, stem(cloud->name().empty() ? fallbackStem : cloud->name(), i)) && ok;
    else others.add(outputs[i]);
  }
  if (others.size() > 0 && !interrupted()) {
    std::string const name = stem(fallbackStem, 0) + ".tsr";
    std::string const folder = staging();
    if (folder.empty()) return false;
    TessarinFile file((fs::path(folder) / name).string());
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
  if (interrupted()) return false;
  std::string const folder = staging();
  if (folder.empty() || !write((fs::path(folder) / fileName).string())) return false;
  m_staged.push_back(fileName);
  return !interrupted();
}

// The bead file the calibration reads as its phantom: the count, then "x y z" per point.
bool OutputWriter::savePoints(PointCloud const& cloud, std::string const& stem) {
  std::string text = fmt::format("{}\n", cloud.size());
  for (Eigen::Vector3d const& p : cloud.points()) text += fmt::format("{} {} {}\n", p.x(), p.y(), p.z());
  std::string const name = stem + ".txt";
  return saveFile(name, [&](std::string const& path) {
    IO::AtomicFileWriter file(path);
    bool const written = file.open() && file.write(text) && file.commit();
    if (!written && !interrupted()) report(Failed, "cannot save " + name + ": " + file.error());
    return written;
  });
}

bool OutputWriter::saveOne(Data& data, std::string const& stem) {
  auto& set = static_cast<SharedImageSet&>(data);
  std::vector<std::string> names;
  // The native file keeps what viewers cannot: the scan geometry and the other data components.
  if (!set.components().empty()) names.push_back(stem + ".tsr");
  names.push_back(stem + ".nrrd");
  std::string const folder = staging();
  if (folder.empty()) return false;
  std::unique_ptr<SharedImageSet> const viewer = realValuedCopy(set);
  bool ok = true;
  for (auto const& name : names) {
    if (interrupted()) return false;
    bool const forViewers = viewer && fs::path(name).extension() == ".nrrd";
    auto result = IO::saveImageSet(forViewers ? *viewer : set, (fs::path(folder) / name).string());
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
  // Files the algorithms wrote into the staging folder of their own count as outputs too.
  for (std::string const& name : m_folder.files())
    if (std::find(m_staged.begin(), m_staged.end(), name) == m_staged.end()) m_staged.push_back(name);
  std::string failure;
  std::vector<std::string> written;
  if (!m_folder.commit(m_staged, written, failure)) {
    report(Failed, "cannot save " + failure);
    discard();
    return false;
  }
  // Finished and marked so on disk: a stop from here on keeps the new files. A path that no longer leads to
  // the file this run wrote (the folder was moved or swapped meanwhile) is not handed to the user as its own.
  std::vector<std::string> const elsewhere = m_folder.pathsLeadingElsewhere();
  for (auto const& path : written) {
    m_written.push_back(path);
    if (std::find(elsewhere.begin(), elsewhere.end(), path) == elsewhere.end()) std::printf("%s\n", path.c_str());
  }
  std::fflush(stdout);
  bool const folderMoved = !elsewhere.empty() && m_folder.targetMovedOrReplaced();
  for (auto const& path : elsewhere)
    report(Ok, "warning: " + path + " no longer leads to the file this run saved: " +
                   (folderMoved ? "the output folder " + m_dir +
                                      " was moved or replaced while the files were saved, and they are in the folder "
                                      "as it was then"
                                : std::string("another program replaced it (or a folder on its way) right after this "
                                              "run moved it in")));
  m_staged.clear();
  m_folder.finish();
  return true;
}

void OutputWriter::discard() {
  m_folder.discard();
  m_staged.clear();
}

}  // namespace Tessarin::App
