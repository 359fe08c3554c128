#pragma once
// The data component that makes an image set a cone-beam projection set.
//
// It always owns the legacy parametric ConeBeamGeometry and may hold an ordered, keyed list of geometry
// generators ("<id>-<n>") of which one is selected; the legacy flag ("usingLegacyGeometry") tells which of
// the two the set's consumers use. Further settings: reconstruction size, intensity mode (kept tied to i0:
// 0 while i0 > 0, else 1), global scaling, i0, source folder, and whether a generator change recomputes
// only the selected frames.
//
// Property-tree layout written by configuration(): "selectedGenerator", "generatorUsesSelection",
// "reconSize", "intensityMode", "globalScaling", "i0", "folder", one child block per generator named by its
// key, the child block "Geometry" (legacy geometry, with "intensityScale" = 0.5 / globalScaling unless
// that is 1), "usingLegacyGeometry", "numGenerators" (hidden). configure() reads it back; a "Recon3DPars"
// block stands in for a missing "Geometry" block (deprecated).
//
// Copies hold clones of every generator under the same keys, whatever the mode, so the selection always
// names an entry of the copy. Tests: tests/geometry/ConeBeamMetadataTest.cpp.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/DataComponent.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/GeometryGenerator.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConeBeamMetadata : public DataComponent<ConeBeamMetadata>,
                         public DataComponentWithParentInterface,
                         public SignalReceiver {
public:
  enum IntensityMode : int { Intensity = 0, LineIntegral = 1 };
  using GeneratorProperty = SubProperty<std::unique_ptr<GeometryGenerator>>;

  ConeBeamMetadata();
  ConeBeamMetadata(ConeBeamMetadata const& other);
  ConeBeamMetadata& operator=(ConeBeamMetadata const& other);
  ~ConeBeamMetadata() override;
  bool operator==(ConeBeamMetadata const& other) const;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  std::string id() const override { return "ConeBeamMetadata"; }

  /// The set's metadata (exact type match in the set's own list), or null.
  static ConeBeamMetadata* get(SharedImageSet& set);
  static ConeBeamMetadata const* get(SharedImageSet const& set);

  ConeBeamGeometry& geometry() { return m_geometry; }
  ConeBeamGeometry const& geometry() const { return m_geometry; }

  /// Adds the generator under the first free key "<id>-<n>"; with select, selects it and applies its
  /// geometry to the parent set. Returns the key, or the empty text when nothing was added (no generator,
  /// legacy mode, or select without a parent set).
  std::string addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select);
  /// The same within one change notification, first adding a snapshot of the set's current geometry when
  /// storeGeometrySnapshot is set. Needs a parent set.
  std::string addGenerator(std::unique_ptr<GeometryGenerator> generator, bool select, bool storeGeometrySnapshot);
  void removeGenerator(std::string const& key);
  void clearGenerators();
  /// The entry of that key, or null (logged).
  GeneratorProperty* p_generator(std::string const& key);
  GeneratorProperty const* p_generator(std::string const& key) const;
  /// The selected entry, or null when nothing is selected or the key is not in the list.
  GeneratorProperty* selectedGenerator();
  GeneratorProperty const* selectedGenerator() const;
  /// Refreshes the "values" (keys joined by ",") and "read-only" attributes of the selection.
  void updateSelectedGenerator();
  /// Keys in list order.
  std::vector<std::string> generatorKeys() const;
  int numGenerators() const { return static_cast<int>(m_generators.size()); }
  /// Installs the link from "i0" to "intensityMode".
  void connectSignals();

  /// Accepts an image set whose "topDown" property is true or absent (anything else is logged and the
  /// parent stays), then links the selection to the frames and applies the selected generator.
  ///
  /// Generator application: selecting a key (the first time also renumbering the frames' persistent index
  /// and range) recomputes every frame from the selected generator; a parameter change of the selected
  /// generator recomputes every frame, or with "generatorUsesSelection" only the frames the set's selection
  /// admits (every frame for an empty selection). Only the selected generator is linked: a generator that is
  /// no longer selected never rewrites the frames.
  void setParentData(Data const* data) override;
  SharedImageSet const* parentSet() const { return m_parent; }

  /// Batches parameter changes of the selected generator: while delayed a change only marks an update as
  /// pending; the end of the outermost batch raises the selected generator's change once when one is
  /// pending. Batches nest.
  void delayGeneratorUpdateBegin();
  void delayGeneratorUpdateEnd();
  bool generatorUpdatePending() const { return m_updatePending; }

  /// Leaves the legacy mode; every frame gets source and detector components (existing ones are kept).
  void enableModernGeometry();
  /// Returns to the legacy mode; generators and components stay.
  void disableModernGeometry() { usingLegacyGeometry = true; }
  /// Converts the legacy geometry into per-frame components and, where the legacy geometry calls for them,
  /// a selected parametric generator and a per-frame transformation generator for the per-frame iso
  /// matrices. Does nothing outside the legacy mode.
  void syncToModernGeometry();

  Parameter<std::optional<std::string>> p_selectedGenerator{"selectedGenerator", std::nullopt, this};
  Parameter<bool> p_generatorUsesSelection{"generatorUsesSelection", true, this};
  Parameter<double> p_reconSize{"reconSize", 0.0, this};
  Parameter<IntensityMode> p_intensityMode{"intensityMode", LineIntegral, this};
  Parameter<double> p_globalScaling{"globalScaling", 1.0, this};
  Parameter<double> p_i0{"i0", 0.0, this};
  Parameter<std::string> p_folder{"folder", std::string(), this};

  /// True while the legacy geometry is the set's geometry.
  bool usingLegacyGeometry = true;
  /// Set when the persistent indices of the frames were reset (generator application).
  bool persistentIndexReset = false;

private:
  void initialise();
  GeneratorProperty* appendEntry(std::string const& key, std::unique_ptr<GeometryGenerator> generator);
  void applyGenerator(GeometryGenerator const& generator);
  SharedImageSet* mutableParent() const { return const_cast<SharedImageSet*>(m_parent); }
  void onSelectionChanged();
  void applySelected();
  void onGeneratorChanged();

  std::vector<std::unique_ptr<GeneratorProperty>> m_generators;
  ConeBeamGeometry m_geometry;
  SharedImageSet const* m_parent = nullptr;
  int m_updateDelayed = 0;
  bool m_updatePending = false;
  std::shared_ptr<SignalConnection> m_i0Connection;
  std::shared_ptr<SignalConnection> m_selectionConnection;
  std::shared_ptr<SignalConnection> m_generatorConnection;
};

}  // namespace Tessarin::CT
