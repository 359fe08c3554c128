/*
 * Registers a volume to X-ray shots by optimising the shots' cone-beam geometry, first on
 * downsampled copies and then at full resolution. `prepare` readies the volume and builds the
 * levels, `initialize` sets a start pose, and `compute` calls both where needed before it runs the
 * nested registrations and records the result. The geometry of the full-resolution shots is the
 * shared state: methods that change it emit `geometryChanged`, and a listener copies it to the
 * levels. Index 0 stands for full resolution in each per-level list. Results also go to the
 * volume's matrix stash and to the history.
 */
#include "registration/XRay2D3DRegistrationAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/ScopeGuard.h"
#include "Lib/AlgorithmUtils.h"
#include "Lib/GlVolumeCompounding.h"
#include "Lib/ImagePyramid.h"
#include "Lib/MaskEditor.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/SubProgress.h"
#include "Lib/TransformationStashDataComponent.h"
#include "Reg/SimilarityMeasureWrapper.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

#include <Eigen/LU>

#include <charconv>
#include <stdexcept>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.XRay2D3DRegistration.Algorithm";

std::string shotName(int i) { return "Shot" + std::to_string(i); }

// The decimal index of a "Shot<N>" block name; none when the name does not continue with digits.
std::optional<long long> shotIndex(std::string const& name) {
  if (name.rfind("Shot", 0) != 0) return std::nullopt;
  long long v = 0;
  auto const r = std::from_chars(name.data() + 4, name.data() + name.size(), v);
  // A number too large for the type becomes 2^62, so `checkConfiguration` rejects the block as out
  // of range instead of passing over it as an unrelated name.
  if (r.ec == std::errc::result_out_of_range) return (long long)1 << 62;
  // Parsing stops at the first character that is no digit: "Shot12" and "Shot12b" give 12,
  // "Shot-1" gives -1 and a bare "Shot" gives none.
  if (r.ec != std::errc() || r.ptr == name.data() + 4) return std::nullopt;
  return v;
}
}  // namespace

XRay2D3DRegistrationAlgorithm::XRay2D3DRegistrationAlgorithm(SharedImageSet& shots, SharedImageSet& volume)
    : m_volume(&volume), m_registrationVolume(&volume), m_shotsWithGeom(&shots) {
  construct();
}

XRay2D3DRegistrationAlgorithm::XRay2D3DRegistrationAlgorithm(std::unique_ptr<SharedImageSet> shots,
                                                             SharedImageSet& volume)
    : m_volume(&volume), m_registrationVolume(&volume), m_shotsWithGeom(shots.get()) {
  // `m_shotsWithGeom` took the raw pointer before this move and stays valid, since the owner
  // changes but the set stays where it is.
  m_ownedShotsWithGeom.push_back(std::move(shots));
  construct();
}

XRay2D3DRegistrationAlgorithm::~XRay2D3DRegistrationAlgorithm() {
  // Signals are cut first, so that nothing emitted during the teardown reaches listeners that walk
  // the level lists.
  disconnectAll();
  m_history.clear();
  m_initializedGeometry.reset();
  // Level copies borrow the pyramids' images; the registrations borrow the copies.
  m_nestedRegAlgs.clear();
  // Slot 0 stays for now: the mask editor and the geometry algorithm were built on the
  // full-resolution set it may own.
  if (!m_ownedShotsWithGeom.empty()) m_ownedShotsWithGeom.resize(1);
  m_weightPyramids.clear();
  m_shotPyramids.clear();
}

void XRay2D3DRegistrationAlgorithm::construct() {
  // Counted once. Pyramids, history entries and configuration checks rely on this number, so the
  // shot set must keep its size from here on.
  m_numShots = m_shotsWithGeom->size();
  // Borrowed shots leave a null in slot 0, so that the index into this list equals the resolution
  // level in both cases.
  if (m_ownedShotsWithGeom.empty()) m_ownedShotsWithGeom.emplace_back();

  // Several volumes are merged into one set. A single volume, or one that is still empty, is used
  // directly, so data added to it later reaches the registrations through the same pointer.
  if (m_volume->size() > 1) {
    // Filled by `prepare`: the level registrations render this set from their creation on.
    m_compoundedVolume = std::make_unique<SharedImageSet>();
    m_compoundedVolume->setModalityOverride(Data::CT);
    m_registrationVolume = m_compoundedVolume.get();
  }

  m_geometryAlgorithm = std::make_unique<ConeBeamGeometryAlgorithm>(*m_shotsWithGeom);
  m_geometryAlgorithm->setFactoryInfo(FactoryInfo("", "Cone-beam Geometry", DataList()));

  auto level0 = std::make_unique<Gl2D3DRegistration>(m_shotsWithGeom, m_registrationVolume);
  level0->p_drrMode = Gl2D3DRegistration::Full;
  level0->setFactoryInfo(FactoryInfo("", "2D-3D Registration", DataList{m_shotsWithGeom, m_registrationVolume}));
  level0->p_drrMask = true;
  level0->p_projMask = true;
  level0->p_useVolumeMatrix = true;
  level0->p_parameterMode = Gl2D3DRegistration::Global;
  if (SimilarityMeasureWrapper* m = level0->similarityMeasure(0)) {
    m->p_measure = SimilarityMeasureWrapper::LNCC;
    // Square windows: a one-row window is blind to a vertical shift of a horizontal edge (the shift only
    // rescales the row), so tilts of boxy anatomy, or of a mesh's synthetic CT, went uncorrected.
    m->setPatchSize(15, 15, 0);
  }
  m_nestedRegAlgs.push_back(std::move(level0));

  m_maskEditor = std::make_unique<MaskEditor>(m_shotsWithGeom);
  m_maskEditor->setFactoryInfo(FactoryInfo("", "Edit Mask", DataList()));
  m_maskEditor->setMaskMode(0);

  m_initializations[PointDirection] = std::make_unique<XRay2D3DRegistrationInitializationPointDirection>(*this);
  m_initializations[KeyPoints] = std::make_unique<XRay2D3DRegistrationInitializationKeyPoints>(*this);

  recordOriginal();

  // The history is empty here, so this entry gets id 1. It holds the geometry as it was passed in,
  // and `loadHistory(1)` returns to it while no configuration has replaced the history.
  saveCurrentConfigurationToHistory(HistoryEntry::Original);
  historyChanged.emitSignal();

  // No pyramid is built yet: with `m_levelsBuilt` still false this call trims the lists to level 0
  // and sets the range of the current level.
  rebuildResolutionLevels();

  p_numResolutionLevels.signalValueChanged.connect(this, [this] { rebuildResolutionLevels(); });
  m_nestedRegAlgs[0]->signalParametersChanged.connect(this, [this] {
    // Level 0 is the master for the settings of the other levels. The flag keeps a signal raised
    // during the copying from starting it again.
    if (m_propagatingConfig) return;
    m_propagatingConfig = true;
    Properties p;
    m_nestedRegAlgs[0]->configuration(&p);
    for (std::size_t i = 1; i < m_nestedRegAlgs.size(); ++i) m_nestedRegAlgs[i]->configure(&p);
    m_propagatingConfig = false;
  });
  p_currentResolutionLevel.signalValueChanged.connect(this, [this] {
    int const l = p_currentResolutionLevel;
    if (l >= 0 && l < p_numResolutionLevels) resolutionLevelChanged.emitSignal(l);
  });
  geometryChanged.connect(this, [this] {
    // Starts at 1 because level 0 works on the very set whose geometry is copied. Whoever writes
    // that geometry has to emit `geometryChanged`, or the coarse levels keep the old pose.
    for (std::size_t i = 1; i < m_ownedShotsWithGeom.size(); ++i)
      if (m_ownedShotsWithGeom[i]) Utils::makeConeBeamData(*m_ownedShotsWithGeom[i]).geometry() = shotsWithGeomGeom();
  });
  m_shotsWithGeom->signalSelectionChanged.connect(this, [this] {
    for (std::size_t i = 1; i < m_ownedShotsWithGeom.size(); ++i)
      if (m_ownedShotsWithGeom[i]) m_ownedShotsWithGeom[i]->setSelection(m_shotsWithGeom->selection());
  });
  m_maskEditor->signalMaskChanged.connect(this, [this](int frame) { updateMasks(frame); });

  p_numResolutionLevels.setAttribute("min", "1");
  p_currentResolutionLevel.setAttribute("min", "0");
  // Counts: the type tells an editor to take them whole.
  p_currentResolutionLevel.setParamType(PropertiesDetail::Int);
  p_currentHistoryEntry.setParamType(PropertiesDetail::Int);
  p_initialized.setAttribute("hidden", "true");
  p_initializationMode.setAttribute("values", "PointDirection,KeyPoints,NOOP,Custom");
  // The status stays at Error until a `compute` has run through.
  setStatus(Error);
}

void XRay2D3DRegistrationAlgorithm::recordOriginal() {
  // A volume still to be made (an embedding driver's) is recorded once `prepare` has made it.
  if (m_volume->size() < 1) return;
  Selection all;
  all.setAll(m_volume->size());
  m_volume->setSelection(all);
  auto& stash = m_volume->components().getOrCreate<TransformationStashDataComponent>();
  TransformationStashDataComponent::Matrices original;
  for (int i = 0; i < m_volume->size(); ++i) original.push_back(m_volume->get(i)->matrix());
  // `recordStash` multiplies its results onto these matrices, so they have to be in the stash
  // before the first pose is recorded.
  stash.setOriginal(original);
  stash.append(stashName("_orig"), original);
  m_originalRecorded = true;
}

bool XRay2D3DRegistrationAlgorithm::compoundVolume() {
  auto out = AlgorithmUtils::execute<GlVolumeCompounding>(DataList{m_volume}, Properties(), progress());
  std::unique_ptr<SharedImageSet> compounded = out ? out->extractFirstImage() : nullptr;
  if (!compounded || compounded->size() == 0) {
    Log::error(kCategory, "Compounding failed");
    return false;
  }
  // Into the set the registrations already hold.
  m_compoundedVolume->setName(compounded->name());
  for (int i = 0; i < compounded->size(); ++i) m_compoundedVolume->add(compounded->getShared(i));
  return true;
}

// Works in two stages with a flag each, so a cancel while the levels are built does not repeat the
// volume stage at the next call. Inside the volume stage the order matters: the data is made, then
// compounded, and then the matrices of the finished volume are recorded.
bool XRay2D3DRegistrationAlgorithm::prepare() {
  if (isPrepared()) return true;
  // One step for the volume and one for each shot's pyramid: 5 steps for 4 shots.
  Progress::Task task(progress(), 1 + m_numShots, "Preparing the registration");
  if (!m_volumePrepared) {
    if (m_prepareData && !m_prepareData()) return false;
    if (task.wasCanceled()) return false;
    if (m_compoundedVolume && m_compoundedVolume->empty() && !compoundVolume()) return false;
    if (!m_originalRecorded) recordOriginal();
    m_volumePrepared = true;
  }
  task.setCurrentStep(1);
  if (task.wasCanceled()) return false;
  return buildResolutionLevels(task);
}

// With a null `out` this is a pure test of the data. A volume set is looked for before a single
// volume, and the X-ray set must carry cone-beam geometry and hold at least one shot.
bool XRay2D3DRegistrationAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 2) return false;
  SharedImageSet* volume = data.getImage(Data::VOLUMESET, Data::CT);
  if (!volume) volume = data.getImage(Data::VOLUME, Data::CT);
  if (!volume) return false;
  std::vector<SharedImageSet*> const shots = data.getImages(Data::UNKNOWN, Data::XRAY);
  if (shots.size() != 1 || !shots[0] || !Utils::isConeBeamData(*shots[0]) || shots[0]->size() < 1) return false;
  if (out) *out = new XRay2D3DRegistrationAlgorithm(*shots[0], *volume);
  return true;
}

std::string XRay2D3DRegistrationAlgorithm::stashName(std::string const& suffix) const {
  // An anatomy name "Femur" with the suffix "_reg" gives "xray2d3d_Femur_reg", so results for
  // several anatomies can lie side by side in one stash.
  return "xray2d3d_" + p_anatomyName.value() + suffix;
}

ConeBeamGeometry& XRay2D3DRegistrationAlgorithm::shotsWithGeomGeom() {
  return Utils::makeConeBeamData(*m_shotsWithGeom).geometry();
}

ConeBeamGeometry const& XRay2D3DRegistrationAlgorithm::shotsWithGeomGeom() const {
  return Utils::makeConeBeamData(*m_shotsWithGeom).geometry();
}

detail::ScopedSelectionGuard XRay2D3DRegistrationAlgorithm::scopedShotSelection() const {
  return detail::scopedSelection(m_shotsWithGeom, true);
}

Gl2D3DRegistration* XRay2D3DRegistrationAlgorithm::nestedRegAlg(int level) const {
  // Null for a level that is out of range or not built; before `prepare` there is just level 0.
  return level >= 0 && level < int(m_nestedRegAlgs.size()) ? m_nestedRegAlgs[std::size_t(level)].get() : nullptr;
}

SharedImageSet* XRay2D3DRegistrationAlgorithm::ownedShotsWithGeom(int level) const {
  // Null as well for level 0 when the shots are borrowed, so callers must check the result even
  // for a valid level.
  return level >= 0 && level < int(m_ownedShotsWithGeom.size()) ? m_ownedShotsWithGeom[std::size_t(level)].get()
                                                                  : nullptr;
}

void XRay2D3DRegistrationAlgorithm::setCustomInitialization(std::unique_ptr<XRay2D3DRegistrationInitialization>&& init) {
  // Replaces an earlier custom initialization. After a null, `initialize` and `canInitialize` fail
  // in Custom mode.
  m_initializations[Custom] = std::move(init);
}

XRay2D3DRegistrationInitializationPointDirection* XRay2D3DRegistrationAlgorithm::initPointDirection() const {
  return dynamic_cast<XRay2D3DRegistrationInitializationPointDirection*>(m_initializations[PointDirection].get());
}

XRay2D3DRegistrationInitializationKeyPoints* XRay2D3DRegistrationAlgorithm::initKeyPoints() const {
  return dynamic_cast<XRay2D3DRegistrationInitializationKeyPoints*>(m_initializations[KeyPoints].get());
}

// --- levels ----------------------------------------------------------------------------------------------

void XRay2D3DRegistrationAlgorithm::rebuildResolutionLevels() {
  int const L = p_numResolutionLevels;
  bool const wasBuilt = m_levelsBuilt;
  // Reset before the lists shrink, so the current level does not point at a registration that is
  // about to go.
  p_currentResolutionLevel = 0;
  p_currentResolutionLevel.setAttribute("max", std::to_string(L - 1));
  // Level copies borrow the pyramids' images; the registrations borrow the copies.
  m_nestedRegAlgs.resize(1);
  m_ownedShotsWithGeom.resize(1);
  m_weightPyramids.clear();
  m_shotPyramids.clear();
  m_levelsBuilt = false;
  // Levels a panel or a compute already uses are built again at once; otherwise the first `prepare` builds them.
  if (wasBuilt && m_volumePrepared) {
    Progress::Task task(progress(), std::max(m_numShots, 1), "Preparing the registration");
    buildResolutionLevels(task);
  }
}

bool XRay2D3DRegistrationAlgorithm::buildResolutionLevels(Progress::Task& task) {
  int const L = p_numResolutionLevels;
  if (L < 1) return false;
  // Nothing half-built is kept when the cancel comes.
  auto dropLevels = [this] {
    // Back to level 0 alone, as `rebuildResolutionLevels` leaves it. The loops below append, so
    // leftovers would shift the indices of the next build.
    m_nestedRegAlgs.resize(1);
    m_ownedShotsWithGeom.resize(1);
    m_weightPyramids.clear();
    m_shotPyramids.clear();
    return false;
  };
  for (int i = 0; i < m_numShots; ++i) {
    // The levels take the shot's mask with its pixels: no separate pass for the masks.
    auto p = std::make_unique<ImagePyramid>(m_shotsWithGeom->get(i));
    p->createLevels(L);
    m_shotPyramids.push_back(std::move(p));
    task.incrementStep();
    if (task.wasCanceled()) return dropLevels();
  }
  // Copy l takes image j from pyramid j, which keeps the shot order, and appending by rising l
  // makes the index equal the level. L = 3 gives copies 1 and 2, L = 1 gives none.
  for (int l = 1; l < L; ++l) {
    std::unique_ptr<SharedImageSet> copy = m_shotsWithGeom->clone(SharedImageSet::NoImages);
    for (int j = 0; j < m_numShots; ++j) copy->add(m_shotPyramids[std::size_t(j)]->levelShared(l));
    copy->setSelection(m_shotsWithGeom->selection());
    m_ownedShotsWithGeom.push_back(std::move(copy));
  }
  Properties level0;
  m_nestedRegAlgs[0]->configuration(&level0);
  for (int l = 1; l < L; ++l) {
    SharedImageSet& copy = *m_ownedShotsWithGeom[std::size_t(l)];
    // Each level gets its own copy of the geometry to optimise, so a pose found there has to be
    // carried back, as `compute` and `saveOptimizationResult` do.
    Utils::makeConeBeamData(copy).geometry() = shotsWithGeomGeom();
    auto reg = std::make_unique<Gl2D3DRegistration>(&copy, m_registrationVolume);
    reg->configure(&level0);
    // Set after `configure`, because the settings taken from level 0 may bring another mode.
    reg->p_drrMode = Gl2D3DRegistration::Full;
    m_nestedRegAlgs.push_back(std::move(reg));
  }
  // Must precede `updateWeights`, which returns at once while the levels count as unbuilt.
  m_levelsBuilt = true;
  masksChanged.emitSignal();
  updateWeights();
  resolutionLevelChanged.emitSignal(0);
  return true;
}

void XRay2D3DRegistrationAlgorithm::updateMasks(std::optional<int> shot) {
  for (std::size_t i = 0; i < m_shotPyramids.size(); ++i) {
    // Without an index, or with a negative one, the masks of all shots are passed on.
    if (shot && *shot >= 0 && std::size_t(*shot) != i) continue;
    ImagePyramid& p = *m_shotPyramids[i];
    // Level j + 1 is derived from level j, so the steps have to run from fine to coarse: j = 0,
    // then 1 for three levels.
    for (int j = 0; j + 1 < p.levels(); ++j) p.propagateDown(j);
  }
  masksChanged.emitSignal();
}

void XRay2D3DRegistrationAlgorithm::updateWeights() {
  // Unbuilt levels take the weights when they are built.
  if (!m_levelsBuilt) return;
  int const L = std::max(int(p_numResolutionLevels), 0);
  std::vector<SharedImage*> const W = m_nestedRegAlgs[0]->weightImages();
  std::size_t const n = W.size();
  m_weightPyramids.resize(n);
  if (n < 1) {
    // The resize above has freed the weight pyramids, so the coarse levels must let go of the
    // images they took from them.
    for (int i = 1; i < L; ++i)
      if (Gl2D3DRegistration* r = nestedRegAlg(i)) r->setWeightImages({});
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto& p = m_weightPyramids[i];
    // For the same image its pixels may still have changed, so the existing levels are refreshed.
    // A different image gets a new pyramid.
    if (p && p->level(0) == W[i]) {
      for (int j = 0; j + 1 < p->levels(); ++j) p->propagateDown(j);
    } else {
      p = std::make_unique<ImagePyramid>(W[i]);
      p->createLevels(L);
    }
  }
  for (int l = 1; l < L; ++l) {
    std::vector<SharedImage*> levelWeights;
    for (auto const& p : m_weightPyramids) levelWeights.push_back(p->level(l));
    if (Gl2D3DRegistration* r = nestedRegAlg(l)) r->setWeightImages(levelWeights);
  }
}

void XRay2D3DRegistrationAlgorithm::saveOptimizationResult() {
  int const l = p_currentResolutionLevel, L = p_numResolutionLevels;
  if (l >= L || L < 0 || l < 0) {
    Log::error(kCategory, "Invalid resolution settings");
    return;
  }
  // Level 0 optimises the shots' own geometry, so there is nothing to carry back.
  if (l == 0) return;
  SharedImageSet* copy = ownedShotsWithGeom(l);
  if (!copy) return;
  shotsWithGeomGeom() = Utils::makeConeBeamData(*copy).geometry();
  geometryChanged.emitSignal();
}

// --- registration ----------------------------------------------------------------------------------------

void XRay2D3DRegistrationAlgorithm::setDrrModeAll(int mode) {
  for (auto& r : m_nestedRegAlgs) r->p_drrMode = static_cast<Gl2D3DRegistration::DRRMode>(mode);
}

InPlaceWrites XRay2D3DRegistrationAlgorithm::writtenInPlace() const {
  // The shots receive a new geometry, the volume a matrix stash and a selection, and the level
  // copies a geometry of their own.
  InPlaceWrites writes{{}, {m_shotsWithGeom, m_volume}};
  for (auto const& level : m_ownedShotsWithGeom) writes.components.push_back(level.get());
  return writes;
}

void XRay2D3DRegistrationAlgorithm::compute() {
  Selection all;
  all.setAll(m_volume->size());
  m_volume->setSelection(all);
  // Stands until the end, so an early return that sets no other status reports a failure.
  setStatus(Error);
  if (!prepare()) {
    if (progress() && progress()->isCancelled()) setStatus(Cancelled);
    return;
  }
  // A pose that is already initialized is kept as the starting point, so a second `compute`
  // continues from the result of the first.
  if (!p_initialized.value() && !initialize()) return;

  int const L = p_numResolutionLevels;
  if (L < 1 || numLevels() != L || !nestedRegAlg(p_currentResolutionLevel)) {
    Log::error(kCategory, "Invalid resolution settings");
    setStatus(UnusableInput);
    return;
  }
  setDrrModeAll(Gl2D3DRegistration::Masked);
  // Brings the full mode back on the early returns below as well.
  auto fullAgain = Tessarin::Utils::makeScopeGuard([this] { setDrrModeAll(Gl2D3DRegistration::Full); });
  std::optional<detail::ScopedSelectionGuard> selection(scopedShotSelection());
  // Fine steps: each level's evaluations move the task (and reach a window that sees a Cancel only at a
  // report), not just the end of a level.
  constexpr int kSteps = 1000;
  Progress::Task task(progress(), kSteps, "Registering");
  Gl2D3DRegistration& level0 = *m_nestedRegAlgs[0];
  std::shared_ptr<Optimizer> const opt = level0.optimizer();

  // One level's run; false (with the level's status taken over) when it failed or was cancelled.
  auto run = [&](Gl2D3DRegistration& reg, double begin, double end) {
    SubProgress sub(task, begin, end);
    reg.setProgress(&sub);
    if (opt) opt->setProgress(&sub);
    reg.compute();
    // `sub` ends with this call, so neither the registration nor the shared optimizer may keep a
    // pointer to it.
    reg.setProgress(progress());
    if (opt) opt->setProgress(progress());
    int s = reg.status();
    // A run can report Success although a cancel was requested; it is treated as cancelled so that
    // a partial pose is not recorded as a result.
    if (s == Success && (task.wasCanceled() || sub.isCancelled())) s = Cancelled;
    if (s != Success) {
      Log::error(kCategory, "The registration stopped with status {}, nothing was recorded", s);
      setStatus(s);
      return false;
    }
    return true;
  };

  // Runs the coarsest level and then level 0, without the ones between: L = 4 uses levels 3 and 0.
  // Each run fills half of the progress.
  if (L > 1) {
    task.setText("Registering downsampled");
    Gl2D3DRegistration* coarse = nestedRegAlg(L - 1);
    SharedImageSet* coarseShots = ownedShotsWithGeom(L - 1);
    if (!coarse || !coarseShots) {
      Log::error(kCategory, "Missing downsampled projections!");
      return;
    }
    int const remembered = p_currentResolutionLevel;
    // Changing the property emits `resolutionLevelChanged`, so listeners follow the level at work.
    // It is put back before `ok` is tested, so a failed run leaves the chosen level as it was.
    p_currentResolutionLevel = L - 1;
    // The coarse run shares level 0's penalty and optimizer, so both runs follow the same
    // optimisation settings.
    coarse->setPosePenalty(level0.posePenalty());
    if (opt) coarse->setOptimizer(opt);
    bool const ok = run(*coarse, 0.0, 0.5);
    p_currentResolutionLevel = remembered;
    if (!ok) return;
    // Makes the coarse result the start pose of the full-resolution run. Without it level 0 would
    // begin at the old pose and the first run would be lost.
    shotsWithGeomGeom() = Utils::makeConeBeamData(*coarseShots).geometry();
    geometryChanged.emitSignal();
    task.setCurrentStep(kSteps / 2);
  }
  task.setText("Registering");
  if (!run(level0, 0.5, 1.0)) return;
  task.end();
  // The earlier selection and the full mode have to be back before the images below are drawn; the
  // guards would act when the function ends, which is too late for them.
  selection.reset();
  setDrrModeAll(Gl2D3DRegistration::Full);

  Gl2D3DRegistration* shown = nestedRegAlg(p_currentResolutionLevel);
  int const drrs = shown->p_multipleDRRs ? m_numShots : 1;
  for (int i = 0; i < drrs; ++i) shown->computeDrr(shown->p_multipleDRRs ? i : -1);
  finalizeRegistration();
  setStatus(Success);
}

void XRay2D3DRegistrationAlgorithm::recordStash(std::string const& suffix) {
  auto& stash = m_volume->components().getOrCreate<TransformationStashDataComponent>();
  Eigen::Matrix4d const S = m_nestedRegAlgs[0]->initialGeometry().isoMatrix();
  // The current iso matrix is S * D, so D is the change since the initial geometry. The volume
  // side takes its inverse: if D shifts by +5 mm along x, each original matrix O is multiplied by
  // a shift of -5 mm.
  Eigen::Matrix4d const D = S.inverse() * shotsWithGeomGeom().isoMatrix();
  Eigen::Matrix4d const Dinv = D.inverse();
  TransformationStashDataComponent::Matrices m;
  for (Eigen::Matrix4d const& O : stash.original()) m.push_back(O * Dinv);
  stash.append(stashName(suffix), m);
}

bool XRay2D3DRegistrationAlgorithm::initialize() {
  // Returns at once when called from `compute`; a direct call may come before the volume and the
  // levels exist.
  if (!prepare()) return false;
  int const mode = p_initializationMode;
  ConeBeamGeometry& G = shotsWithGeomGeom();
  Eigen::Vector3d c;
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  XRay2D3DRegistrationInitialization* init =
      mode >= 0 && mode < 4 ? m_initializations[std::size_t(mode)].get() : nullptr;
  if (init) {
    auto r = init->initialize(G, *m_shotsWithGeom, *m_registrationVolume, m_maskEditor.get());
    if (!r) return false;
    c = r->rotationCenter;
    T = r->transform;
  } else if (mode != NOOP) {
    Log::error(kCategory, "Custom initialization not set");
    return false;
  } else {
    // NOOP leaves T at identity and reads the present centre, so the pose does not change, yet the
    // stash and the history still get their entries.
    c = rotationCenter();
  }
  p_initialized = true;
  // T acts on the volume side, so the geometry takes its inverse. If the geometry was still the
  // initial one, `recordStash` finds D = T^-1 and stores O * T.
  G.setIsoMatrix(G.isoMatrix() * T.inverse());
  Eigen::Matrix4d const N = G.isoMatrix();
  // The centre c is given in volume coordinates and stored after mapping by the new iso matrix.
  // That matrix is then set once more, so the pose is N with the new centre in place.
  G.isoMatRotCtr = (N * c.homogeneous()).head<3>();
  G.setIsoMatrix(N);
  geometryChanged.emitSignal();
  recordStash("_init");
  saveCurrentConfigurationToHistory(HistoryEntry::Initialization);
  historyChanged.emitSignal();
  m_initializedGeometry = G;
  updateMasks();
  return true;
}

bool XRay2D3DRegistrationAlgorithm::canInitialize() {
  int const mode = p_initializationMode;
  // An empty slot falls through to the checks below, where NOOP, which needs no initialization
  // object, is accepted and other modes are reported as not set.
  if (mode >= 0 && mode < 4 && m_initializations[std::size_t(mode)])
    return m_initializations[std::size_t(mode)]->canInitialize();
  if (mode == NOOP) return true;
  Log::error(kCategory, "Custom initializer not set");
  return false;
}

void XRay2D3DRegistrationAlgorithm::finalizeRegistration() {
  Selection all;
  all.setAll(m_volume->size());
  m_volume->setSelection(all);
  // Written before the signals, so listeners already find the new matrices in the stash.
  recordStash("_reg");
  geometryChanged.emitSignal();
  saveCurrentConfigurationToHistory(HistoryEntry::Optimized);
  historyChanged.emitSignal();
}

Eigen::Vector3d XRay2D3DRegistrationAlgorithm::rotationCenter() const {
  ConeBeamGeometry const& G = shotsWithGeomGeom();
  Eigen::Matrix4d const A = G.isoMatrix();
  // Undoes the mapping in `setRotationCenter`, solving R * c + t = centre for c. With R =
  // identity, t = (0, 0, 10) and a stored centre of (1, 2, 13) the result is (1, 2, 3).
  return A.block<3, 3>(0, 0).inverse() * (G.isoMatRotCtr - A.block<3, 1>(0, 3));
}

void XRay2D3DRegistrationAlgorithm::setRotationCenter(Eigen::Vector3d const& c) {
  ConeBeamGeometry& G = shotsWithGeomGeom();
  Eigen::Matrix4d const A = G.isoMatrix();
  G.isoMatRotCtr = A.block<3, 3>(0, 0) * c + A.block<3, 1>(0, 3);
  // The matrix read at the start is written back after the centre has changed, so the centre moves
  // while the pose stays.
  G.setIsoMatrix(A);
  geometryChanged.emitSignal();
}

void XRay2D3DRegistrationAlgorithm::installPosePenalty() {
  // The mode is read at each evaluation, so a later change of the initialization mode takes effect
  // without installing the penalty again. Modes without an initialization object yield 1.0.
  m_nestedRegAlgs[0]->setPosePenalty([this](int, double const*) {
    int const mode = p_initializationMode;
    XRay2D3DRegistrationInitialization* init =
        mode >= 0 && mode < 4 ? m_initializations[std::size_t(mode)].get() : nullptr;
    return init ? init->penalty(shotsWithGeomGeom()) : 1.0;
  });
}

OwningDataList XRay2D3DRegistrationAlgorithm::takeOutput() {
  OwningDataList out;
  // Slot 0 remains as a null entry, so the level indices still fit. Borrowed shots are not handed
  // out.
  if (!m_ownedShotsWithGeom.empty() && m_ownedShotsWithGeom[0]) out.add(std::move(m_ownedShotsWithGeom[0]));
  return out;
}

bool XRay2D3DRegistrationAlgorithm::survivesDataDeletion(Data const* data) const {
  if (!Algorithm::survivesDataDeletion(data)) return false;
  // The nested registrations hold raw pointers to these sets, so the algorithm cannot outlive any
  // of them.
  return data != m_shotsWithGeom && data != m_registrationVolume && data != m_volume;
}

// --- history and configuration ----------------------------------------------------------------------------

int XRay2D3DRegistrationAlgorithm::maxHistoryId() const {
  if (m_history.empty()) return 0;
  int m = m_history.front().p_id;
  // Searches the whole list, because ids loaded from a configuration need not be in order. An
  // empty history gives 0, so the first new entry gets id 1.
  for (auto const& e : m_history) m = std::max(m, e.p_id.value());
  return m;
}

XRay2D3DRegistrationHistoryEntry XRay2D3DRegistrationAlgorithm::currentConfigurationToHistoryEntry(
    HistoryEntry::ComputationPhase phase) const {
  HistoryEntry E(maxHistoryId() + 1, shotsWithGeomGeom(), phase, m_numShots);
  for (int i = 0; i < m_numShots; ++i) E.shots.emplace_back(shotName(i));
  Properties T;
  // All initializations write into one tree, from the highest slot down, so slot 0 writes last.
  for (int s = 3; s >= 0; --s)
    if (m_initializations[std::size_t(s)]) m_initializations[std::size_t(s)]->configuration(&T);
  for (int j = 0; j < m_numShots; ++j)
    if (Properties const* b = T.subProperties(shotName(j))) {
      E.shots[std::size_t(j)] = *b;
      // Each block is removed once copied, so what remains in the tree belongs to no shot.
      T.deleteSubProperty(b);
    }
  if (Properties const* v = T.subProperties("Volume")) {
    // The block is wrapped in a holder because `configure` looks it up by name among the children
    // of the tree it is given.
    Properties holder;
    holder.addSubProperties(*v);
    E.p_volume.configure(&holder);
    T.deleteSubProperty(v);
  }
  T.setName("Initialization");
  if (Properties const* init = T.subProperties("Initialization")) {
    Properties holder;
    holder.addSubProperties(*init);
    E.p_initialization.configure(&holder);
  }
  for (int k = 0; k < m_numShots; ++k) {
    Properties& tree = E.shots[std::size_t(k)];
    std::shared_ptr<Mask> const mask = m_maskEditor ? m_maskEditor->mask(k) : nullptr;
    SharedImage const* img = m_shotsWithGeom->get(k);
    Eigen::Vector3d lo, hi;
    Properties scratch;
    if (mask) mask->configuration(&scratch);
    if (!mask || !img) {
      tree.setParam("useMask", false);
      continue;
    }
    if (!scratch.param("min", lo) || !scratch.param("max", hi)) {
      // Nothing that was not read is stored: the entry keeps no box for this shot.
      Log::error(kCategory, "Unable to store masks in history");
      tree.setParam("useMask", false);
      continue;
    }
    tree.setParam("useMask", true);
    ImageDescriptor const& d = img->descriptor();
    Eigen::Vector3d const size = d.size().cast<double>(), sp = d.spacing();
    auto toMm = [&](Eigen::Vector3d const& n) {
      Eigen::Vector3d v;
      // Mask corners are fractions of the image and are stored in mm from its centre. With 1000
      // pixels of 0.3 mm, 0.25 becomes 0.3 * (250 - 500) = -75 mm.
      for (int a = 0; a < 3; ++a) v[a] = sp[a] * (n[a] * size[a] - size[a] / 2);
      return v;
    };
    Properties* mb = tree.subProperties("Mask", true);
    mb->setParam("min", toMm(lo));
    mb->setParam("max", toMm(hi));
  }
  return E;
}

int XRay2D3DRegistrationAlgorithm::saveCurrentConfigurationToHistory(HistoryEntry::ComputationPhase phase) {
  m_history.push_back(currentConfigurationToHistoryEntry(phase));
  return m_history.back().p_id;
}

bool XRay2D3DRegistrationAlgorithm::loadHistory(HistoryEntry const& E, bool resetMissingMasks) {
  // Tested before anything is changed, so an entry made for another number of shots leaves masks,
  // geometry and initializations as they are.
  if (int(E.shots.size()) != m_numShots) {
    Log::error(kCategory, "Malformed history entry, not all shots have an entry");
    return false;
  }
  for (int i = 0; i < m_numShots; ++i) {
    Properties const& S = E.shots[std::size_t(i)];
    SharedImage const* img = m_shotsWithGeom->get(i);
    if (Properties const* mb = S.subProperties("Mask")) {
      auto guard = scopedShotSelection();
      Eigen::Vector3d lo, hi;
      if (!img || !mb->param("min", lo) || !mb->param("max", hi)) {
        // The shot keeps its mask: there is no box to restore.
        Log::error(kCategory, "Wrong type for mask min or mask max");
        continue;
      }
      {
        // The focus moves to shot i for the mask editor's sake. Blocking the signal keeps the
        // level copies from following this temporary selection, which `guard` takes back at the
        // end of the pass.
        SignalBlocker block(m_shotsWithGeom->signalSelectionChanged);
        Selection s = m_shotsWithGeom->selection();
        s.setFocus(i);
        m_shotsWithGeom->setSelection(s);
      }
      m_maskEditor->setMaskMode(0);
      ImageDescriptor const& d = img->descriptor();
      Eigen::Vector3d const size = d.size().cast<double>(), sp = d.spacing();
      auto allPixelsNonNegative = [&](Eigen::Vector3d const& v) {
        for (int a = 0; a < 3; ++a)
          if (v[a] / sp[a] - 0.5 + size[a] / 2 < 0) return false;
        return true;
      };
      // One corner with non-negative pixel positions on all three axes is enough. If both corners
      // lie before the image start on some axis, the box is skipped and the shot keeps its mask.
      if (allPixelsNonNegative(lo) || allPixelsNonNegative(hi)) {
        m_maskEditor->setMaskType(MaskEditor::Box, i);
        std::shared_ptr<Mask> const mask = m_maskEditor->mask(i);
        if (!mask) continue;
        Properties tree;
        mask->configuration(&tree);
        Eigen::Vector3d nlo, nhi;
        for (int a = 0; a < 3; ++a) {
          // Reverses the conversion made when the entry was stored: -75 mm over 1000 pixels of 0.3
          // mm gives -75 / 300 + 0.5 = 0.25.
          nlo[a] = lo[a] / (sp[a] * size[a]) + 0.5;
          nhi[a] = hi[a] / (sp[a] * size[a]) + 0.5;
        }
        tree.setParam("min", nlo);
        tree.setParam("max", nhi);
        mask->configure(&tree);
        // The corners were set on the mask itself, after the editor had created the box, so the
        // coarser levels need the update here.
        updateMasks(i);
      }
    } else if (resetMissingMasks) {
      m_maskEditor->setMaskType(MaskEditor::None, i);
    }
  }
  Properties P;
  E.configuration(&P);
  shotsWithGeomGeom() = *E.p_geometry;
  Properties Q;
  // The initializations get just the blocks they wrote themselves; other parts of the entry, such
  // as the settings of the nested registration, are not applied here.
  for (char const* name : {"Initialization", "Volume"})
    if (Properties const* b = P.subProperties(name)) Q.addSubProperties(*b);
  for (int i = 0; i < m_numShots; ++i)
    if (Properties const* b = P.subProperties(shotName(i))) Q.addSubProperties(*b);
  for (auto& init : m_initializations)
    if (init) init->configure(&Q);
  geometryChanged.emitSignal();
  return true;
}

bool XRay2D3DRegistrationAlgorithm::loadHistory(int id) {
  // The first entry with this id wins. Shots without a stored box lose their mask, since the entry
  // is meant to restore the whole state.
  for (auto const& e : m_history)
    if (e.p_id == id) return loadHistory(e, true);
  return false;
}

// Checks the parts that could break the level and shot indices before `configure` applies
// anything, so a rejected configuration leaves the algorithm as it was.
bool XRay2D3DRegistrationAlgorithm::checkConfiguration(Properties const& p) const {
  int levels = p_numResolutionLevels;
  if (p.hasParam("numResolutionLevels") && (!p.param("numResolutionLevels", levels) || levels < 1)) {
    Log::error(kCategory, "Invalid value of \"numResolutionLevels\": the configuration is not applied");
    return false;
  }
  int level = 0;
  // The level is checked against the count that comes with the same configuration, if there is
  // one: with 3 levels, 2 passes and 3 is rejected.
  if (p.hasParam("currentResolutionLevel") &&
      (!p.param("currentResolutionLevel", level) || level < 0 || level >= levels)) {
    Log::error(kCategory, "Invalid value of \"currentResolutionLevel\" (levels 0 to {}): the configuration is not "
                          "applied", levels - 1);
    return false;
  }
  auto shotsOk = [&](Properties const& block) {
    for (Properties const* b : block.subProperties()) {
      auto const idx = shotIndex(b->name());
      // Names that are no shot blocks have no index and pass. With 4 shots, "Shot3" passes and
      // "Shot4" is rejected.
      if (idx && (*idx < 0 || *idx >= m_numShots)) {
        Log::error(kCategory, "Invalid shot block \"{}\" ({} shots): the configuration is not applied", b->name(),
                   m_numShots);
        return false;
      }
    }
    return true;
  };
  if (!shotsOk(p)) return false;
  if (Properties const* h = p.subProperties("History"))
    for (Properties const* e : h->subPropertiesAll("HistoryEntry"))
      if (!shotsOk(*e)) return false;
  return true;
}

void XRay2D3DRegistrationAlgorithm::configuration(Properties* p) const {
  if (!p) return;
  Configurable::configuration(p);
  HistoryEntry const E = currentConfigurationToHistoryEntry(HistoryEntry::Unknown);
  Properties scratch;
  E.configuration(&scratch);
  // These parts identify a history entry and do not belong to the current settings. The nested
  // registration is left out too, as its live settings are written further below.
  for (char const* key : {"id", "comment", "computationPhase"}) scratch.removeParam(key);
  for (char const* block : {"Geometry", "NestedGl2D3DRegistration"}) scratch.deleteSubProperty(block);
  p->copyFrom(scratch);
  if (Properties* v = p->subProperties("Volume")) v->setAttribute("hidden", "true");
  for (int i = 0; i < m_numShots; ++i) p->subProperties(shotName(i), true)->setAttribute("hidden", "true");
  Properties* nested = p->addSubProperties("NestedGl2D3DRegistration");
  m_nestedRegAlgs[0]->configuration(nested);
  nested->setAttribute("hidden", "true");
  p->setParamAttributes("initializationMode", "values:'PointDirection,KeyPoints,NOOP,Custom'");
  p->setParamAttribute("initializationMode", "hidden", "true");
  Properties* history = p->subProperties("History", true);
  for (auto const& e : m_history) {
    Properties* b = history->addSubProperties("HistoryEntry");
    e.configuration(b);
    // Named after the entry has written itself, since `configure` finds the entries by this name.
    b->setName("HistoryEntry");
  }
  history->setAttribute("hidden", "true");
}

void XRay2D3DRegistrationAlgorithm::configure(Properties const* p) {
  if (!p) return;
  if (!checkConfiguration(*p)) return;
  Configurable::configure(p);
  {
    // Starts from the current state and lays the given configuration over it, so parts that it
    // leaves out keep their present values. Passing false below spares the masks of shots without
    // a stored box.
    HistoryEntry E = currentConfigurationToHistoryEntry(HistoryEntry::Unknown);
    E.configure(p);
    loadHistory(E, false);
  }
  // Changing level 0 raises its parameter signal, through which the other levels take over the
  // settings.
  if (Properties const* nested = p->subProperties("NestedGl2D3DRegistration")) m_nestedRegAlgs[0]->configure(nested);
  installPosePenalty();
  // Without a "History" block the present history is kept; with an empty one it is cleared.
  if (Properties const* h = p->subProperties("History")) {
    std::vector<Properties const*> const B = h->subPropertiesAll("HistoryEntry");
    std::size_t const k = B.size();
    while (m_history.size() < k)
      m_history.emplace_back(int(m_history.size()), shotsWithGeomGeom(), HistoryEntry::Unknown, m_numShots);
    while (m_history.size() > k) m_history.pop_back();
    // The list already has the right length, so stored block i overwrites entry i in place and the
    // order of the file is kept.
    for (std::size_t i = 0; i < k; ++i) {
      HistoryEntry& e = m_history[i];
      e.shotLimit = m_numShots;
      // Entries need one named block for each shot, or `loadHistory` would reject them as
      // malformed.
      if (e.shots.empty())
        for (int s = 0; s < m_numShots; ++s) e.shots.emplace_back(shotName(s));
      e.configure(B[i]);
    }
  }
  historyChanged.emitSignal();
  signalParametersChanged.emitSignal();
  updateMasks();
}

}  // namespace Tessarin::CT
