/*
 * Keeps the geometry settings of a projection set and drives the source and detector data of its
 * frames from one selected geometry generator. A changed selection ends in applySelected, which
 * links that generator and rewrites the frames; a later change of the generator arrives in
 * onGeneratorChanged, which rewrites them again or, inside a batch, only marks an update as
 * pending. No frame is written before setParentData has supplied a set. addGenerator refuses to
 * work while the legacy flag is set, and syncToModernGeometry is the way from the legacy geometry
 * to generators.
 */
#include "geometry/ConeBeamMetadata.h"

#include <cmath>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/String.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ApproxEqual.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SourceDataComponent.h"
#include "geometry/TransformationGenerators.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCat = "CT.ConeBeamMetadata";
constexpr int kSelectedGeneratorType = 137;

// Matches by substring, so a block named "SnapshotGenerator-0" passes. A generator whose key lacks
// the word would not be collected by configure, and the block count would then disagree with
// "numGenerators".
bool isGeneratorBlock(std::string const& name) {
  return name.size() >= 9 && name.find("Generator") != std::string::npos;
}

// Compares by value; two absent generators are equal, an absent and a present one are not.
bool sameGenerator(GeometryGenerator const* a, GeometryGenerator const* b) {
  if (!a || !b)
    return a == b;
  return *a == *b;
}

}  // namespace

ConeBeamMetadata::ConeBeamMetadata() {
  initialise();
  connectSignals();
}

// The copy has no parent set and no selection link yet; both come with setParentData.
ConeBeamMetadata::ConeBeamMetadata(ConeBeamMetadata const& other)
    : DataComponent<ConeBeamMetadata>(), DataComponentWithParentInterface(), SignalReceiver() {
  // The parameters start as in a new component; type and attributes of the selection come with the
  // assignment. The i0 link is installed afterwards so the assignment does not trigger it.
  p_selectedGenerator.clearDefault();
  *this = other;
  connectSignals();
}

// The links are cut before the generators go, so that nothing raised during the teardown runs a
// handler of this object.
ConeBeamMetadata::~ConeBeamMetadata() {
  if (m_i0Connection)
    m_i0Connection->disconnect();
  if (m_selectionConnection)
    m_selectionConnection->disconnect();
  if (m_generatorConnection)
    m_generatorConnection->disconnect();
  while (!m_generators.empty())
    m_generators.pop_back();
}

void ConeBeamMetadata::initialise() {
  p_selectedGenerator.clearDefault();
  p_selectedGenerator.setParamType(kSelectedGeneratorType);
  p_selectedGenerator.setAttribute("values", "");
}

// Calling this again replaces the link instead of adding a second one. The mode follows changes of
// i0 only: 5.0 gives Intensity, 0.0 or a negative value gives LineIntegral, and a mode set by hand
// stays until i0 changes next.
void ConeBeamMetadata::connectSignals() {
  if (m_i0Connection)
    m_i0Connection->disconnect();
  m_i0Connection = p_i0.signalValueChanged.connect(
      this, [this] { p_intensityMode.setValue(p_i0.value() > 0.0 ? Intensity : LineIntegral); });
}

// The parent set, the signal links and the batch counter are not taken from the other object: they
// belong to this one's place in its own set.
ConeBeamMetadata& ConeBeamMetadata::operator=(ConeBeamMetadata const& other) {
  if (this == &other)
    return *this;
  // The same generator keys and kinds (a kept copy put back into its live set, Lib/InPlaceCopy.h): the
  // generators take over the values in place, every one of them (operator== compares within a tolerance), in
  // one change of the selected one, so that whoever holds or listens to a generator keeps it and the selected
  // one goes on driving the frames; the selection comes with its attributes, as they describe the same list.
  // Otherwise the entries are replaced by clones and the attributes follow the new list.
  bool sameGenerators = m_generators.size() == other.m_generators.size();
  // Position counts as well as key and kind, and a null generator on either side rules out the
  // in-place way, because there would be nothing to configure.
  for (size_t i = 0; sameGenerators && i < m_generators.size(); ++i) {
    GeometryGenerator const* mine = m_generators[i]->value().get();
    GeometryGenerator const* theirs = other.m_generators[i]->value().get();
    sameGenerators = m_generators[i]->name() == other.m_generators[i]->name() && mine && theirs &&
                     mine->id() == theirs->id();
  }
  // Opens a batch, so that configuring several generators below leads to at most one recomputation
  // of the frames, at the matching end after all other members have been copied.
  if (sameGenerators)
    delayGeneratorUpdateBegin();
  p_reconSize = other.p_reconSize;
  p_intensityMode = other.p_intensityMode;
  if (sameGenerators) {
    for (size_t i = 0; i < m_generators.size(); ++i) {
      Properties values;
      other.m_generators[i]->value()->configuration(&values);
      m_generators[i]->value()->configure(&values);
    }
  } else {
    while (!m_generators.empty())
      m_generators.pop_back();
  }
  usingLegacyGeometry = other.usingLegacyGeometry;
  // Entries are copied verbatim, keys included and whatever the mode, so that the copied selection
  // names an entry of this list.
  if (!sameGenerators)
    for (auto const& entry : other.m_generators)
      appendEntry(entry->name(), entry->value() ? entry->value()->clone() : nullptr);
  // Copied after the entries, so that the key can already be found in the list when the selection
  // takes its new value.
  p_selectedGenerator = other.p_selectedGenerator;
  if (!sameGenerators)
    updateSelectedGenerator();
  p_globalScaling = other.p_globalScaling;
  p_i0 = other.p_i0;
  p_folder = other.p_folder;
  m_geometry = other.m_geometry;
  persistentIndexReset = other.persistentIndexReset;
  if (sameGenerators)
    delayGeneratorUpdateEnd();
  return *this;
}

// Entry keys, "generatorUsesSelection" and persistentIndexReset take no part in the comparison. If
// neither object has a parent set, equal settings are enough; if just one has, they differ. Only
// with two parents are the frames compared, one by one.
bool ConeBeamMetadata::operator==(ConeBeamMetadata const& other) const {
  if (m_generators.size() != other.m_generators.size())
    return false;
  for (size_t i = 0; i < m_generators.size(); ++i)
    if (!sameGenerator(m_generators[i]->value().get(), other.m_generators[i]->value().get()))
      return false;
  if (p_reconSize.value() != other.p_reconSize.value())
    return false;
  if (p_intensityMode.value() != other.p_intensityMode.value())
    return false;
  if (p_selectedGenerator.value() != other.p_selectedGenerator.value())
    return false;
  if (p_globalScaling.value() != other.p_globalScaling.value() || p_i0.value() != other.p_i0.value() ||
      p_folder.value() != other.p_folder.value())
    return false;
  if (usingLegacyGeometry != other.usingLegacyGeometry)
    return false;
  if (!m_parent || !other.m_parent)
    return m_parent == other.m_parent;
  // The legacy matrix of a frame is asked for with the frame count as well as the index, so both
  // sets must have the same number of frames before matrices can be compared.
  int const n = m_parent->size();
  if (other.m_parent->size() != n)
    return false;
  for (int i = 0; i < n; ++i) {
    if (usingLegacyGeometry) {
      if (!approxEqual(m_geometry.matrix(i, n), other.m_geometry.matrix(i, n)))
        return false;
    } else {
      // The per-frame geometry lives in the frames' source and detector components.
      auto const* s1 = SourceDataComponent::get(*m_parent, i);
      auto const* s2 = SourceDataComponent::get(*other.m_parent, i);
      auto const* d1 = DetectorDataComponent::get(*m_parent, i);
      auto const* d2 = DetectorDataComponent::get(*other.m_parent, i);
      // A component present on one side only makes the objects unequal. Past this test s2 exists
      // whenever s1 does, and d2 whenever d1 does, which the dereferences below rely on.
      if (!s1 != !s2 || !d1 != !d2)
        return false;
      if ((s1 && !(*s1 == *s2)) || (d1 && !approxEqual(d1->matrixWorldToDetector.value(),
                                                         d2->matrixWorldToDetector.value())))
        return false;
    }
  }
  return true;
}

// --- configuration -----------------------------------------------------------------------------

void ConeBeamMetadata::configuration(Properties* p) const {
  if (!p)
    return;
  Configurable::configuration(p);
  // One "Geometry" block, also when the tree already held one from an earlier write.
  Properties* block = p->subProperties("Geometry", true);
  // Without clearing, a key that is written only sometimes would survive: an "intensityScale" from
  // an earlier write would remain after globalScaling went back to 1.
  block->clear();
  m_geometry.configuration(block);
  double const scaling = p_globalScaling.value();
  // A scaling of 2.0 is written as 0.5 / 2.0 = 0.25, and configure turns that back into 0.5 / 0.25
  // = 2.0. Zero and non-finite values have no usable inverse.
  if (scaling != 1.0) {
    if (scaling != 0.0 && std::isfinite(scaling))
      block->setParam("intensityScale", 0.5 / scaling);
    else
      Log::error(kCat, "globalScaling {} has no intensityScale; it is not written", scaling);
  }
  p->setParam("usingLegacyGeometry", usingLegacyGeometry);
  p->setParam("numGenerators", static_cast<unsigned>(m_generators.size()));
  p->setParamAttributes("numGenerators", "hidden: true");
}

// The order matters: the generator list is brought into shape first, because the general configure
// at the end fills the entries with their values and reads the selection, which names one of them.
void ConeBeamMetadata::configure(Properties const* p) {
  if (!p)
    return;
  Properties const* geometryBlock = p->subProperties("Geometry");
  bool const deprecatedBlock = !geometryBlock;
  if (!geometryBlock)
    geometryBlock = p->subProperties("Recon3DPars");
  // Blocks are gathered in tree order, and block i later becomes list entry i.
  std::vector<Properties const*> generatorBlocks;
  for (Properties const* child : p->subProperties())
    if (child != geometryBlock && child->name() != "Geometry" && isGeneratorBlock(child->name()))
      generatorBlocks.push_back(child);

  if (geometryBlock) {
    if (deprecatedBlock)
      Log::error(kCat, "Recon3DPars is deprecated");
    m_geometry.configure(geometryBlock);
    // This sets globalScaling early; a "globalScaling" key in the same tree is read by the general
    // configure below and so has the last word.
    double intensityScale = 0.0;
    if (geometryBlock->param("intensityScale", intensityScale)) {
      if (intensityScale != 0.0 && std::isfinite(intensityScale))
        p_globalScaling.setValue(0.5 / intensityScale);
      else
        Log::error(kCat, "intensityScale {} is not usable; globalScaling stays {}", intensityScale,
                   p_globalScaling.value());
    }
  }

  p->param("usingLegacyGeometry", usingLegacyGeometry);

  int count = 0;
  // The list is rebuilt only when the announced count equals the number of blocks found: a count
  // of 2 with three blocks leaves it as it is, as does a missing key.
  if (p->param("numGenerators", count)) {
    if (count < 0) {
      Log::error(kCat, "numGenerators {} is negative; the generators stay as they are", count);
    } else if (static_cast<size_t>(count) == generatorBlocks.size()) {
      // While the counter is raised, onGeneratorChanged returns before it looks up any entry. That
      // matters here, since the resize below can leave null entries for a while and p_generator
      // dereferences each entry it passes.
      ++m_updateDelayed;
      size_t const n = static_cast<size_t>(count);
      while (m_generators.size() > n)
        m_generators.pop_back();
      // After the removal above this can only grow the list; the new slots are null until the loop
      // fills them.
      m_generators.resize(n);
      for (size_t i = 0; i < n; ++i) {
        std::string const& key = generatorBlocks[i]->name();
        // Read also when the generator stays: its "id" is part of what configuration() wrote.
        std::string const kind = generatorBlocks[i]->get<std::string>("id");
        // An entry with the same key at the same position is kept, so holders of that generator
        // keep a valid object. If the stored order is B, A and the list has A, B, both are
        // replaced.
        if (m_generators[i] && m_generators[i]->name() == key)
          continue;
        // Created without a set, as none need be known yet. Should the factory return null, the
        // entry still takes its slot and the list stays in step with the blocks; users of an entry
        // therefore test its value.
        std::unique_ptr<GeometryGenerator> generator = geometryGeneratorFactory().create(kind, GeneratorSetArgument());
        auto entry = std::make_unique<GeneratorProperty>(key, std::move(generator), this);
        m_generators[i] = std::move(entry);
      }
      updateSelectedGenerator();
      --m_updateDelayed;
      // Inside an outer batch the pending mark is left for delayGeneratorUpdateEnd to deal with.
      if (m_updateDelayed == 0 && m_updatePending) {
        if (p_selectedGenerator.value())
          if (GeneratorProperty* selected = p_generator(*p_selectedGenerator.value()))
            if (selected->value())
              selected->value()->signalParametersChanged.emitSignal();
        m_updatePending = false;
      }
    }
  }

  bool selectionChanged = false;
  {
    // The selection signal is held back while the parameters are read, so that the frames are not
    // computed from a half-configured object; it is raised once afterwards.
    SignalBlocker block(p_selectedGenerator.signalValueChanged);
    std::string const text = p->get<std::string>("selectedGenerator");
    // Compared before the new value is read. With "A-0" selected and "A-0" in the tree nothing is
    // raised, whereas an object without a selection always counts as changed.
    selectionChanged = !(p_selectedGenerator.value() && *p_selectedGenerator.value() == text);
    Configurable::configure(p);
  }
  if (selectionChanged)
    p_selectedGenerator.signalValueChanged.emitSignal();
}

ConeBeamMetadata* ConeBeamMetadata::get(SharedImageSet& set) { return set.components().get<ConeBeamMetadata>(); }

ConeBeamMetadata const* ConeBeamMetadata::get(SharedImageSet const& set) {
  return set.components().get<ConeBeamMetadata>();
}

// --- generators --------------------------------------------------------------------------------

ConeBeamMetadata::GeneratorProperty* ConeBeamMetadata::appendEntry(std::string const& key,
                                                                   std::unique_ptr<GeometryGenerator> generator) {
  // The key is not checked for duplicates here; that is up to the caller. Entries live on the
  // heap, so the returned pointer stays valid when the list grows, until that entry is removed.
  m_generators.push_back(std::make_unique<GeneratorProperty>(key, std::move(generator), this));
  return m_generators.back().get();
}

std::vector<std::string> ConeBeamMetadata::generatorKeys() const {
  std::vector<std::string> keys;
  keys.reserve(m_generators.size());
  for (auto const& g : m_generators)
    keys.push_back(g->name());
  return keys;
}

std::string ConeBeamMetadata::addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select) {
  if (!generator)
    return {};
  if (usingLegacyGeometry) {
    Log::error(kCat,
               "Cannot add a geometry generator to ConeBeamMetadata when using legacy geometry representation.");
    return {};
  }
  // Checked before adding, so that a refused selection leaves no unreported entry behind.
  if (select && !m_parent) {
    Log::error(kCat, "Parent data is not a SharedImageSet or is null.");
    return {};
  }
  std::vector<std::string> const keys = generatorKeys();
  std::string key;
  // Takes the lowest free number: with "X-0" and "X-2" in the list the new key is "X-1", so
  // numbers of removed generators are used again. The key is built before the generator is moved
  // into its entry.
  for (int n = 0;; ++n) {
    key = fmt::format("{}-{}", generator->id(), n);
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      break;
  }
  GeneratorProperty* entry = appendEntry(key, std::move(generator));
  // Refreshed before the selection changes, so that listeners find the new key among the allowed
  // values.
  updateSelectedGenerator();
  // The selection may already hold this very key, for instance "X-0" left over while the list had
  // no such entry. Then its value does not change, no handler runs, and the geometry has to be
  // applied directly.
  if (select) {
    // A changed selection applies through the selection link; otherwise apply here.
    if (!p_selectedGenerator.setValue(key) || !m_selectionConnection)
      applySelected();
  }
  (void)entry;
  signalParametersChanged.emitSignal();
  return key;
}

std::string ConeBeamMetadata::addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select,
                                           bool storeGeometrySnapshot) {
  std::string key;
  {
    // The inner calls raise the same signal; blocking it here leaves one notification for the
    // snapshot and the generator together.
    SignalBlocker block(signalParametersChanged);
    if (!m_parent) {
      Log::error(kCat, "Parent data is not a SharedImageSet or is null.");
      return {};
    }
    // The snapshot goes in first and unselected, while the frames still carry the geometry that
    // the new generator may overwrite.
    if (storeGeometrySnapshot) {
      auto snapshot = geometryGeneratorFactory().create("SnapshotGenerator", GeneratorSetArgument(std::cref(*m_parent)));
      if (snapshot)
        addGenerator(std::move(snapshot), false);
    }
    key = addGenerator(std::move(generator), select);
  }
  signalParametersChanged.emitSignal();
  return key;
}

void ConeBeamMetadata::applyGenerator(GeometryGenerator const& generator) {
  if (!m_parent)
    return;
  // The metadata belongs to this set; the host hands its owner over as const data.
  SharedImageSet& set = *mutableParent();
  // The geometry of the whole set is computed before the first frame is written.
  GeometryUtils::applyFullGeometryRepresentation(set, generator.computeFullGeometryRepresentation(set));
}

void ConeBeamMetadata::removeGenerator(std::string const& key) {
  {
    SignalBlocker block(signalParametersChanged);
    GeneratorProperty* entry = p_generator(key);
    if (!entry)
      return;
    // Determined before the entry is erased. Clearing the selection does not write to the frames:
    // they keep the geometry they had last.
    bool const wasSelected = p_selectedGenerator.value() && *p_selectedGenerator.value() == key;
    auto const it = std::find_if(m_generators.begin(), m_generators.end(),
                                 [entry](auto const& e) { return e.get() == entry; });
    m_generators.erase(it);
    if (wasSelected)
      p_selectedGenerator.setValue(std::nullopt);
  }
  updateSelectedGenerator();
  signalParametersChanged.emitSignal();
}

void ConeBeamMetadata::clearGenerators() {
  {
    SignalBlocker block(signalParametersChanged);
    // The selection is cleared first, so that its handler can cut the link to the generator while
    // the entry still exists.
    if (p_selectedGenerator.value())
      p_selectedGenerator.setValue(std::nullopt);
    while (!m_generators.empty())
      m_generators.pop_back();
  }
  updateSelectedGenerator();
  signalParametersChanged.emitSignal();
}

// A key that is not found is logged as an error, so callers test for an empty selection first to
// keep that ordinary state out of the log.
ConeBeamMetadata::GeneratorProperty* ConeBeamMetadata::p_generator(std::string const& key) {
  for (auto const& g : m_generators)
    if (g->name() == key)
      return g.get();
  Log::error(kCat, "Generator with key {} not found.", key);
  return nullptr;
}

ConeBeamMetadata::GeneratorProperty const* ConeBeamMetadata::p_generator(std::string const& key) const {
  return const_cast<ConeBeamMetadata*>(this)->p_generator(key);
}

ConeBeamMetadata::GeneratorProperty* ConeBeamMetadata::selectedGenerator() {
  if (!p_selectedGenerator.value())
    return nullptr;
  return p_generator(*p_selectedGenerator.value());
}

ConeBeamMetadata::GeneratorProperty const* ConeBeamMetadata::selectedGenerator() const {
  return const_cast<ConeBeamMetadata*>(this)->selectedGenerator();
}

// Nothing refreshes these attributes by itself; every change of the list has to be followed by
// this call. Keys "A-0" and "B-0" give the values "A-0,B-0".
void ConeBeamMetadata::updateSelectedGenerator() {
  p_selectedGenerator.setAttribute("read-only", m_generators.empty() ? "true" : "false");
  p_selectedGenerator.setAttribute("values", String::join(generatorKeys(), ","));
}

void ConeBeamMetadata::setParentData(Data const* data) {
  auto const* set = dynamic_cast<SharedImageSet const*>(data);
  // Starts as true so that a set without the property is accepted.
  bool topDown = true;
  if (set)
    set->properties()->param("topDown", topDown);
  if (set && topDown)
    m_parent = set;
  else
    Log::error(kCat, "SharedImageSet passed to ConeBeamMetadata is invalid.");
  // One link per metadata, whatever the number of calls.
  if (!m_selectionConnection)
    m_selectionConnection = p_selectedGenerator.signalValueChanged.connect(this, [this] { onSelectionChanged(); });
  // Applies a selection that was made before the set was known, such as one read by configure.
  applySelected();
}

void ConeBeamMetadata::onSelectionChanged() {
  // Renumbering happens once, and before the geometry is applied. Clearing the selection does not
  // use up that one time, and the flag is copied on assignment, so a copy does not renumber again.
  if (!persistentIndexReset && p_selectedGenerator.value() && m_parent) {
    GeometryUtils::resetPersistentIndexAndRange(*mutableParent());
    persistentIndexReset = true;
  }
  applySelected();
}

void ConeBeamMetadata::applySelected() {
  // The previously selected generator stops driving the frames.
  if (m_generatorConnection) {
    m_generatorConnection->disconnect();
    m_generatorConnection.reset();
  }
  if (!p_selectedGenerator.value() || !m_parent)
    return;
  GeneratorProperty* entry = p_generator(*p_selectedGenerator.value());
  if (!entry || !entry->value())
    return;
  // The link is made even when the set has no frames, so later changes of the generator are still
  // followed.
  m_generatorConnection = entry->signalValueChanged.connect(this, [this] { onGeneratorChanged(); });
  if (m_parent->size() > 0)
    applyGenerator(*entry->value());
}

void ConeBeamMetadata::onGeneratorChanged() {
  // However many changes arrive during a batch, they leave a single mark.
  if (m_updateDelayed > 0) {
    m_updatePending = true;
    return;
  }
  if (!m_parent || !p_selectedGenerator.value())
    return;
  GeneratorProperty* entry = p_generator(*p_selectedGenerator.value());
  if (!entry || !entry->value())
    return;
  if (!p_generatorUsesSelection.value()) {
    applyGenerator(*entry->value());
    return;
  }
  SharedImageSet& set = *mutableParent();
  Selection const selection = set.selection();
  // With 100 frames of which 3 and 7 are selected, only those two are computed and written, one
  // after the other; with an empty selection all 100 are.
  for (int i : selection.indices(set.size(), Selection::EmptyIsAll))
    GeometryUtils::applyFullGeometryRepresentation(set, entry->value()->computeFullGeometryRepresentation(set, i), i);
}

void ConeBeamMetadata::delayGeneratorUpdateBegin() { ++m_updateDelayed; }

void ConeBeamMetadata::delayGeneratorUpdateEnd() {
  // The counter never drops below zero, so an end without a begin does not disturb later batches.
  // After two begins, the first end leaves it at 1 and raises nothing.
  if (m_updateDelayed > 0)
    --m_updateDelayed;
  if (m_updateDelayed > 0 || !m_updatePending)
    return;
  // Cleared before the signal is raised, so that a mark set by a listener during the signal is not
  // lost.
  m_updatePending = false;
  if (GeneratorProperty const* selected = p_selectedGenerator.value() ? selectedGenerator() : nullptr)
    if (selected->value())
      selected->value()->signalParametersChanged.emitSignal();
}

void ConeBeamMetadata::enableModernGeometry() {
  // The flag changes even without a parent set; only the components need one.
  usingLegacyGeometry = false;
  if (!m_parent) {
    Log::error(kCat, "Parent data is not a SharedImageSet or is null.");
    return;
  }
  SharedImageSet& set = *mutableParent();
  for (int i = 0; i < set.size(); ++i) {
    SourceDataComponent::getOrCreate(set, i);
    DetectorDataComponent::getOrCreate(set, i);
  }
}

void ConeBeamMetadata::syncToModernGeometry() {
  if (!usingLegacyGeometry)
    return;
  // Must come before the generators are added, because addGenerator refuses them in legacy mode.
  enableModernGeometry();
  p_reconSize.setValue(m_geometry.reconSize);
  if (!m_parent) {
    Log::error(kCat, "Parent data is not a SharedImageSet or is null.");
    return;
  }
  SharedImageSet& set = *mutableParent();
  int const n = set.size();
  // This refers to the member's own list, so the matrices are cleared in a copy of the geometry
  // below; clearing them in the member would empty this list too.
  std::vector<Eigen::Matrix4d> const& motion = m_geometry.frameIsoMatrices;
  // The per-frame iso matrices become their own generator below; converting them here as well would apply
  // them twice.
  ConeBeamGeometry base = m_geometry;
  base.frameIsoMatrices.clear();
  GeometryUtils::applyFullGeometryRepresentation(set, GeometryUtils::convertConeBeamGeometryToPerFrameGeometry(base, n));
  if (m_geometry.useFanBeam)
    DetectorPropertiesDataComponent::getOrCreate(set).curvature.setValue(DetectorPropertiesDataComponent::FANFLAT);
  // A geometry given by explicit matrices gets no parametric generator; its frames keep the
  // converted components.
  if (!m_geometry.useMatrices)
    addGenerator(std::make_unique<ParametricGeometryGenerator>(m_geometry), true);
  if (!motion.empty()) {
    // Built after the base geometry has been written to the frames, on which its relative
    // transformations act.
    auto perFrame = std::make_unique<RelativePerFrameTransformationGenerator>(set);
    // The legacy matrices act just before the shared iso-matrix; in world reference that is iso^-1 * F * iso.
    Eigen::Matrix4d const iso = m_geometry.isoMatrix();
    // If iso turns by 90 degrees about z and F shifts by (1, 0, 0), the product iso^-1 * F * iso
    // shifts by (0, -1, 0). If iso is the identity, F remains as it is.
    Eigen::Matrix4d const isoInverse = iso.inverse();
    // Frames for which the generator offers no setup are skipped.
    for (int k = 0; k < static_cast<int>(motion.size()); ++k)
      if (auto* setup = perFrame->transformationSetup(k))
        (*setup)->p_transformation.setValue(isoInverse * motion[static_cast<size_t>(k)] * iso);
    // Added last and with its values complete, so it is applied once and ends up as the selected
    // generator; a parametric one added above stays in the list but no longer drives the frames.
    addGenerator(std::move(perFrame), true);
  }
}

}  // namespace Tessarin::CT
