/*
 * Forwards configuration and user actions to the cone-beam metadata of one image set, and repeats
 * the change signals of that metadata, its selected generator and the frames' components as its
 * own. The constructor wires the signals and registers the actions; selectionChanged then keeps
 * one connection to whichever generator is selected. While the set uses legacy geometry, reading
 * and writing a configuration stop after the base class's part, and the generator actions refuse
 * with an error. Reading applies the selection before the generator's values, because the
 * selection decides which generator receives them.
 */
#include "geometry/GeometryAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/String.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/GeometryUtils.h"
#include "geometry/SourceDataComponent.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.GeometryAlgorithm";
constexpr char const* kLegacyMessage = "This action is not available for legacy geometry.";
constexpr char const* kNoGenerator = "No generator selected.";
constexpr int kGeneratorKeyType = 137;
constexpr int kChoiceType = 9;

}  // namespace

GeometryAlgorithm::GeometryAlgorithm(SharedImageSet& set) : m_set(set) {
  auto emitOwn = [this] { signalParametersChanged.emitSignal(); };
  m_set.signalSelectionChanged.connect(this, emitOwn);
  // Components are looked up once, for the frames the set holds at construction; a frame without a
  // source or detector component is skipped.
  for (int i = 0; i < m_set.size(); ++i) {
    if (auto* s = SourceDataComponent::get(m_set, i)) s->signalParametersChanged.connect(this, emitOwn);
    if (auto* d = DetectorDataComponent::get(m_set, i)) d->signalParametersChanged.connect(this, emitOwn);
  }

  ConeBeamMetadata& m = metadata();
  loadMatrices.setAttribute("hidden", "true");
  plotRelativeTo.setParamType(kGeneratorKeyType);
  updateReadOnly();
  m.p_selectedGenerator.signalValueChanged.connect(this, [this] { selectionChanged(); });
  m.signalParametersChanged.connect(this, [this] { metadataChanged(); });
  // Run once by hand, since the connection above reports later changes only: a generator that is
  // already selected would otherwise stay unconnected.
  selectionChanged();

  generatorId.setParamType(kChoiceType);
  // The choices are a copy of the factory's types at construction. Registered types "a" and "b"
  // give "a,b,none"; "none" is the value that installGenerator refuses.
  generatorId.setAttribute("values", String::join(geometryGeneratorFactory().availableTypes(), ",") + ",none");

  // The action is offered only if the set is legacy at this moment.
  if (m.usingLegacyGeometry)
    registerAction("switchToModernGeometry", "Switch to modern geometry", [this] {
      metadata().syncToModernGeometry();
      // Reads the legacy flag afresh, so the plot parameters follow the state the switch has left.
      updateReadOnly();
      signalParametersChanged.emitSignal();
      return Success;
    });
  registerAction("installGenerator", "Install generator", [this]() -> Status {
    if (legacy()) return refuse(kLegacyMessage);
    if (generatorId.value() == "none") return refuse(kNoGenerator);
    auto generator = geometryGeneratorFactory().create(generatorId.value(), GeneratorSetArgument(std::cref(m_set)));
    if (!generator) {
      Log::error(kCategory, "Cannot create a generator of type '{}'.", generatorId.value());
      return Error;
    }
    // An empty result counts as failure. The generator has been moved away by then, so the message
    // takes the type from the parameter.
    if (metadata().addGenerator(std::move(generator), true, storeGeometrySnapshot.value()).empty()) {
      Log::error(kCategory, "The generator of type '{}' could not be installed.", generatorId.value());
      return Error;
    }
    return Success;
  });
  registerAction("applyGenerator", "Apply generator", [this]() -> Status {
    if (legacy()) return refuse(kLegacyMessage);
    if (!metadata().selectedGenerator()) return refuse(kNoGenerator);
    // Emits the selection's signal without changing its value, so that its listeners react as if
    // the generator had just been chosen. selectionChanged is one of them and reconnects to the
    // same generator.
    metadata().p_selectedGenerator.signalValueChanged.emitSignal();
    return Success;
  });
  registerAction("resetPersistentIndexAndRange", "Reset persistent index and range", [this]() -> Status {
    if (legacy()) return refuse(kLegacyMessage);
    GeometryUtils::resetPersistentIndexAndRange(m_set);
    return Success;
  });
  registerAction("removeSelectedGenerator", "Remove selected generator", [this]() -> Status {
    if (legacy()) return refuse(kLegacyMessage);
    auto const key = metadata().p_selectedGenerator.value();
    // Both tests are needed: a key may be set without a generator behind it, and the key is
    // dereferenced below.
    if (!metadata().selectedGenerator() || !key) return refuse(kNoGenerator);
    metadata().removeGenerator(*key);
    return Success;
  });
  registerAction("clearGenerators", "Clear generators", [this]() -> Status {
    if (legacy()) return refuse(kLegacyMessage);
    metadata().clearGenerators();
    // Resets the selection only if clearing has left a key behind.
    if (metadata().p_selectedGenerator.value()) metadata().p_selectedGenerator.setValue(std::nullopt);
    return Success;
  });
}

GeometryAlgorithm::~GeometryAlgorithm() = default;

// Looked up on each call instead of being cached. The metadata must exist; createCompatible checks
// that before it constructs an editor.
ConeBeamMetadata& GeometryAlgorithm::metadata() const { return *ConeBeamMetadata::get(m_set); }

bool GeometryAlgorithm::legacy() const { return metadata().usingLegacyGeometry; }

Algorithm::Status GeometryAlgorithm::refuse(char const* what) const {
  Log::error(kCategory, "{}", what);
  return Error;
}

void GeometryAlgorithm::updateReadOnly() {
  std::string const readOnly = legacy() ? "true" : "false";
  plotGeometry.setAttribute("read-only", readOnly);
  plotRelativeTo.setAttribute("read-only", readOnly);
}

void GeometryAlgorithm::selectionChanged() {
  // The former generator's connection has to go first, or its changes would still be reported as
  // changes of the current one. With nothing selected the connection stays empty.
  if (m_generatorConnection) m_generatorConnection->disconnect();
  m_generatorConnection.reset();
  if (auto* selected = metadata().selectedGenerator())
    m_generatorConnection = selected->signalValueChanged.connect(this, [this] { signalParametersChanged.emitSignal(); });
  updateReadOnly();
  signalParametersChanged.emitSignal();
}

void GeometryAlgorithm::metadataChanged() {
  // Brings the attributes of the generator selection over to plotRelativeTo, so both present the
  // same choices. Attributes that only plotRelativeTo has are left as they are.
  for (auto const& [name, value] : metadata().p_selectedGenerator.attributes()) plotRelativeTo.setAttribute(name, value);
  signalParametersChanged.emitSignal();
}

void GeometryAlgorithm::configure(Properties const* p) {
  if (!p) return;
  // The base class runs ahead of the legacy test, so the editor's own parameters are read for
  // either kind of geometry.
  Algorithm::configure(p);
  if (legacy()) return;
  ConeBeamMetadata& m = metadata();
  // Must come before selectedGenerator() is asked below; otherwise the block's values would go to
  // the previously selected generator.
  m.p_selectedGenerator.configure(p);
  m.p_generatorUsesSelection.configure(p);
  int const focus = m_set.focus();
  if (auto* s = SourceDataComponent::get(m_set, focus)) s->configure(p);
  if (auto* d = DetectorDataComponent::get(m_set, focus)) d->configure(p);
  if (auto* dp = DetectorPropertiesDataComponent::get(m_set)) dp->configure(p);
  // Begin and end form a pair around all writes to the generator. A return placed between them
  // would leave the metadata's updates delayed.
  m.delayGeneratorUpdateBegin();
  if (auto* selected = m.selectedGenerator()) {
    selected->configure(p);
    // The block's "id" names the generator's kind, which the selection fixed already: read, as configuration()
    // wrote it, so that a written configuration reads back whole.
    if (Properties const* block = p->subProperties(selected->name())) {
      std::string kind;
      block->param("id", kind);
    }
  }
  m.delayGeneratorUpdateEnd();
}

void GeometryAlgorithm::configuration(Properties* p) const {
  if (!p) return;
  Algorithm::configuration(p);
  if (legacy()) return;
  ConeBeamMetadata const& m = metadata();
  m.p_selectedGenerator.configuration(p);
  m.p_generatorUsesSelection.configuration(p);
  int const focus = m_set.focus();
  if (auto const* s = SourceDataComponent::get(std::as_const(m_set), focus)) s->configuration(p);
  if (auto const* d = DetectorDataComponent::get(std::as_const(m_set), focus)) d->configuration(p);
  if (auto const* dp = DetectorPropertiesDataComponent::get(std::as_const(m_set))) dp->configuration(p);
  if (auto const* selected = m.selectedGenerator()) {
    selected->configuration(p);
    // Pruning has to follow the generator's own writing, which produces the blocks. With frame 3
    // focused, "storedGeometry-2" is deleted and "storedGeometry-3" stays.
    prunePerFrameBlocks(*p, "transformationSetup-", focus);
    prunePerFrameBlocks(*p, "storedGeometry-", focus);
  }
}

void GeometryAlgorithm::prunePerFrameBlocks(Properties& p, std::string const& prefix, int keep) {
  for (Properties* child : p.subProperties()) {
    std::string const& name = child->name();
    // A name equal to the bare prefix has no suffix to parse, so it is treated as an ordinary
    // block and searched below. Blocks with a suffix are kept or deleted whole, without descending
    // into them.
    if (name.size() > prefix.size() && String::startsWith(name, prefix)) {
      // A suffix that is not a frame number is not a per-frame block: keep it.
      auto frame = String::parseNumber<int>(std::string_view(name).substr(prefix.size()));
      if (frame && *frame != keep) p.deleteSubProperty(child);
    } else {
      prunePerFrameBlocks(*child, prefix, keep);
    }
  }
}

bool GeometryAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  auto sets = data.getImages(Data::IMAGESET, Data::XRAY);
  // Single images are tried whenever the search for image sets does not give exactly one match, be
  // it none or several.
  if (sets.size() != 1) sets = data.getImages(Data::IMAGE, Data::XRAY);
  if (sets.size() != 1 || !ConeBeamMetadata::get(*sets[0])) return false;
  // A null out turns the call into a pure query. Otherwise the caller receives the new object as a
  // raw pointer; on failure *out is left untouched.
  if (out) *out = new GeometryAlgorithm(*sets[0]);
  return true;
}

}  // namespace Tessarin::CT
