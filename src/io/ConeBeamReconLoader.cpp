#include "io/ConeBeamReconLoader.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/PropertiesIO.h"
#include "Core/String.h"
#include "Core/ValueRange.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/ProjectionMatrixFormats.h"
#include "geometry/ScanGeometryCheck.h"
#include "io/DetectorCalibration.h"
#include "io/ProjectionLoader.h"
#include "preprocessing/LoadTransform.h"
#include "preprocessing/ProjectionPreProcessing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <tuple>
#include <utility>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.ConeBeamReconLoader";
constexpr char const* kExtraCategory = "CT.ConeBeamReconLoader.Extra";
// More entries than any acquisition has: a count read from a file beyond it is a broken file.
constexpr long long kMaxEntries = 1LL << 24;
constexpr int kMaxFrameSide = 1 << 16;  // pixels: beyond any detector

/// Numbers of a white-space separated text file, `perEntry` per entry, for entries 0 .. needed-1: read up to
/// the end of the file (or the last needed entry) and no further. Empty on success; otherwise why the file
/// cannot be used ("missing" when it does not open).
std::string readEntries(std::string const& path, int perEntry, long long needed, std::vector<double>& out) {
  out.clear();
  if (!Filesystem::isFile(path)) return "missing";
  std::ifstream in(path);
  if (!in) return path + " cannot be opened";
  if (needed <= 0 || needed > kMaxEntries) return fmt::format("{} entries are more than any acquisition has", needed);
  std::size_t const total = std::size_t(needed) * std::size_t(perEntry);
  out.reserve(total);
  // Word by word, so that "nan" or a word that is no number is named rather than ending the file there.
  std::string word;
  while (out.size() < total && in >> word) {
    double v = 0;
    auto const [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    std::size_t const entry = out.size() / std::size_t(perEntry);
    if (ec != std::errc() || end != word.data() + word.size())
      return fmt::format("{} holds \"{}\" in entry {}, which is not a number", path, String::excerpt(word, 40), entry);
    if (!std::isfinite(v))
      return fmt::format("{} holds a value that is not finite ({}) in entry {}", path, String::excerpt(word, 40), entry);
    out.push_back(v);
  }
  if (out.size() < total)
    return fmt::format("{} holds {} entries of {} numbers where {} are needed", path,
                       out.size() / std::size_t(perEntry), perEntry, needed);
  return {};
}

Eigen::Matrix4d entryMatrix(std::vector<double> const& v, std::size_t entry, bool columnMajor) {
  Eigen::Matrix4d m;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      double const x = v[entry * 16 + std::size_t(a * 4 + b)];
      if (columnMajor) m(b, a) = x;
      else m(a, b) = x;
    }
  return m;
}

bool endsWithXml(std::string const& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return tail == ".xml";
}

}  // namespace

// --- ConeBeamReconLoader ---------------------------------------------------------------------------

ConeBeamReconLoader::ConeBeamReconLoader() : IoAlgorithm(Load, FolderLocation) {}
ConeBeamReconLoader::~ConeBeamReconLoader() {
  // The engine and the frame loader refer to the first set and borrow the maps: release them first.
  m_loader.reset();
  m_engine.reset();
}

bool ConeBeamReconLoader::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 0) return false;
  if (out) *out = new ConeBeamReconLoader;
  return true;
}

std::string ConeBeamReconLoader::resolve(std::string const& name) const {
  if (name.empty() || m_folder.empty()) return name;
  return Filesystem::resolveAgainst(name, m_folder);
}

std::vector<SharedImageSet*> ConeBeamReconLoader::outputSets() const {
  std::vector<SharedImageSet*> out;
  for (auto const& s : m_sets) out.push_back(s.get());
  return out;
}

void ConeBeamReconLoader::configure(Properties const* p) {
  if (!p) return;
  std::string location;
  if (p->param("location", location)) setLocation(location);
  p->param("lenient", m_lenient);
  if (p->param("tessarin_filename", m_nativeFile)) {
    // The file is read by load(): its own parameter tree replaces the stored one.
    m_sourceMode = 2;
    m_loader.reset();
    return;
  }
  if (!m_stored) m_stored = std::make_unique<Properties>("Properties");
  m_stored->copyFrom(*p, Properties::MergeBlocks);
  m_stored->removeParam("location");
  m_sources.emplace_back(m_parameterSource, std::make_unique<Properties>(*p));
  m_parameterSource.clear();
  m_sourceMode = 0;
  if (Properties const* data = std::as_const(*m_stored).subProperties("Data"))
    for (Properties const* series : data->subPropertiesAll("Series"))
      if (series->get<std::string>("source") == "shared_memory") m_sourceMode = 1;
  bool originalValues = false, downsampling = false;
  int frameSkip = 0, rotate = 0, flip = 0, bits = 0;
  bool any = p->param("originalValues", originalValues);
  any = p->param("downsampling", downsampling) || any;
  any = p->param("frameSkip", frameSkip) || any;
  any = p->param("rotate", rotate) || any;
  any = p->param("flip", flip) || any;
  any = p->param("bits", bits) || any;
  if (any) setOptions(originalValues, downsampling, frameSkip, rotate, flip, bits);
}

void ConeBeamReconLoader::configuration(Properties* p) const {
  if (!p) return;
  if (m_stored) p->copyFrom(*m_stored, Properties::MergeBlocks);
  if (!m_sets.empty()) {
    Properties* series = p->subProperties("Data", true)->subProperties("Series", true);
    for (auto const& set : m_sets)
      if (ConeBeamMetadata const* meta = ConeBeamMetadata::get(*set)) meta->configuration(series);
  }
  if (m_engine) m_engine->configuration(p->subProperties("ReconLoader", true));
  bool originalValues = false, downsampling = false;
  int frameSkip = 0, rotate = 0, flip = 0, bits = 0;
  options(originalValues, downsampling, frameSkip, rotate, flip, bits);
  rotate = std::max(rotate, 0);
  flip = std::max(flip, 0);
  p->setParam("originalValues", originalValues, false);
  p->setParamAttributes("originalValues", "label: 'detector values', useroption: r");
  p->setParam("downsampling", downsampling, false);
  p->setParamAttributes("downsampling", "useroption: r");
  p->setParam("frameSkip", frameSkip, 0);
  p->setParamAttributes("frameSkip", "label: 'skip frames', useroption: r, min: 0, max: 999");
  p->setParam("rotate", rotate, 0);
  p->setParamAttributes("rotate", "values:'none, 90° left, 90° right, 180°', useroption: r");
  p->setParam("flip", flip, 0);
  p->setParamAttributes("flip", "values:'none, horizontal, vertical', useroption: r");
  p->setParam("bits", bits, 0);
  p->setParamAttributes("bits", "label: 'number of bits', useroption: r, min: 0, max: 16");
  p->setParam("lenient", m_lenient, false);
  p->setParamAttributes("lenient", "label: 'unread keys are warnings'");
  for (char const* key : {"originalValues", "downsampling", "lenient"}) p->setParamType(key, PropertiesDetail::Bool);
  // Counts: an editor takes them whole ("1.4" is refused, not read as 14).
  for (char const* key : {"frameSkip", "bits"}) p->setParamType(key, PropertiesDetail::Int);
  // What the user names first; without it a described configuration would not say where the data come from.
  p->setParam("location", location(), std::string());
  p->setParamType("location", PropertiesDetail::Path);
  p->setParamAttributes("location", "tooltip: 'the acquisition folder (its parameters.xml and frames)'");
}

void ConeBeamReconLoader::readOwnKeys(Properties const& tree) const {
  bool flag = false;
  int number = 0;
  std::string text;
  for (char const* key : {"originalValues", "downsampling", "lenient"}) tree.param(key, flag);
  for (char const* key : {"frameSkip", "rotate", "flip", "bits"}) tree.param(key, number);
  tree.param("location", text);
  if (Properties const* data = tree.subProperties("Data"))
    for (Properties const* series : data->subPropertiesAll("Series")) series->param("source", text);
}

namespace {

/// Whether the tree holds the key ("A/B/key") or block ("A/B/") of an unread-key path.
bool holdsPath(Properties const& tree, std::string const& path) {
  std::vector<std::string> parts = String::split(path, "/");
  bool const block = !path.empty() && path.back() == '/';
  if (block) parts.pop_back();
  if (parts.empty()) return false;
  Properties const* at = &tree;
  for (std::size_t i = 0; i + (block ? 0 : 1) < parts.size(); ++i) {
    at = at->subProperties(parts[i]);
    if (!at) return false;
  }
  return block || at->hasParam(parts.back());
}

}  // namespace

bool ConeBeamReconLoader::checkParameterTree() {
  if (!m_stored || m_sourceMode == 2) return true;
  readOwnKeys(*m_stored);
  std::vector<std::string> const unread = m_stored->unreadKeys();
  std::vector<Properties::Unparsable> const unparsable = m_stored->unparsableKeys();
  if (unread.empty() && unparsable.empty()) return true;
  // A later tree wins the merge: the last one that holds the path is where it came from.
  auto sourceOf = [&](std::string const& path) -> std::string {
    for (auto it = m_sources.rbegin(); it != m_sources.rend(); ++it)
      if (holdsPath(*it->second, path)) return it->first.empty() ? std::string("the configuration") : it->first;
    return "the configuration";
  };
  int const level = m_lenient ? Log::Warning : Log::Error;
  for (auto const& key : unread) {
    bool const block = key.ends_with("/");
    std::string const name = block ? key.substr(0, key.size() - 1) : key;
    Log::log(level, kCategory,
             sourceOf(key) + ": the acquisition loader reads no " + (block ? "block '" : "key '") + name + "'");
  }
  for (auto const& bad : unparsable)
    Log::log(level, kCategory,
             sourceOf(bad.path) + ": the value '" + bad.text + "' of key '" + bad.path + "' is not " +
                 (bad.expected.empty() ? std::string("readable") : bad.expected));
  if (m_lenient) return true;
  Log::error(kCategory, "Nothing was loaded: the parameters above are not understood (lenient turns them into "
                        "warnings)");
  return false;
}

void ConeBeamReconLoader::setOptions(bool originalValues, bool downsampling, int frameSkip, int rotate, int flip,
                                     int bits, Eigen::Vector4i const& crop) {
  m_reqOriginalValues = originalValues;
  m_reqDownsampling = downsampling;
  m_reqFrameSkip = frameSkip;
  m_reqRotate = rotate;
  m_reqFlip = flip;
  m_reqBits = bits;
  m_reqCrop = crop;
  m_optionsRequested = originalValues || downsampling || frameSkip > 0 || rotate > 0 || flip > 0;
  if ((rotate == 1 || rotate == 2) && flip >= 1)
    Log::warn("ConeBeamReconLoader", "This kind of configuration of the algorithm is known to fail: rotate = {}, flip = {}",
              rotate, flip);
}

void ConeBeamReconLoader::options(bool& originalValues, bool& downsampling, int& frameSkip, int& rotate, int& flip,
                                  int& bits) const {
  if (m_engine) {
    m_engine->options(originalValues, downsampling, rotate, flip);
  } else if (m_optionsRequested) {
    originalValues = m_reqOriginalValues;
    downsampling = m_reqDownsampling;
    rotate = m_reqRotate;
    flip = m_reqFlip;
  }
  frameSkip = m_frameSkip;
  bits = m_bits;
}

void ConeBeamReconLoader::configureVolume(Properties const* block) {
  if (!block) return;
  block->param("resProjX", m_projWidth);
  block->param("resProjY", m_projHeight);
  if (block->hasParam("resProjX") || block->hasParam("resProjY")) m_projSizeBlock = block->name();
  block->param("numProj", m_numProj);
}

OwningDataList ConeBeamReconLoader::takeOutput() {
  m_loader.reset();
  m_engine.reset();
  OwningDataList out;
  for (auto& s : m_sets) out.add(std::move(s));
  m_sets.clear();
  return out;
}

void ConeBeamReconLoader::compute() {
  setStatus(Error);
  setConfigurationRefused(false);
  // What counts is what this run reads: writing the configuration out (a host asks for it) reads every key.
  if (m_stored) m_stored->clearReadMarks();
  m_folder = location();
  if (m_folder.empty()) {
    Log::error(kCategory, "No acquisition folder given");
    return;
  }
  std::string const parameterFile = Filesystem::joinPath(m_folder, "parameters.xml");
  // Something there that is no file (a folder, a pipe, a device, a broken link) is no missing file: the
  // built-in geometry would stand in for the one the folder meant.
  if (std::string const why = Filesystem::notAFile(parameterFile); !why.empty()) {
    Log::error(kCategory, "The parameter file {} is {}, not a file; nothing was loaded", parameterFile, why);
    return;
  }
  if (Filesystem::isFile(parameterFile)) {
    std::unique_ptr<Properties> tree;
    try {
      tree = PropertiesIO::load(parameterFile);
    } catch (std::exception const& e) {
      Log::error(kCategory, "Caught exception loading properties XML file {}: {}", parameterFile, e.what());
      return;
    }
    // Without its parameter file the folder would load with some other geometry: nothing is loaded.
    if (!tree) {
      Log::error(kCategory, "Could not read the parameter file {}; nothing was loaded", parameterFile);
      return;
    }
    Log::info(kCategory, "Found local parameter file.");
    setParameterSource(parameterFile);
    configure(tree.get());
  }
  load();
  dropEmptySets();
  if (!m_loadError.empty()) {
    m_sets.clear();
    return;
  }
  if (m_sets.empty()) {
    Log::error(kCategory, "No frames were loaded from {}", m_folder);
    return;
  }
  if (!checkParameterTree()) {
    takeOutput();
    setStatus(UnusableInput);
    setConfigurationRefused(true);
    return;
  }
  m_sets.front()->properties()->setParam("filename", location());
  setStatus(progress() && progress()->isCancelled() ? Cancelled : Success);
  if (status() == Cancelled) m_sets.clear();  // part of an acquisition is not handed over
}

void ConeBeamReconLoader::dropEmptySets() {
  for (std::size_t i = m_sets.size(); i-- > 0;)
    if (m_sets[i]->size() == 0) {
      if (i == 0) {
        m_loader.reset();
        m_engine.reset();
      }
      m_sets.erase(m_sets.begin() + std::ptrdiff_t(i));
    }
}

void ConeBeamReconLoader::failLoad(std::string message) {
  Log::error(kCategory, "{}", message);
  if (m_loadError.empty()) m_loadError = std::move(message);
}

void ConeBeamReconLoader::keepAcquisitionIndices(SharedImageSet& set) {
  ConeBeamMetadata* meta = ConeBeamMetadata::get(set);
  if (!meta) return;
  ConeBeamGeometry& g = meta->geometry();
  int const n = set.size(), total = std::max(m_acquisitionFrames, n);
  std::vector<int> frames = m_frameNumbers;
  if (int(frames.size()) != n) {
    frames.resize(std::size_t(n));
    for (int j = 0; j < n; ++j) frames[std::size_t(j)] = j * (m_frameSkip + 1);
  }
  bool every = n == total;
  for (int j = 0; j < n && every; ++j) every = frames[std::size_t(j)] == j;
  if (every) return;
  // The parametric angle of acquisition frame k is range * k / (N - 1) over the N frames of the acquisition,
  // not over the frames that were read; lists given per acquisition frame are picked by frame number.
  std::size_t const N = std::size_t(total);
  if (g.angles.empty()) {
    g.angles.resize(std::size_t(n));
    for (int j = 0; j < n; ++j)
      g.angles[std::size_t(j)] = total < 2 ? 0.0 : g.angleRange * frames[std::size_t(j)] / (total - 1);
  } else if (g.angles.size() == N) {
    std::vector<double> picked;
    for (int k : frames) picked.push_back(g.angles[std::size_t(k)]);
    g.angles = std::move(picked);
  }
  if (g.offsets.size() == N) {
    std::vector<Eigen::Vector3d> picked;
    for (int k : frames) picked.push_back(g.offsets[std::size_t(k)]);
    g.offsets = std::move(picked);
  }
  g.frameNumbers = frames;
}

void ConeBeamReconLoader::load() {
  m_loadError.clear();
  if (m_sourceMode == 2) {
    if (!m_loader) {
      if (m_sets.empty()) m_sets.push_back(Utils::makeConeBeamData());
      auto native = std::make_unique<ProjectionTessarinFileLoader>(*m_sets.front());
      native->setFileName(resolve(m_nativeFile));
      native->setProgress(progress());
      m_loader = std::move(native);
    }
    auto* native = dynamic_cast<ProjectionTessarinFileLoader*>(m_loader.get());
    if (!native || !native->loadFile()) return;
    if (Properties const* config = native->configuration()) {
      m_stored = std::make_unique<Properties>("Properties");
      m_stored->copyFrom(*config);
    }
  }
  if (m_stored) {
    // Read through a const view: only reads mark the keys the strict check counts.
    Properties const& stored = *m_stored;
    if (Properties const* cal = stored.subProperties("Calibration")) {
      cal->param("path", m_calibrationPath);
      cal->param("depth", m_bits);
    }
    Properties const* data = stored.subProperties("Data");
    auto seriesBlocks = data ? data->subPropertiesAll("Series") : std::vector<Properties const*>{};
    if (!seriesBlocks.empty()) {
      if (m_sourceMode != 2) m_loader.reset();
      m_engine.reset();
      m_sets.clear();
      for (Properties const* series : seriesBlocks) {
        auto set = Utils::makeConeBeamData();
        ConeBeamMetadata::get(*set)->configure(series);
        configureVolume(series->subProperties("Recon3DPars"));
        m_sets.push_back(std::move(set));
      }
    }
    // Sets made by an earlier load and not taken count as made, as do the series; a native file's load fills
    // the set its frame loader was given.
    bool made = !seriesBlocks.empty() || (m_sourceMode != 2 && !m_sets.empty());
    bool const madeBefore = made;
    // The set the tree describes: a new one, or in a native file's load the one its frame loader fills.
    auto setFromTree = [&] {
      if (m_sourceMode != 2 || m_sets.empty()) m_sets.push_back(Utils::makeConeBeamData());
      SharedImageSet& set = m_sourceMode == 2 ? *m_sets.front() : *m_sets.back();
      ConeBeamMetadata::get(set)->configure(&stored);
      made = true;
    };
    if (Properties const* recon = stored.subProperties("Recon3DPars"); recon && !made) {
      setFromTree();
      configureVolume(recon);
    }
    // A "Recon3DPars" block beside "Geometry" gives the frame size; the geometry files are still those of
    // "Geometry".
    if (Properties const* geometry = stored.subProperties("Geometry"); geometry && !madeBefore) {
      if (!made) setFromTree();
      geometry->param("matrices", m_matricesFile);
      geometry->param("isoMatrices", m_isoMatricesFile);
      geometry->param("timestamps", m_timestampsFile);
      geometry->param("resProjX", m_projWidth);
      geometry->param("resProjY", m_projHeight);
      if (geometry->hasParam("resProjX") || geometry->hasParam("resProjY")) m_projSizeBlock = geometry->name();
      geometry->param("binning", m_binning);
    }
    if (Properties const* recon = stored.subProperties("ReconLoader")) {
      int loadSkip = 0;
      // A negative count is refused (the tree's check names it) rather than read as "every frame".
      if (recon->param("loadSkip", loadSkip) &&
          checkParam(*recon, "loadSkip", loadSkip, ValueRange::integersFrom(0), kCategory))
        m_frameSkip = std::max(loadSkip - 1, 0);
    }
  }
  // A frame size no detector has would read no file as a frame, and the load would end saying only that.
  if (!m_projSizeBlock.empty() && m_sourceMode != 2)
    for (auto const& [key, value, what] : {std::tuple{"resProjX", m_projWidth, "width"}, std::tuple{"resProjY", m_projHeight, "height"}})
      if (value < 1 || value > kMaxFrameSide)
        return failLoad(fmt::format("{}: \"{}\" {} in block '{}' is refused: it must be a frame {} of 1 to {} "
                                    "pixels; nothing was loaded",
                                    m_folder, key, value, m_projSizeBlock, what, kMaxFrameSide));
  if (m_sets.empty()) m_sets.push_back(Utils::makeConeBeamData());
  SharedImageSet& first = *m_sets.front();
  if (!m_engine) {
    m_engine = std::make_unique<ProjectionPreProcessing>(first);
    if (m_stored)
      if (Properties const* recon = std::as_const(*m_stored).subProperties("ReconLoader")) m_engine->configure(recon);
  }
  if (m_optionsRequested) {
    m_engine->loadOrigVal = m_reqOriginalValues;
    m_engine->loadDownsample = m_reqDownsampling;
    if (m_reqFrameSkip >= 0) m_frameSkip = m_reqFrameSkip;
    if (m_reqRotate >= 0) {
      m_engine->loadRotateRight = m_reqRotate == 1;
      m_engine->loadRotateLeft = m_reqRotate == 2;
      m_engine->loadFlipHorizontal = m_engine->loadFlipVertical = m_reqRotate == 3;
    }
    if (m_reqFlip >= 0) {
      m_engine->loadFlipHorizontal = (m_reqRotate == 3) != (m_reqFlip == 1);
      m_engine->loadFlipVertical = (m_reqRotate == 3) != (m_reqFlip == 2);
    }
    if (m_reqBits >= 0) m_bits = m_engine->bitDepth = m_reqBits;
    if (m_reqCrop != Eigen::Vector4i::Zero()) m_engine->loadCropping = m_reqCrop;
  }

  for (std::size_t i = 0; i < m_sets.size(); ++i) {
    SharedImageSet& set = *m_sets[i];
    ConeBeamMetadata* meta = ConeBeamMetadata::get(set);
    std::string frameFolder = m_folder;
    if (m_sourceMode != 2) {
      if (meta && !meta->p_folder.value().empty()) frameFolder = resolve(meta->p_folder.value());
      if (meta) meta->p_folder.setValue(frameFolder);
    }
    if (i > 0) {
      // The frame loader and the engine belong to the first set; a later series is not loaded into it.
      Log::warn(kCategory, "ConeBeamData with multiple datasets detected which is currently not supported.");
      continue;
    }
    if (!m_loader) createLoader();
    int count = 0;
    if (m_sourceMode == 0) {
      if (auto* raw = dynamic_cast<ProjectionRawFileLoader*>(m_loader.get())) {
        count = raw->setFolder(frameFolder);
        if (!raw->folderError().empty()) return failLoad(raw->folderError());
      }
    } else if (m_sourceMode == 2) {
      m_loader->setTarget(set);
      if (auto* native = dynamic_cast<ProjectionTessarinFileLoader*>(m_loader.get())) count = native->frameCount();
    } else {
      count = m_numProj;
    }
    if (count <= 0) continue;
    m_acquisitionFrames = count;
    initCalibration();
    if (!m_loadError.empty()) return;
    m_engine->init((count - 1) / (m_frameSkip + 1) + 1, true);
    if (m_sourceMode == 1) continue;  // a shared-memory source delivers no frames here
    m_loader->setMutex(&m_engine->frameMutex);
    m_loader->setProgress(progress());
    ProjectionPreProcessing* engine = m_engine.get();
    m_loader->setFrameAppended([engine](int index) { engine->scheduleFrame(index); });
    // The geometry files and parameters describe the detector as it reads out, before any load-time transform.
    m_rawFrameSize = Eigen::Vector2i(m_loader->format().width(), m_loader->format().height());
    m_loader->load(m_frameSkip);
    m_frameNumbers = m_loader->loadedFrames();
    if (set.size() > 0) {
      m_engine->process(progress());
      if (m_engine->status() != 0) {
        // Raw detector values among line integrals would reconstruct as a wrong volume.
        std::vector<int> const& failed = m_engine->failedFrames();
        failLoad(fmt::format("{} of the {} frames could not be preprocessed (first: frame {}); nothing was loaded",
                             failed.size(), set.size(), failed.empty() ? -1 : failed.front()));
        return;
      }
      if (m_sourceMode != 2) {  // the native file's frames came with their own geometry
        keepAcquisitionIndices(set);
        loadMatrices(set);
        if (!m_loadError.empty()) return;
      }
      giveFramesTheirValues(set);
      if (m_sourceMode != 2) {
        if (!moveDetectorWithTheFrames(set)) return;
        giveFramesTheirPitch(set);
      }
      // The check the native file's reader makes, so that what loads here can be saved and read back.
      if (std::string const why = unusableScanGeometry(set); !why.empty()) {
        std::string const source = m_sourceMode == 2 ? resolve(m_nativeFile)
                                   : m_sources.empty() || m_sources.back().first.empty() ? m_folder
                                                                                         : m_sources.back().first;
        failLoad(fmt::format("{}: the scan geometry is not usable: {}; nothing was loaded", source, why));
        return;
      }
    }
  }
}

bool ConeBeamReconLoader::moveDetectorWithTheFrames(SharedImageSet& set) {
  Preprocessing::LoadTransform t;
  t.cropping = m_engine->loadCropping;
  t.downsample = m_engine->loadDownsample;
  t.rotateLeft = m_engine->loadRotateLeft;
  t.rotateRight = m_engine->loadRotateRight;
  t.flipHorizontal = m_engine->loadFlipHorizontal;
  t.flipVertical = m_engine->loadFlipVertical;
  ConeBeamMetadata* meta = ConeBeamMetadata::get(set);
  if (!t.any() || !meta) return true;
  ConeBeamGeometry& g = meta->geometry();
  // A set without any geometry yet (to be calibrated) has no detector to move.
  if (g.sourceDetDistance == 0 && g.projectionMatrices.empty()) return true;
  if (!Preprocessing::moveLegacyDetector(g, set.size(), t, m_rawFrameSize.x(), m_rawFrameSize.y())) {
    failLoad(fmt::format("The frames are cropped, turned or mirrored at load (\"ReconLoader\" loadCropping, "
                         "loadDownsample, loadRotate..., loadFlip...) but the scan geometry cannot follow them: "
                         "\"Geometry\" detSizeX {} and detSizeY {} must give the {} x {} pixel detector's size; "
                         "nothing was loaded",
                         g.detSizeX, g.detSizeY, m_rawFrameSize.x(), m_rawFrameSize.y()));
    return false;
  }
  Log::info(kCategory, "The scan geometry's detector follows the load-time crop, turn or mirror of the frames");
  return true;
}

void ConeBeamReconLoader::giveFramesTheirValues(SharedImageSet& set) {
  double const factor = m_engine->scalingFactor;
  if (!(std::isfinite(factor) && factor > 0)) return;
  // The engine stores its results as integers times the factor: the frames' intensity mapping gives the values
  // back, so a reconstruction sees line integrals (or intensities) in physical units.
  for (int j = 0; j < set.size(); ++j)
    if (SharedImage* frame = set.get(j)) frame->setShiftAndScale(0.0, factor);
  if (m_engine->loadOrigVal)
    Log::warn(kCategory, "\"originalValues\" (\"ReconLoader\"/\"loadOrigVal\") is on: the frames keep the detector's "
                         "intensities, not line integrals, and a reconstruction of them is no attenuation image");
}

void ConeBeamReconLoader::giveFramesTheirPitch(SharedImageSet& set) {
  ConeBeamMetadata const* meta = ConeBeamMetadata::get(set);
  if (!meta || set.size() == 0 || !set.get(0)) return;
  ConeBeamGeometry const& g = meta->geometry();
  int const w = set.get(0)->descriptor().width(), h = set.get(0)->descriptor().height();
  // Raw frames know no pitch of their own; the detector size of the geometry gives it.
  if (!(g.detSizeX > 0 && g.detSizeY > 0) || w <= 0 || h <= 0) return;
  Eigen::Vector3d const pitch(g.detSizeX / w, g.detSizeY / h, 1.0);
  for (int j = 0; j < set.size(); ++j)
    if (SharedImage* frame = set.get(j); frame && frame->descriptor().width() == w && frame->descriptor().height() == h)
      frame->setSpacing(pitch, true);
}

void ConeBeamReconLoader::createLoader() {
  if (m_sourceMode == 2) {
    auto native = std::make_unique<ProjectionTessarinFileLoader>(*m_sets.front());
    native->setFileName(resolve(m_nativeFile));
    m_loader = std::move(native);
  } else {
    m_loader = std::make_unique<ProjectionRawFileLoader>(*m_sets.front());
  }
}

void ConeBeamReconLoader::initCalibration() {
  if (m_calibrationInitialised || m_calibration) return;
  if (!m_engine) m_engine = std::make_unique<ProjectionPreProcessing>(*m_sets.front());
  m_calibrationInitialised = true;
  if (m_bits != 0) m_engine->bitDepth = m_bits;
  if (auto* native = dynamic_cast<ProjectionTessarinFileLoader*>(m_loader.get())) {
    // The mask before the gain maps: the engine computes its global gains when both are there.
    if (m_engine->ownsMask) delete m_engine->mask;
    m_engine->mask = native->mask();
    m_engine->ownsMask = false;
    m_engine->setOffsetMap(native->offsetMap());
    m_engine->setGainMaps(native->gainMaps());
    Log::info(kCategory, "Using {} gain maps", native->gainMaps().size());
    return;
  }
  Properties* block = m_stored ? m_stored->subProperties("Calibration") : nullptr;
  if (!block) return;
  ImageDescriptor const format = m_loader ? m_loader->format() : ImageDescriptor();
  // A block that names no calibration folder and no map file (only "depth", say) has no maps to load; its
  // file names would otherwise resolve against the working directory.
  if (m_calibrationPath.empty() && block->get<std::string>("darkFile").empty() &&
      block->get<std::string>("gainFile").empty())
    return;
  if (!m_calibrationPath.empty()) {
    std::string const path = Filesystem::absolute(resolve(m_calibrationPath));
    if (!Filesystem::isDirectory(path)) {
      failLoad(fmt::format("The calibration folder {} (\"Calibration\"/\"path\") does not exist; nothing was loaded",
                           path));
      block->params();  // its keys were considered: the error above, not a stray-key error, is the answer
      return;
    }
    m_calibrationPath = path;
    block->setParam("path", path);
  }
  block->setParam("width", format.width());
  block->setParam("height", format.height());
  auto calibration = std::make_unique<DetectorCalibration>();
  calibration->configure(block);
  if (!calibration->isValid()) {
    failLoad(fmt::format("The detector calibration in {} is not usable; nothing was loaded",
                         m_calibrationPath.empty() ? std::string("the \"Calibration\" block") : m_calibrationPath));
    return;
  }
  Log::info(kCategory, "Using {} gain maps", calibration->gainMaps().size());
  if (m_engine->ownsMask) delete m_engine->mask;
  m_engine->mask = calibration->mask();
  m_engine->ownsMask = false;
  m_engine->setOffsetMap(calibration->offsetMap());
  std::vector<TypedImage<float>*> gains = calibration->gainMaps();
  if (gains.size() == 1) {
    // The engine divides by (gain - offset) when it has one map, as for a raw white frame, while the
    // calibration's maps already have the offset taken off: hand it the white frame, gain + offset.
    m_engineGain = gains.front()->cloneTyped();
    TypedImage<float> const& offset = *calibration->offsetMap();
    for (std::size_t i = 0; i < m_engineGain->elementCount(); ++i) (*m_engineGain)[i] += offset[i];
    gains = {m_engineGain.get()};
  }
  m_engine->setGainMaps(gains);
  m_engine->waterPreCorrectCoeffs = calibration->getWaterPreCorrectCoeffs();
  m_calibration = std::move(calibration);
}

void ConeBeamReconLoader::loadMatrices(SharedImageSet& set) {
  ConeBeamMetadata* meta = ConeBeamMetadata::get(set);
  if (!meta) meta = &Utils::makeConeBeamData(set);
  ConeBeamGeometry& geometry = meta->geometry();
  int const n = set.size();
  // Acquisition frame number of each frame of the set (frames of a cancelled or partial load included).
  std::vector<int> frames = m_frameNumbers;
  if (int(frames.size()) != n) {
    frames.resize(std::size_t(n));
    for (int j = 0; j < n; ++j) frames[std::size_t(j)] = j * (m_frameSkip + 1);
  }
  if (n == 0) return;
  long long const needed = (long long)(*std::max_element(frames.begin(), frames.end())) + 1;
  std::vector<double> v;

  // A file the parameter file names is read, or the load stops naming it: a geometry left out would
  // reconstruct as another scan.
  auto named = [&](char const* key, std::string const& name, int perEntry) {
    std::string const path = resolve(name);
    std::string const why = readEntries(path, perEntry, needed, v);
    if (why.empty()) return true;
    failLoad(why == "missing"
                 ? fmt::format("The file {} that \"Geometry\"/\"{}\" names does not exist; nothing was loaded", path, key)
                 : fmt::format("\"Geometry\"/\"{}\": {}; nothing was loaded", key, why));
    return false;
  };
  if (!m_isoMatricesFile.empty()) {
    if (!named("isoMatrices", m_isoMatricesFile, 16)) return;
    std::string const path = resolve(m_isoMatricesFile);
    for (int j = 0; j < n; ++j) {
      Eigen::Matrix4d const m = entryMatrix(v, std::size_t(frames[std::size_t(j)]), false);
      double const scale = m.cwiseAbs().maxCoeff();
      if (!(std::abs(m.determinant()) > 1e-12 * std::pow(scale, 4))) {
        failLoad(fmt::format("{}: the iso matrix of frame {} is singular; nothing was loaded", path,
                             frames[std::size_t(j)]));
        return;
      }
    }
    geometry.frameIsoMatrices.clear();
    for (int j = 0; j < n; ++j) geometry.framePars.setIsoMatrix(j, entryMatrix(v, std::size_t(frames[std::size_t(j)]), false));
    Log::info(kCategory, "Loaded iso matrices from {}", m_isoMatricesFile);
  }
  if (!m_timestampsFile.empty()) {
    if (!named("timestamps", m_timestampsFile, 1)) return;
    for (int j = 0; j < n; ++j) set.setTimestamp(j, v[std::size_t(frames[std::size_t(j)])]);
    Log::info(kCategory, "Loaded timestamps from {}", m_timestampsFile);
  } else {
    for (int j = 0; j < n; ++j) set.setTimestamp(j, double(frames[std::size_t(j)]));
    Log::info(kCategory, "Using frame numbers as timestamps");
  }
  if (!m_matricesFile.empty()) {
    if (!named("matrices", m_matricesFile, 12)) return;
    std::string const path = resolve(m_matricesFile);
    // The matrices count pixels; only the detector's size in mm gives them a scale. Without it the frames' 1 mm
    // default would be taken, and the reconstruction fail far from the cause.
    if (!(geometry.detSizeX > 0 && geometry.detSizeY > 0)) {
      failLoad(fmt::format("\"Geometry\"/\"matrices\" names {}, but the block gives no detector size: its pixel matrices "
                           "need \"detSizeX\" and \"detSizeY\" (the detector's width and height in mm, now {} and {}); "
                           "nothing was loaded",
                           path, geometry.detSizeX, geometry.detSizeY));
      return;
    }
    // The matrices count the pixels of the unbinned detector: binning x the frame's pixels, each 1 / binning
    // of the frame's pitch.
    MemImage const* image = set.mem(0);
    Eigen::Vector2i const size = m_rawFrameSize.minCoeff() > 0 ? m_rawFrameSize : Eigen::Vector2i(image->width(), image->height());
    int const w = int(std::lround(m_binning * size.x())), h = int(std::lround(m_binning * size.y()));
    Eigen::Vector2d const pitch = image->descriptor().spacing().head<2>() / m_binning;
    std::vector<Eigen::Matrix4d> projections, modelViews;
    for (int j = 0; j < n; ++j) {
      ProjectiveGeometry::Matrix34d P;
      std::size_t const e = std::size_t(frames[std::size_t(j)]) * 12;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) P(r, c) = v[e + std::size_t(r * 4 + c)];
      // Either handedness, and either sign, as the pipeline's matrix reader takes them.
      auto gl = ProjectionMatrixFormats::legacyMatrices(P, w, h, pitch);
      if (!gl.defect.empty()) {
        failLoad(fmt::format("{}: the matrix of frame {} {}; nothing was loaded", path, frames[std::size_t(j)],
                             gl.defect));
        return;
      }
      projections.push_back(gl.projection);
      modelViews.push_back(gl.modelView);
    }
    geometry.projectionMatrices = std::move(projections);
    geometry.modelViewMatrices = std::move(modelViews);
    Log::info(kCategory, "Loaded matrices from {}", m_matricesFile);
    return;
  }
  std::string const folder = m_calibrationPath.empty() ? meta->p_folder.value() : m_calibrationPath;
  auto readList = [&](char const* name, std::vector<Eigen::Matrix4d>& list, char const* message) {
    // Found beside the frames, not named: a file that is not there is no error.
    std::string const why = readEntries(Filesystem::joinPath(folder, name), 16, needed, v);
    if (why == "missing") return;
    if (!why.empty()) {
      Log::warn(kCategory, "{}; it is not used", why);
      return;
    }
    list.clear();
    for (int j = 0; j < n; ++j) list.push_back(entryMatrix(v, std::size_t(frames[std::size_t(j)]), true));
    Log::info(kCategory, "{}", message);
  };
  readList("ModelViewMatrices.txt", geometry.modelViewMatrices, "Loaded modelview matrices.");
  readList("ProjectionMatrices.txt", geometry.projectionMatrices, "Loaded projection matrices.");
}

// --- ConeBeamReconLoaderExtra ----------------------------------------------------------------------

bool ConeBeamReconLoaderExtra::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 0) return false;
  if (out) *out = new ConeBeamReconLoaderExtra;
  return true;
}

void ConeBeamReconLoaderExtra::configure(Properties const* p) {
  ConeBeamReconLoader::configure(p);
  if (!p) return;
  if (Properties const* cal = p->subProperties("Calibration")) {
    cal->param("geometryPath", m_geometryPath);
    cal->param("firstTurn", m_firstTurn);
    cal->param("secondTurn", m_secondTurn);
  }
}

void ConeBeamReconLoaderExtra::readOwnKeys(Properties const& tree) const {
  ConeBeamReconLoader::readOwnKeys(tree);
  if (Properties const* cal = tree.subProperties("Calibration")) {
    std::string path;
    Eigen::Vector2i range;
    cal->param("geometryPath", path);
    cal->param("firstTurn", range);
    cal->param("secondTurn", range);
  }
}

void ConeBeamReconLoaderExtra::configuration(Properties* p) const {
  ConeBeamReconLoader::configuration(p);
  if (!p) return;
  bool const first = m_firstTurn != Eigen::Vector2i::Zero(), second = m_secondTurn != Eigen::Vector2i::Zero();
  if (m_geometryPath.empty() && !first && !second) return;
  Properties* cal = p->subProperties("Calibration", true);
  if (!m_geometryPath.empty()) cal->setParam("geometryPath", m_geometryPath);
  if (first) cal->setParam("firstTurn", m_firstTurn);
  if (second) cal->setParam("secondTurn", m_secondTurn);
}

void ConeBeamReconLoaderExtra::createLoader() {
  auto loader = std::make_unique<ProjectionRawFileLoaderExtra>(*m_sets.front());
  if (m_projWidth > 0 && m_projHeight > 0) {
    bool raw = false, down = false;
    int rotation = 0, flip = 0;
    if (m_engine) m_engine->options(raw, down, rotation, flip);
    if (rotation != 0) std::swap(m_projWidth, m_projHeight);
    loader->setFormat(ProjectionRawFileLoader::uint16Format(m_projWidth, m_projHeight));
  }
  bool const first = m_firstTurn != Eigen::Vector2i::Zero(), second = m_secondTurn != Eigen::Vector2i::Zero();
  if (first || second) {
    int const length = std::max(m_firstTurn.y(), m_secondTurn.y());
    if (length > 0 && length <= kMaxEntries) {
      std::vector<bool> valid(std::size_t(length), false);
      for (int i = 0; i < length; ++i)
        valid[std::size_t(i)] = (i >= m_firstTurn.x() && i < m_firstTurn.y()) ||
                                (second && i >= m_secondTurn.x() && i < m_secondTurn.y());
      loader->setValidFrames(valid);
    }
  }
  m_loader = std::move(loader);
}

void ConeBeamReconLoaderExtra::initCalibration() {
  if (m_calibrationInitialised || m_calibration) return;
  ConeBeamReconLoader::initCalibration();
  if (m_calibration) return;
  std::string const parent = Filesystem::parentPath(Filesystem::absolute(m_folder));
  if (m_loader) {
    if (auto flat = MemImage::create(m_loader->format()); flat && flat->byteSize() > 0) {
      std::string const path = Filesystem::joinPath(parent, "flat-original.raw");
      if (Filesystem::fileSize(path) == flat->byteSize() && flat->load(path)) {
        double lo = 1e300, hi = -1e300;
        for (std::size_t i = 0; i < flat->elementCount(); ++i) {
          lo = std::min(lo, flat->elementAsDouble(i));
          hi = std::max(hi, flat->elementAsDouble(i));
        }
        Log::info(kExtraCategory, "Found mask, range [{}..{}]", lo, hi);
        m_engine->setMask(flat.get(), 4500);
      }
    }
  }
  ConeBeamMetadata* meta = ConeBeamMetadata::get(*m_sets.front());
  if (!meta) return;
  ConeBeamGeometry& g = meta->geometry();
  // A named matrices file is the whole geometry: one device's start angle would turn it.
  if (g.sourceDetDistance == 0 && m_matricesFile.empty()) {
    // One device's values, each only where the parameter file's "Geometry" block gives none of its own: the
    // user's detector size stays the user's.
    Properties const* block = m_stored ? std::as_const(*m_stored).subProperties("Geometry") : nullptr;
    std::string used;
    auto fill = [&](char const* key, double& field, double value) {
      if (block && block->hasParam(key)) return;
      field = value;
      used += fmt::format("{}{} {}", used.empty() ? "" : ", ", key, value);
    };
    fill("sourceDetDistance", g.sourceDetDistance, 527.811);
    fill("sourcePatDistance", g.sourcePatDistance, 334.3);
    fill("detSizeX", g.detSizeX, 121.6);
    fill("detSizeY", g.detSizeY, 123.2);
    fill("detShearX", g.detShearX, 2.067);
    fill("reconSize", g.reconSize, 80.16);
    fill("angleStart", g.angleStart, 263);
    fill("angleRange", g.angleRange, 200);
    fill("angleTilt", g.angleTilt, 4.8);
    // Right for that device's own folders only, so the user is told which keys to set.
    Log::warn(kExtraCategory,
              "Set default geometry parameters: the parameter file's \"Geometry\" block gives no "
              "\"sourceDetDistance\", so the built-in values {} (mm and degrees) are used; set these keys in that "
              "block for another device",
              used);
  }
  std::string const recordPath = Filesystem::joinPath(parent, "geometryFile");
  std::ifstream in(recordPath);
  if (in) {
    std::vector<double> records;
    double v;
    while (records.size() <= std::size_t(kMaxEntries) && in >> v) records.push_back(v);
    bool const unread = !in.eof();  // something that is not a number, or more than any acquisition has
    if (!records.empty() || unread) {
      // The records belong to the acquisition's frames by number: one short or extra record would give
      // every later frame another frame's shift.
      std::size_t const needed = 9 * std::size_t(std::max(m_acquisitionFrames, 0));
      if (unread || records.size() != needed) {
        failLoad(fmt::format("{} holds {}{} numbers where the {} frames of the acquisition need {} (nine per frame)",
                             recordPath, records.size(), unread ? " readable" : "", m_acquisitionFrames, needed));
        return;
      }
      Log::info(kExtraCategory, "Found geometry file, loaded {} records", records.size() / 9);
      g.frameGeometryRecords = std::move(records);
    }
  }
}

bool ConeBeamReconLoaderExtra::doubleExcentricGeometry(ConeBeamGeometry& geometry, std::vector<int> const& frames,
                                                       std::string const& folder) {
  constexpr int kEntries = 1799;
  if (folder.empty()) return false;
  auto angles = TypedImage<float>::create(Eigen::Vector3i(kEntries, 1, 1));
  auto rcp = TypedImage<float>::create(Eigen::Vector3i(3, kEntries, 1));
  std::string const anglePath = Filesystem::joinPath(folder, "Angle.bin"), rcpPath = Filesystem::joinPath(folder, "RCP.bin");
  if (!angles || !rcp || !Filesystem::isFile(anglePath) || !Filesystem::isFile(rcpPath) || !angles->load(anglePath) ||
      !rcp->load(rcpPath))
    return false;
  for (int f : frames)
    if (f < 0 || f >= kEntries) {
      Log::error(kExtraCategory, "Frame {} lies beyond the {} entries of the custom trajectory", f, kEntries);
      return false;
    }
  std::vector<int> taken = frames;
  if (taken.empty())
    for (int i = 0; i < kEntries; ++i) taken.push_back(i);
  geometry.sourceDetDistance = 600;
  geometry.sourcePatDistance = 428;
  geometry.detSizeX = 36.432;
  geometry.detSizeY = 135.828;
  geometry.detShearX = 0;
  geometry.angleStart = 90;
  geometry.angleRange = 0;
  geometry.angleTilt = 6.1216;
  geometry.angles.clear();
  geometry.offsets.clear();
  for (int i : taken) {
    geometry.angles.push_back(-double((*angles)[std::size_t(i)]));
    double const a = rcp->at(0, i), b = rcp->at(1, i), c = rcp->at(2, i);
    geometry.offsets.emplace_back(-b, a, -c);
  }
  return true;
}

void ConeBeamReconLoaderExtra::loadMatrices(SharedImageSet& set) {
  if (set.size() > 0 && (set.mem(0)->width() == 184 || set.mem(0)->width() == 92)) {
    ConeBeamMetadata* meta = ConeBeamMetadata::get(set);
    if (meta && doubleExcentricGeometry(meta->geometry(), frameNumbers(), resolve(m_geometryPath))) {
      Log::info(kExtraCategory, "Loaded custom DVT trajectory");
    } else {
      // Narrow frames without their trajectory would reconstruct on a circle they were not taken on.
      failLoad(fmt::format("Could not load custom DVT trajectory: \"Angle.bin\" and \"RCP.bin\" are not readable in "
                           "{} (\"Calibration\"/\"geometryPath\"); nothing was loaded",
                           m_geometryPath.empty() ? std::string("(no folder given)") : resolve(m_geometryPath)));
      return;
    }
  }
  ConeBeamReconLoader::loadMatrices(set);
}

// --- ConeBeamReconLoaderXml ------------------------------------------------------------------------

ConeBeamReconLoaderXml::ConeBeamReconLoaderXml()
    : IoAlgorithm(Load, FileLocation), m_inner(std::make_unique<ConeBeamReconLoaderExtra>()) {}
ConeBeamReconLoaderXml::~ConeBeamReconLoaderXml() = default;

bool ConeBeamReconLoaderXml::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 0) return false;
  if (out) *out = new ConeBeamReconLoaderXml;
  return true;
}

void ConeBeamReconLoaderXml::configure(Properties const* p) {
  std::string location;
  if (p && p->param("location", location)) setLocation(location);
  if (p) p->param("lenient", m_lenient);
}

void ConeBeamReconLoaderXml::configuration(Properties* p) const {
  if (!p) return;
  p->setParam("lenient", m_lenient, false);
  p->setParamAttributes("lenient", "label: 'unread keys are warnings'");
  for (char const* key : {"originalValues", "downsampling", "lenient"}) p->setParamType(key, PropertiesDetail::Bool);
}

OwningDataList ConeBeamReconLoaderXml::takeOutput() { return m_inner->takeOutput(); }

void ConeBeamReconLoaderXml::compute() {
  setStatus(Error);
  setConfigurationRefused(false);
  std::string const file = location();
  if (file.empty()) {
    Log::error(kCategory, "No parameter file given");
    return;
  }
  std::unique_ptr<Properties> tree;
  if (endsWithXml(file)) {
    try {
      tree = PropertiesIO::load(file);
    } catch (std::exception const& e) {
      Log::error(kCategory, "Caught exception loading properties XML file {}: {}", file, e.what());
      return;
    }
    if (!tree) {
      Log::error(kCategory, "Could not read the parameter file {}", file);
      return;
    }
  } else {
    TessarinFile native(file, progress());
    TessarinFileGroup group(ProjectionTessarinFileLoader::kGroupId);
    native.addGroup(&group);
    if (!native.loadMetaInfo() || !group.found()) {
      Log::error(kCategory, "{} is neither an XML parameter file nor a native data file holding an acquisition", file);
      return;
    }
    tree = std::make_unique<Properties>();
    tree->setParam("tessarin_filename", file);
  }
  m_inner->setProgress(progress());
  m_inner->setAcquisitionFolder(Filesystem::parentPath(Filesystem::absolute(file)));
  m_inner->setLenient(m_lenient);
  m_inner->setParameterSource(file);
  m_inner->configure(tree.get());
  m_inner->load();
  m_inner->dropEmptySets();
  if (!m_inner->loadError().empty()) {
    m_inner->takeOutput();
    return;
  }
  std::vector<SharedImageSet*> sets = m_inner->outputSets();
  if (sets.empty()) {
    Log::error(kCategory, "No frames were loaded for the parameter file {}", file);
    return;
  }
  if (!m_inner->checkParameterTree()) {
    m_inner->takeOutput();
    setStatus(UnusableInput);
    setConfigurationRefused(true);
    return;
  }
  sets.front()->properties()->setParam("filename", file);
  setStatus(progress() && progress()->isCancelled() ? Cancelled : Success);
  if (status() == Cancelled) m_inner->takeOutput();  // part of an acquisition is not handed over
}

}  // namespace Tessarin::CT
