#pragma once
// X-ray 2D-3D registration driver: registers a CT volume to X-ray shots on the legacy geometry by driving one
// Gl2D3DRegistration (Global mode, DRR and projection masks, local NCC over 15 x 15 windows) per resolution level.
//
// Levels: level 0 is the shot set, level i >= 1 a copy whose frames are level i of an ImagePyramid of each
// shot (2^i smaller, same physical extent), with its own copy of the shots' geometry. Creating or configuring
// the driver works on no data: `prepare` compounds a volume set, builds the pyramids, the level copies, their
// registrations, masks and weights, once (and again when "numResolutionLevels" changes after it); `compute`,
// `initialize` and the panel's opening call it. Until then `numLevels` is 1 and the levels above 0 are null.
// `compute` prepares, initialises the pose when not done yet, optimises the coarsest level, copies its geometry
// into the shots, optimises level 0, renders the final DRRs and records the pose: levels 1 .. L-2 are only
// optimised interactively (`saveOptimizationResult`). A failed or cancelled level, or preparation, ends `compute`
// with that status and records nothing.
// Pose record: the volume's TransformationStashDataComponent gets "xray2d3d_<anatomy>_orig" at construction (at
// `prepare` for a volume made then), "_init" at `initialize` and "_reg" at `finalizeRegistration`, one matrix per
// volume frame: O_k D^-1 with D = S^-1 G.isoMatrix(), S the iso-matrix the level-0 registration started from.
// History: an entry (XRay2D3DRegistrationHistoryEntry) at construction (Original), initialisation and
// finalisation; `loadHistory` restores geometry, masks and initialisation input. The configuration holds the
// parameters, the current state ("Volume", "Initialization", Shot<i>), "NestedGl2D3DRegistration" and
// "History"; a bad "currentResolutionLevel" or "Shot<N>" refuses the whole configuration.
// Tests: tests/registration/XRay2D3DRegistrationTest.cpp.
#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/Algorithm.h"
#include "Lib/InPlaceWrites.h"
#include "Lib/Progress.h"
#include "reconstruction/ScopedSelection.h"
#include "registration/XRay2D3DRegistrationHistoryEntry.h"
#include "registration/XRay2D3DRegistrationInitialization.h"

#include <Eigen/Core>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Tessarin {
class ImagePyramid;
class MaskEditor;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamGeometryAlgorithm;
class Gl2D3DRegistration;
class XRay2D3DRegistrationInitializationKeyPoints;
class XRay2D3DRegistrationInitializationPointDirection;

class XRay2D3DRegistrationAlgorithm : public Algorithm, public SignalReceiver, public InPlaceWriter {
public:
  enum InitializationMode : int { NOOP = 0, PointDirection = 1, KeyPoints = 2, Custom = 3 };
  using HistoryEntry = XRay2D3DRegistrationHistoryEntry;

  XRay2D3DRegistrationAlgorithm(SharedImageSet& shots, SharedImageSet& volume);
  XRay2D3DRegistrationAlgorithm(std::unique_ptr<SharedImageSet> shots, SharedImageSet& volume);
  ~XRay2D3DRegistrationAlgorithm() override;

  /// A CT volume (set) and one X-ray shot set with cone-beam metadata and at least one frame.
  static bool createCompatible(DataList const& data, Algorithm** out);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  OwningDataList takeOutput() override;
  /// The shots' geometry, that of every level's copy, and the volume's components (the initialisation and
  /// the end of a run record into its pose stash).
  InPlaceWrites writtenInPlace() const override;
  bool survivesDataDeletion(Data const* data) const override;

  /// Does the work on the data that the levels need (see above), reading the cancel between the volume and
  /// every shot; false when cancelled or failed (a multi-frame volume that cannot be compounded),
  /// leaving nothing half-built. Cheap once done.
  bool prepare();
  bool isPrepared() const { return m_volumePrepared && m_levelsBuilt; }
  /// Run by `prepare` before anything else, for the work its data needs first (an embedding driver's synthetic
  /// CT, a converted pair's own copy of its frames); false stops it.
  void setDataPreparation(std::function<bool()> prepareData) { m_prepareData = std::move(prepareData); }

  virtual bool initialize();
  virtual bool canInitialize();
  void finalizeRegistration();

  Eigen::Vector3d rotationCenter() const;
  void setRotationCenter(Eigen::Vector3d const& c);

  void updateMasks(std::optional<int> shot = std::nullopt);
  void updateWeights();
  void saveOptimizationResult();
  /// Null outside 0 .. levels - 1.
  Gl2D3DRegistration* nestedRegAlg(int level) const;
  SharedImageSet* ownedShotsWithGeom(int level) const;
  int numLevels() const { return int(m_nestedRegAlgs.size()); }

  void setCustomInitialization(std::unique_ptr<XRay2D3DRegistrationInitialization>&& init);
  XRay2D3DRegistrationInitializationPointDirection* initPointDirection() const;
  XRay2D3DRegistrationInitializationKeyPoints* initKeyPoints() const;

  ConeBeamGeometry& shotsWithGeomGeom();
  ConeBeamGeometry const& shotsWithGeomGeom() const;
  SharedImageSet& shots() const { return *m_shotsWithGeom; }
  SharedImageSet& volume() const { return *m_volume; }
  SharedImageSet* registrationVolume() const { return m_registrationVolume; }
  int numShots() const { return m_numShots; }
  MaskEditor* maskEditor() const { return m_maskEditor.get(); }
  ConeBeamGeometryAlgorithm* geometryAlgorithm() const { return m_geometryAlgorithm.get(); }
  std::optional<ConeBeamGeometry> const& initializedGeometry() const { return m_initializedGeometry; }
  /// Saves the shots' selection; restored (signal blocked) when the guard ends.
  detail::ScopedSelectionGuard scopedShotSelection() const;

  std::deque<HistoryEntry>& history() { return m_history; }
  std::deque<HistoryEntry> const& history() const { return m_history; }
  int maxHistoryId() const;
  HistoryEntry currentConfigurationToHistoryEntry(HistoryEntry::ComputationPhase phase) const;
  int saveCurrentConfigurationToHistory(HistoryEntry::ComputationPhase phase);
  bool loadHistory(HistoryEntry const& entry, bool resetMissingMasks);
  bool loadHistory(int id);

  /// The stash entry names: "xray2d3d_" + anatomy name + suffix.
  std::string stashName(std::string const& suffix) const;

  Parameter<std::string> p_anatomyName{"anatomyName", "", this};
  Parameter<int> p_numResolutionLevels{"numResolutionLevels", 3, this};
  Parameter<int> p_currentResolutionLevel{"currentResolutionLevel", 1, this};
  Parameter<InitializationMode> p_initializationMode{"initializationMode", NOOP, this};
  Parameter<bool> p_initialized{"initialized", false, this};

  Signal<> geometryChanged;
  Signal<int> resolutionLevelChanged;
  Signal<> masksChanged;
  Signal<> historyChanged;

  Parameter<int> p_currentHistoryEntry{"currentHistoryEntry", 0, this};

private:
  void construct();
  void rebuildResolutionLevels();
  bool buildResolutionLevels(Progress::Task& task);
  bool compoundVolume();
  void recordOriginal();
  void installPosePenalty();
  void recordStash(std::string const& suffix);
  void setDrrModeAll(int mode);
  bool checkConfiguration(Properties const& p) const;

  int m_numShots = 0;
  std::array<std::unique_ptr<XRay2D3DRegistrationInitialization>, 4> m_initializations;
  SharedImageSet* m_volume;
  SharedImageSet* m_registrationVolume;
  std::unique_ptr<SharedImageSet> m_compoundedVolume;
  std::unique_ptr<ConeBeamGeometryAlgorithm> m_geometryAlgorithm;
  std::unique_ptr<MaskEditor> m_maskEditor;
  std::vector<std::unique_ptr<ImagePyramid>> m_shotPyramids;
  std::vector<std::unique_ptr<ImagePyramid>> m_weightPyramids;
  std::vector<std::unique_ptr<Gl2D3DRegistration>> m_nestedRegAlgs;
  std::vector<std::unique_ptr<SharedImageSet>> m_ownedShotsWithGeom;
  SharedImageSet* m_shotsWithGeom;
  std::optional<ConeBeamGeometry> m_initializedGeometry;
  std::deque<HistoryEntry> m_history;
  bool m_propagatingConfig = false;
  std::function<bool()> m_prepareData;
  bool m_volumePrepared = false;
  bool m_levelsBuilt = false;
  /// Whether "_orig" holds the volume's frames: a volume made by `prepare` has none at construction.
  bool m_originalRecorded = false;
};

}  // namespace Tessarin::CT
