#pragma once
// Set-up shared by the ordered-subsets solvers (SART, SQS, MLEM).
#include "reconstruction/IterativeSolver.h"
#include "reconstruction/ScopedSelection.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/Status.h"

#include "Lib/Selection.h"

#include <memory>
#include <optional>
#include <vector>

namespace Tessarin {
class Progress;
class SharedImageSet;
}
namespace Tessarin::CT {
class CBCTProjector;
}

namespace Tessarin::CT::detail {

/// Uploads every image of the set when this thread has a current GL context, so that the solvers'
/// expressions and the projector run on the GPU; without a context nothing happens.
void makeResident(SharedImageSet const& set);

/// Success when the set has images and every one holds float pixels; else WrongInput with a log line in
/// `category` naming the first other frame. The CPU kernels read every operand at the pixel type of their
/// float work sets, so projections of other types would be skipped there.
Status requireFloatFrames(SharedImageSet const* set, char const* category);

/// The number of frames of the largest subset; 0 for none.
int largestSubset(std::vector<Selection> const& subsets);

/// The relaxation factor frames / |subset|. An empty subset gives WrongInput and a log line in `category`.
Status subsetFactor(int frames, Selection const& subset, char const* category, double& factor);

/// What SART and MLEM need before their first subset: the data term's operator and projections, the subsets
/// and the number of frames taking part (selected frames, all when none is selected).
struct DataTermRun {
  LinearOperator const* A = nullptr;
  SharedImageSet const* b = nullptr;
  std::vector<Selection> subsets;
  int frames = 0;
};

/// Fills `run` and makes x and b resident. WrongInput with "Problem not suitable for <name>." (level 4,
/// `category`) when `suitable` is false, the problem is a development problem, or the data term lacks an
/// operator or projections; WrongInput (logged) for non-float projections or a meaningless subset size.
Status prepareDataTermRun(IterativeOSSolver const& solver, bool suitable, bool developmentProblem,
                          char const* category, char const* name, DataTermRun& run);

/// The start of a SART or MLEM subset step: factor = run.frames / |S|; S becomes the selection of b (the
/// driver restores b's when the run ends) and, while `guard` lives, of the pooled container, whose pool is
/// then bound to the frames of S.
Status enterSubset(Selection const& S, DataTermRun const& run, SparseSharedImageSet const& pool, char const* category,
                   double& factor, std::optional<ScopedSelectionGuard>& guard);

/// While alive, the operator (when it is the GPU projector) watches `progress` for cancellation between its
/// frames, passes and slice draws: a solver's step then ends with status 3 within a pass of the projector
/// instead of after the whole step. The projector's output is dropped then (the solve ends cancelled).
class WatchCancellation {
public:
  WatchCancellation(LinearOperator const* A, Progress const* progress);
  ~WatchCancellation();
  WatchCancellation(WatchCancellation const&) = delete;
  WatchCancellation& operator=(WatchCancellation const&) = delete;

private:
  CBCTProjector const* m_projector = nullptr;
  Progress const* m_before = nullptr;
};

/// While alive, the operator (when it is a cone-beam projector) steps `progress` from its own passes (per frame
/// forwards, per pass backwards) and looks for a cancellation between them, for a pass whose output is a new set
/// the caller drops on a cancellation: a solver's set-up (the sums of ones), which runs a whole pass before the
/// first step. With a null progress nothing changes.
class LendProgress {
public:
  LendProgress(LinearOperator const& A, Progress* progress);
  ~LendProgress();
  LendProgress(LendProgress const&) = delete;
  LendProgress& operator=(LendProgress const&) = delete;

private:
  CBCTProjector const* m_projector = nullptr;
  Progress* m_before = nullptr;
};

/// A work set shaped like `like` (its pixel type, identity intensity mapping), resident on the GPU, holding
/// A^T 1 over the selected frames of b. Null, with the operator's status in `status`, when that fails.
/// `progress` (may be null) is lent to the operator for the pass (LendProgress): stepped and watched.
std::unique_ptr<SharedImageSet> backProjectedOnes(LinearOperator const& A, SharedImageSet const& b,
                                                  SharedImageSet const& like, Status& status,
                                                  Progress* progress = nullptr);

/// A^T 1 like backProjectedOnes, from the projector's closed form where it has one for these sets (float
/// volumes; equal to the backprojection of ones up to float rounding), else by that backprojection. Either
/// way `progress` is stepped and a cancellation of it ends the sums within a frame: null, status Cancelled.
std::unique_ptr<SharedImageSet> columnSumsOfOnes(LinearOperator const& A, SharedImageSet const& b,
                                                 SharedImageSet const& like, Status& status,
                                                 Progress* progress = nullptr);

/// A 1 over the selected frames of b from the selected volumes of x: a float set shaped like b's frames,
/// resident on the GPU, from the projector's closed form where it has one, else by the forward projection
/// of ones. Null, with the operator's status in `status`, when that fails. `progress` as for columnSumsOfOnes.
std::unique_ptr<SharedImageSet> rowSumsOfOnes(LinearOperator const& A, SharedImageSet const& x,
                                              SharedImageSet const& b, Status& status, Progress* progress = nullptr);

}  // namespace Tessarin::CT::detail
