#pragma once
// The reconstruction the host runs ("Reconstruction", "CT;CT Reconstruction"): one cone-beam projection set
// in, one volume set out. Choosing "problem" by name builds a GlCBCTProjector between the output volume and
// the projections and asks the problem factory for that problem over it; choosing "solver" asks the solver
// factory for a solver over the problem. compute() brings the volume up to date with its descriptor and runs
// the solver. Optionally the output set carries a coarser outer-region image (image 1) around the main
// volume for region-of-interest reconstruction; a cropping mask on it hides the voxels the main volume covers.
//
// Names the factories do not know (a stored configuration from another build) reset the choice to "none"
// with an error line, and compute() then ends with status 2 until a valid name is chosen.
//
// Configuration: "problem", "solver", "regionOfInterestEnabled", "shiftAndScale", then the solver's keys;
// blocks "OptimizationProblem" (the problem), "VolumeDescriptor" and "ROIVolumeDescriptor" (descriptor keys
// "type" (pixel type code), "width", "height", "slices", "channels", "spacing", "shift", "scale", "metric",
// and "center", the world translation).
// Image 0 of the output is made at the first change of the volume geometry or at compute, whichever comes
// first (with an initial volume: at construction). Needs the OpenGL context current wherever the volume is
// (re)built: construction, configure, compute.
// Tests: tests/reconstruction/ReconstructionAlgorithmTest.cpp.
#include "reconstruction/OptimizationProblem.h"
#include "reconstruction/Solver.h"

#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/Algorithm.h"
#include "Lib/ImageDescriptorWorld.h"
#include "Lib/CroppingMask.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ReconstructionAlgorithm : public Algorithm, public SignalReceiver {
public:
  /// `projections` must carry ConeBeamMetadata. `initialVolume` (may be null) is cloned into the output;
  /// with two images its second is the outer region.
  ReconstructionAlgorithm(SharedImageSet& projections, SharedImageSet* initialVolume);
  ~ReconstructionAlgorithm() override;

  /// One or two items: cone-beam projections (image set, X-ray) and optionally a volume.
  static bool createCompatible(DataList const& data, Algorithm** algorithm);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  void compute() override;
  /// The output set, once; the algorithm keeps using it afterwards.
  OwningDataList takeOutput() override;
  bool survivesDataDeletion(Data const* data) const override;

  SharedImageSet* reconstruction() const { return m_output; }
  SharedImageSet const& measurements() const { return m_projections; }
  /// The volume the algorithm was created with (cloned into the output), or null.
  SharedImageSet* initialVolume() const { return m_initialVolume; }
  OptimizationProblem* problem() const { return m_problem.get(); }
  Solver* solver() const { return m_solver.get(); }

  ImageDescriptorWorld const& volumeDescriptor() const { return m_volumeDescriptor; }
  ImageDescriptorWorld const& outerRegionVolumeDescriptor() const { return m_outerDescriptor; }
  /// Replaces the volume geometry (nothing when approximately equal); rebuilds now or at the next compute.
  void setVolumeDescriptor(ImageDescriptorWorld const& d, bool deferred = false);
  void setOuterRegionVolumeDescriptor(ImageDescriptorWorld const& d, bool deferred = false);
  void updateVolume();
  void updateRegionOfInterestVolume();
  /// The output's frames were put back as they were before a run that did not succeed: a grid set since is
  /// built at the next compute.
  void outputPutBack();

  Parameter<std::string> p_problem{"problem", "none", this};
  Parameter<std::string> p_solver{"solver", "none", this};
  Parameter<bool> p_regionOfInterestEnabled{"regionOfInterestEnabled", false, this};
  Parameter<Eigen::Vector2d> p_shiftAndScale{"shiftAndScale", Eigen::Vector2d(0, 1), this};

  Signal<> volumeGeometryChanged;

private:
  void onProblemChanged();
  void onSolverChanged();
  void onRegionOfInterestChanged();
  void setSolverValueSilently(std::string const& name);
  void writeDescriptorBlock(Properties& block, ImageDescriptorWorld const& d, bool readOnly) const;

  ImageDescriptorWorld m_volumeDescriptor;
  ImageDescriptorWorld m_outerDescriptor;
  bool m_volumeDirty = false;
  bool m_computed = false;  ///< compute has run at least once
  bool m_outerDirty = false;
  std::unique_ptr<OptimizationProblem> m_problem;
  std::unique_ptr<Solver> m_solver;
  SharedImageSet& m_projections;
  SharedImageSet* m_initialVolume;
  std::unique_ptr<SharedImageSet> m_ownedOutput;
  SharedImageSet* m_output = nullptr;
  /// Per output image, the initial volume's CPU pixels it starts over until a run copies them or takes them.
  std::vector<std::weak_ptr<MemImage>> m_sharedStart;
  std::string m_badChoice;  // why a stored problem or solver name was refused; cleared by a valid choice
  std::string m_badGrid;    // why the last configuration's volume grid was refused (the key and value)
  std::string m_badMapping;  // why the last configuration's "shiftAndScale" was refused
  std::optional<ImageDescriptorWorld> m_defaultGrid;  // the grid made without an initial volume, before any is set
  double m_level = 0.0;
  double m_window = 1.0;
};

namespace detail {
/// Reads a descriptor block ("type", "width", "height", "slices", "channels", "spacing", "shift", "scale",
/// "metric"); missing keys keep the values of d. "center" is not read here. A size below one voxel or a
/// spacing that is not positive and finite, a channel count outside 1 to 4 or an unknown pixel type code keeps
/// the old value and is returned as the refusal (key, value, block); empty when every value was taken. With
/// markRefused the refused keys are marked in the block (Properties::refuseParam).
std::string configureDescriptor(ImageDescriptor& d, Properties const& block, bool markRefused = true);
void writeDescriptor(ImageDescriptor const& d, Properties& block);
}  // namespace detail

}  // namespace Tessarin::CT
