#pragma once
// Feldkamp-Davis-Kress filtered backprojection.
//
// Every selected projection is weighted per pixel (scale s = pixel spacing magnified to the iso-centre, ray
// cosine, and on request short-scan and offset-detector redundancy weights), ramp-filtered row by row on the
// GPU (GlFourierFilter1D's kernel for spacing s) and back-projected with the projector's adjoint:
//   x = pi / N * sum_f A_f^T ramp(s * w_f * cos_f * b_f)
// optionally divided by N^-1 A^T w (voxels no weighted ray reaches keep their value). Subset mode works on
// blocks of "subsetSize" consecutive frames; whole-set mode filters every frame at once and keeps the
// filtered set in a small cache keyed by the projection set, its frames and the filter settings.
// The weighted projections are image expressions of the weight leaves (reconstruction/weights/
// GeometricLeaves.h) and the projections, bound to one frame at a time and evaluated on the GPU by the
// convolution filter, which ramp-filters them through the FFT (ConvolutionFilter, GL/GlConvolutionFilter).
// In subset mode frames held in memory are weighted and filtered on the CPU instead, by a few workers one pass
// of frames ahead of the backprojection, which then never waits for them.
// With offset-detector weights the filtered frames extend the detector on its short side so that it is
// symmetric about the principal point. Progress advances per filtered frame; a cancelled run stops after
// the current frame with status Cancelled.
#include "reconstruction/ConvolutionFilter.h"
#include "reconstruction/Solver.h"

#include "Lib/SharedImageSet.h"

#include "Core/Parameter.h"
#include "Core/Signal.h"

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}
namespace Tessarin::ImageMath {
class ExprBase;
}

namespace Tessarin::CT {

class GlFourierFilter1D;
class LinearResidual;
namespace fdk {
struct Plan;
}

/// The subset update x + U * v, v (a Variable of `channels` channels) standing for the adjoint's value.
std::shared_ptr<ImageMath::ExprBase> fdkUpdateExpression(SharedImageSet& x, double U, int channels);
/// The whole-set form U * v, written into x by the adjoint.
std::shared_ptr<ImageMath::ExprBase> fdkScaledExpression(double U, int channels);
/// x = x * N / D on every selected frame of x (all when none is selected); voxels with D = 0, which no
/// weighted ray reaches, keep their value. D is float or half float (a count of views, N then carrying the
/// count's weight).
/// With a positive `full` (the D of a voxel that every weighted ray reaches) a D above 0 but below a small
/// share of it is not divided by: such voxels get the scale without normalisation, x * N / full, or 0 with
/// `zeroUntrusted`. Returns how many voxels that were, or -1 (logged) when a volume could not be written or
/// its D (of another grid) cannot be read.
[[nodiscard]] long fdkNormalize(SharedImageSet& x, SharedImageSet const& D, double N, double full = 0.0,
                                bool zeroUntrusted = false);
/// The share of `full` below which fdkNormalize does not divide.
inline constexpr double kTrustedWeightShare = 0.5;

/// Filtered projection sets of whole-set FDK runs, least recently used first out. An entry matches when the
/// set, its frames (the image objects) and the filter settings are the ones it was made from, and no frame
/// or pose change was signalled since; a deleted set's entry never matches again (another set may take its
/// address). The cache owns its results and hands out borrowed pointers, valid until the entry goes.
class FDKFilterCache {
public:
  FDKFilterCache();
  ~FDKFilterCache();
  void setCapacity(int n);
  int capacity() const { return m_capacity; }
  int size() const { return static_cast<int>(m_entries.size()); }
  /// The cached result, or null.
  SharedImageSet const* find(SharedImageSet const& set, std::string const& settings);
  /// Stores a result (replacing an outdated one for the same set) and returns it.
  SharedImageSet const* insert(SharedImageSet const& set, std::string const& settings,
                               std::unique_ptr<SharedImageSet> result);
  /// True when a valid result for the set (with its current frames) is held, whatever its settings.
  bool contains(SharedImageSet const& set) const;
  /// Empties the cache without signalling evictions; the capacity and connections stay.
  void clear();

  /// Emitted with the set whose entry was dropped to make room (after its result is destroyed).
  Signal<SharedImageSet const*> signalEvicted;

private:
  struct Entry;
  void trim();
  void purge();
  std::list<std::unique_ptr<Entry>> m_entries;  // most recently used first
  int m_capacity = 1;
};

class FDK : public Solver {
public:
  enum AdditionalWeights : int { None = 0, Parker = 1, Wang = 2, ParkerWang = 3 };

  explicit FDK(OptimizationProblem& problem);
  ~FDK() override;

  static bool isCompatible(OptimizationProblem const& problem);
  float defaultInitValue() const override { return 0.0f; }
  /// Each frame is weighted and filtered once, on the GPU frame by frame.
  bool readsProjectionsOnce() const override { return true; }

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  GlFourierFilter1D* rampFilter() { return m_filter.get(); }
  FDKFilterCache& filterCache() { return m_cache; }
  ConvolutionFilter& convolution() { return m_convolution; }
  /// Test hook: called on the filter workers with each frame's index before they weight and filter it.
  void setWorkerHook(std::function<void(int)> hook) { m_workerHook = std::move(hook); }
  /// Test hook: whether short-scan weights may be normalised from one slice where every slice has the same (on).
  void setPlanarNormaliser(bool allowed) { m_planarNormaliser = allowed; }
  /// Test hook: whether redundancy weights may be normalised in the passes that back-project the filtered
  /// frames (on); off, they take a backprojection of their own.
  void setFusedNormaliser(bool allowed) { m_fusedNormaliser = allowed; }
  /// Test hook: whether a grid whose rotation axis runs along its x or y is reconstructed in the same box turned
  /// so that the axis is its z, where the fast paths hold (on).
  void setTurnedGrid(bool allowed) { m_turnedGrid = allowed; }

  /// What the last successful solve did: the grid's axis the rotation axis runs along (0, 1, 2; -1 for none),
  /// whether the grid was reconstructed turned, the normaliser taken, the columns the frames were padded by and
  /// how many voxels too few weighted rays reached to be normalised.
  struct Report {
    int axis = -1;
    bool turned = false;
    std::string normaliser;
    int padLeft = 0, padRight = 0;
    long untrusted = 0;
  };
  Report const& lastReport() const { return m_report; }

  Parameter<int> p_subsetSize{"subsetSize", 100, this};
  Parameter<int> p_filterCacheMaxCost{"filterCacheMaxCost", 0, this};
  Parameter<int> p_additionalWeights{"additionalWeights", 0, this};
  Parameter<bool> p_normalize{"normalize", true, this};

protected:
  Status solveImpl(Progress* progress) override;

private:
  using Plan = fdk::Plan;
  std::string filterSettingsKey(double scale) const;
  // The stages of a solve, in order, each in a file of its own (FDKPlan.h lists them).
  /// Checks the input; the geometry's scales, the paddings, the grid to write and the blocks of frames.
  Status planPasses(Plan& p);
  Status prepareGrid(Plan& p);
  /// The ramp kernel and the weights' leaves.
  Status prepareWeightsAndFilter(Plan& p);
  /// Chooses the normaliser and makes it, back-projecting the weights where they take a pass of their own.
  Status prepareNormaliser(Plan& p);
  void chooseNormaliser(Plan& p) const;
  std::optional<std::pair<int, int>> slabsCovered(Plan const& p) const;
  Status backprojectWeights(Plan& p);
  /// Weights, filters and back-projects the frames, block by block or the whole set at once.
  Status backprojectFrames(Plan& p);
  Status filterWholeSet(Plan& p, ImageMath::ExprBase const& e, std::shared_ptr<SharedImage> const& blank);
  Status backprojectBlocks(Plan& p, std::shared_ptr<ImageMath::ExprBase> const& e,
                           std::shared_ptr<SharedImage> const& blank);
  /// Divides by the normaliser; `untrusted` counts the voxels too few weighted rays reach.
  Status normalise(Plan& p, long& untrusted);
  /// Writes a turned grid back into the problem's.
  Status turnBack(Plan& p);
  void report(Plan const& p, long untrusted);

  SharedImageSet m_emptySet;  // the convolution's set when the problem has no projections
  LinearResidual const* m_residual = nullptr;
  ConvolutionFilter m_convolution;
  std::unique_ptr<GlFourierFilter1D> m_filter;
  FDKFilterCache m_cache;
  std::vector<std::shared_ptr<SignalConnection>> m_connections;
  std::function<void(int)> m_workerHook;
  bool m_planarNormaliser = true;
  bool m_fusedNormaliser = true;
  bool m_turnedGrid = true;
  Report m_report;
};

}  // namespace Tessarin::CT
