#pragma once
// The cone-beam system matrix on the GPU: forward projection (ray-driven line integrals of the selected
// volumes along every selected frame's rays) and its adjoint (voxel-driven backprojection in passes of
// up to B frames, B = two texture units fewer than the GPU samples at once). Both run on the thread whose
// OpenGL context is current and return a Status (0, 2 wrong input, 4 GL or processing failure).
//
// Geometry: frame f and volume image v meet through P = T * G_f * M_v, where M_v is the volume's
// image-to-world matrix, G_f the frame's world-to-clip matrix and T the map from clip space to
// normalised detector coordinates with the origin at the top-left (u, v in [0, 1]).
//
// Partial results are accumulated by additive blending into a float target that no pass samples; a
// target other than a float image with identity shift and scale receives its values from a float
// temporary afterwards.
//
// Output expressions (a Variable standing for the result): into a plain float output, without a progress,
// the programs apply one through the "exprOut" include where they write, when each output image is drawn in
// one pass (forward: one volume; adjoint: all frames in one pass, no localisation) or, across the adjoint's
// passes, when it only adds a term to the output. Otherwise the passes add into the output or, where the
// expression reads the output otherwise (or with a progress, or several volumes through an additive update),
// into a float temporary, and the expression is evaluated from there afterwards.
//
// Input expressions (cloned; the caller's is left as it is): one that only reads the input as stored is the
// input; another one with a GPU form of one channel goes into the programs through the "exprIn" include
// (GlProjectorExpression.h): the forward projection samples it along its rays (its values at the voxel
// centres, interpolated as the volume's would be), the backprojection draws it into its frame stack, with no
// copy of the input. Beside a shown mask or deformation
// of the input, or without a GPU form, it is evaluated into a float set first.
//
// Input volumes are sampled as stored, whatever their pixel type (8, 16 and 32-bit volumes with their shift and
// scale included): no float copy. Masks and deformations: the input side goes into the programs through the
// "maskIn" and "deformIn" includes (the input as its deformation shows it, x -> stored value at x + d(x), and 0
// outside its masks; see GlProjectorInput.h). The forward projection evaluates both at every sample of its
// rays, with no copy of the volume; projection frames are drawn as shown into the backprojection's frame stack,
// where only a mask that reads pixel values, or frames not stored as float, take a float copy first. The output side goes into the programs through the "maskOut" include (outside the output's mask the result is 0) and the "deformOut" include
// (the inverse of the output's deformation moves the point each pixel or voxel is computed at). An output
// deformation that cannot be inverted fails the call with status 4.
//
// Progress and cancellation: with a progress object set, the forward projection steps per frame and the
// backprojection per pass; both look for a cancellation between frames, passes and slice draws. A
// cancelled call returns status 3: an output drawn through the temporary is left untouched, a plain float
// output may hold part of the result and must not be used.
// Sources: GlCBCTProjector.cpp (set-up, program caches, the checks and include slots of both operations),
// GlCBCTProjectorForward.cpp (the forward draw), GlCBCTProjectorBackward.cpp (the adjoint draw),
// GlCBCTProjectorStaging.cpp (input staging), GlCBCTProjectorSums.cpp (closed forms of A 1 and A^T 1); what
// they share is in GlCBCTProjectorDetail.h; their programs are in src/shaders/projector/.
// Tests: tests/reconstruction/GlCBCTProjectorTest.cpp; throughput: bench/ProjectorBench.cpp.
#include "reconstruction/LinearOperatorEvalInputExpr.h"

#include "Core/Parameter.h"
#include "Lib/PixelType.h"

#include <Eigen/Core>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Tessarin {
class ImageDescriptor;
class Progress;
}
namespace Tessarin::Threading {
class ThreadPool;
}
namespace Tessarin::GL {
class AbstractInclude;
class Buffer;
class ImageProgram;
class Program;
class ProgramCache;
class Texture;
}

namespace Tessarin::CT {
namespace projector {
class DetectorModel;
class FootprintColumnTable;
class FootprintColumnBuffers;
}  // namespace projector

class GlProjectorInput;
class FrameMaskCache;

class CBCTProjector : public LinearOperatorEvalInputExpr<false> {
public:
  CBCTProjector(SharedImageSet const& volumes, SharedImageSet const& projections)
      : LinearOperatorEvalInputExpr<false>(&volumes, &projections) {}
  CBCTProjector(CBCTProjector const& other);

  Parameter<bool> p_useMaskInputApply{"useMaskInputApply", true, this};
  Parameter<bool> p_useMaskOutputApply{"useMaskOutputApply", true, this};
  Parameter<bool> p_useMaskInputApplyAdjoint{"useMaskInputApplyAdjoint", true, this};
  Parameter<bool> p_useMaskOutputApplyAdjoint{"useMaskOutputApplyAdjoint", true, this};

  /// Progress object the operations step and watch for cancellation (borrowed; null for none). It is the
  /// caller's run-time context, not configuration, so a solver holding the operator as const may lend it.
  void setProgress(Progress* progress) const { m_progress = progress; }
  Progress* progress() const { return m_progress; }
  /// A progress object only watched for cancellation, between frames, passes and slice draws as with a progress
  /// (borrowed; null for none). Unlike setProgress it steps nothing and draws where it would without one, so a
  /// cancelled call (status 3) may leave its output half written: for callers that drop it then (a solver).
  void setCancellation(Progress const* progress) const { m_cancellation = progress; }
  Progress const* cancellation() const { return m_cancellation; }

protected:
  /// Whether the progress task or the watched progress object was cancelled.
  template <typename Task>
  bool cancelled(Task const& task) const {
    return task.wasCanceled() || watchedCancelled();
  }
  bool watchedCancelled() const;

  mutable Progress* m_progress = nullptr;
  mutable Progress const* m_cancellation = nullptr;
};

class GlCBCTProjector : public CBCTProjector {
public:
  /// The most pixel columns a drifting column may sweep over the rows it covers and still go by columns.
  static constexpr int kMostDriftSpan = 256;
  GlCBCTProjector(SharedImageSet const& volumes, SharedImageSet const& projections);
  ~GlCBCTProjector() override;

  using CBCTProjector::apply;
  using CBCTProjector::applyAdjoint;

  Status apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBase const* outExpr) const override;
  Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const override;
  Status applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override;
  Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override;

  /// A new projector over the same sets with every parameter value of this one.
  std::unique_ptr<LinearOperator> clone() const override;

  Parameter<Eigen::Vector2d> p_fadeOff{"fadeOff", Eigen::Vector2d(-0.2, 0.1), this};
  Parameter<bool> p_interpolateInputApply{"interpolateInputApply", true, this};
  Parameter<bool> p_interpolateInputAdjoint{"interpolateInputAdjoint", true, this};
  Parameter<bool> p_localizeBackprojection{"localizeBackprojection", false, this};
  Parameter<std::optional<double>> p_backprojectionMaxTimeToGlFinish{"backprojectionMaxTimeToGlFinish",
                                                                      std::nullopt, this};

  /// Test and tuning hook: at most this many frames per backprojection pass (0: as the GPU allows).
  void setMaxFramesPerPass(int n) { m_maxFramesPerPass = n; }
  /// Test and tuning hook: at most this many frames per forward render target (0: as its pixel budget allows).
  void setMaxFramesPerForwardPass(int n) { m_maxFramesPerForwardPass = n; }
  /// From how many bytes of frames held in memory only the forward projection reads them back batch by batch
  /// instead of drawing into a GPU copy of the set (tuning and test hook; 128 MiB by default).
  void setMemoryFramesFromBytes(double bytes) { m_memoryFramesFromBytes = bytes; }
  double memoryFramesFromBytes() const { return m_memoryFramesFromBytes; }
  /// Tuning hook: false makes the forward pass sample the whole box of every volume on every pixel.
  void setSkipEmptySpace(bool skip) { m_skipEmptySpace = skip; }
  /// Slices drawn per backprojection draw (colour attachments), 1 to 8.
  void setSlicesPerDraw(int n) { m_slicesPerDraw = n; }
  /// The loop iterations the compute backprojection counts for one tile (8 x 8 columns of `slices` voxels) over
  /// `frames` frames: what its runs of tiles are cut by, so that no invocation reaches the software renderer's
  /// limit of 65535 loop iterations (past it every loop ends and later tiles silently miss frames).
  static int backprojectionTileIterations(int frames, int slices);
  /// Test hook: the loop iterations a run of tiles may take (0: a quarter of the renderer's limit, and at most
  /// 32 tiles). Given the limit itself, a run is as long as the count above allows: a shader that loops more
  /// than counted then loses frames.
  void setRunIterationBudget(int n) { m_runIterationBudget = n; }
  /// Test and tuning hook: false draws the backprojection into float volumes without an output expression (masked
  /// and deformed ones too) into render targets like the others instead of dispatching it as a compute program.
  void setComputeBackprojection(bool compute) { m_computeBackprojection = compute; }
  /// Benchmark hook: false draws every masked or deformed frame as shown into the backprojection's frame stack
  /// first, instead of evaluating its mask and deformation at every sample.
  void setFramesShownPerSample(bool perSample) { m_framesShownPerSample = perSample; }
  /// Test hook: how many frames (masks of pixel values) or grids (masks of positions) the projector has asked a
  /// CPU-made frame mask on so far; the masks are kept from call to call while mask and frames stay the same.
  std::size_t frameMasksMade() const;
  /// A positive scale makes the backprojection weigh every ray by scale times the angle (radians) the source
  /// moves per frame as the voxel sees it about the orbit's axis, instead of the ray density: no longer the
  /// adjoint, but the measure a normaliser of redundancy weights needs. Like the progress it is the caller's
  /// run-time choice, so a const holder may set it and resets it to 0 afterwards.
  void setAngularWeight(double scale) const { m_angularScale = scale; }
  double angularWeight() const { return m_angularScale; }
  /// Each frame's angular share (radians, by frame index) for the angular weight, when the caller back-projects
  /// a scan block by block: a block alone cannot tell the shares of its first and last frames. Empty: the
  /// shares among the frames of each call. A run-time choice like the angular weight.
  void setAngularShares(std::vector<double> shares) const { m_angularShares = std::move(shares); }
  /// While set, every backprojection also adds into `density` (for each output volume the image of the same
  /// index: single-channel float of the volume's size, on the GPU) what back-projecting frames of ones would add,
  /// A^T 1 over each frame's detector, in the same pass: the normaliser FDK needs at the cost of one addition
  /// per voxel and frame instead of a backprojection of its own. It is added to, never cleared. Like the angular
  /// weight a run-time choice of the caller, who resets it to null afterwards.
  /// Resetting it makes the density's additions visible to whatever reads it next.
  /// With a positive `countWeight` every frame adds that constant where a voxel projects onto it instead of the
  /// ray density: the count of the views that see the voxel, times the weight. A count (weight 1) may go into
  /// half-float images: it stays exact up to 2048 frames.
  void setDensityTarget(SharedImageSet* density, double countWeight = 0.0) const {
    syncDensity();
    m_density = density;
    m_densityCountWeight = density ? countWeight : 0.0;
  }
  /// Redundancy weights for the density target, in place of the count or the ray density: every frame adds its
  /// weight where the voxel projects onto the frame's own detector, times the angular weight (setAngularWeight's
  /// measure with `angularScale`, the shares of setAngularShares) or, with no angular scale, times the exact ray
  /// density. This is what back-projecting frames of the weights over the unpadded detector adds (A^T w), in
  /// the passes that back-project the frames themselves, whose values keep their own weighting.
  struct DensityColumns {
    /// Frame by frame of the whole set (by frame index), `width` columns each: the weights depend on the
    /// column alone.
    std::vector<float> weights;
    int width = 0;
    /// Texels of padding left of the frames' own detector in the frames back-projected.
    int offset = 0;
    double angularScale = 0.0;
  };
  /// A run-time choice like the density target, used while both are set; reset to null afterwards.
  void setDensityColumns(std::shared_ptr<DensityColumns const> columns) const;
  /// While set, the compute backprojection's bilinear samples take the ray density at the frames' pixel
  /// centres, interpolated with the values (the frames are stored times it), instead of at each sample: a
  /// square root less per voxel and frame, for a weight that differs from the adjoint's by the second order of
  /// its change over a pixel. For callers that need no exact adjoint (FDK); a run-time choice like the
  /// accumulation. Curved detectors, the angular weight and a density target of ray densities keep the exact
  /// weight.
  void setRayDensityAtPixels(bool atPixels) const { m_rayDensityAtPixels = atPixels; }
  /// While set, the backprojection keeps its pass's texel pairs from one call to the next instead of making
  /// them anew (for a caller that back-projects a set pass by pass, as FDK does: no second set of pairs while
  /// the driver lets go of the first, and their pages are not faulted in again); resetting it lets them go.
  void setHoldPassTextures(bool hold) const;
  /// While set, a backprojection into plain float volumes without an output expression adds to what they hold
  /// instead of replacing it (x += A^T y with no temporary volume); a run-time choice like the density target.
  void setAccumulate(bool accumulate) const { m_accumulate = accumulate; }
  /// While set (> 0), the frames a solve projects again and again, part by part as a subset solver does: the
  /// footprints' column table, held from one part to the next, grows at once to what that many frames take
  /// instead of part by part. Set for the iterative solvers by Solver::solve; a run-time choice like the
  /// accumulation.
  void setSolveFrames(int frames) const { m_solveFrames = std::max(0, frames); }
  int solveFrames() const { return m_solveFrames; }
  /// While set, called with a frame's index once the backprojection has uploaded its CPU pixels (which it then
  /// reads no more): a caller may free them before the pass has run.
  void setFrameUploaded(std::function<void(int)> uploaded) const { m_frameUploaded = std::move(uploaded); }
  /// While set, both halves are the separable-footprint pair the iterative solvers use: each voxel's footprint
  /// on the detector (a trapezoid across the columns, a rectangle along the rows, summing to the ray density at
  /// its centre) is integrated over every pixel it covers, in the forward projection (a gather per pixel) and
  /// in the backprojection (a gather per voxel) alike, so that <A x, y> = <x, A^T y> to float rounding and each
  /// half models line integrals from a quarter of a pixel to several pixels per voxel. Deformed volumes or
  /// frames keep the rays and the voxel-driven backprojection (their voxels cannot be bounded by where they
  /// project). Set for the iterative solvers by Solver::solve; FDK keeps its backprojection.
  void setFootprints(bool on) const { m_footprints = on; }
  bool footprints() const { return m_footprints; }
  /// Frames whose footprints the forward projections so far have read from a table filled once a voxel.
  long long footprintTableFrames() const { return m_footprintTableFrames; }
  /// Frames the footprints projected or backprojected by columns: frames that keep each voxel column along one
  /// grid axis on one detector column at one depth (a scan about that axis) go so, at a fraction of the cost.
  long long footprintColumnFrames() const { return m_footprintColumnFrames; }
  /// Of those, the frames whose transpose took the output expression in its program (no volume pass after).
  long long footprintColumnExpressionFrames() const { return m_footprintColumnExpressionFrames; }
  /// Of those, the frames whose forward read the volume from its copy column by column (a call of 4 frames or
  /// more of a plain volume), not from its 3-D texture.
  long long footprintVolumeColumnFrames() const { return m_footprintVolumeColumnFrames; }
  /// Of those, the frames whose forward went by bands (columns that do not drift): both halves in one program,
  /// with no column sums between them.
  long long footprintBandFrames() const { return m_footprintBandFrames; }
  /// The walks of their bands' entries: more than one a frame where a walk would pass the renderer's loop turns.
  long long footprintBandWalks() const { return m_footprintBandWalks; }
  /// The dispatches of the transpose by columns: more where a dispatch's frames would pass the loop turns.
  long long footprintColumnDispatches() const { return m_footprintColumnDispatches; }
  /// Frames whose column shares were worked out so far (for the decision whether they go by columns, or for
  /// the table): a solve whose table fits works each of its frames out once.
  long long footprintColumnTableFrames() const;
  /// The times the making of the columns' table read the cancel so far (safe to read from another thread while
  /// a call runs), and the makings a cancel ended.
  long long footprintColumnTableChecks() const { return m_columnTableChecks.load(std::memory_order_relaxed); }
  long long footprintColumnTableStops() const;
  /// Off: the footprints take their general path for every frame (to compare the two).
  void setFootprintColumns(bool on) const { m_footprintColumnsOn = on; }
  /// Bytes of the work buffers kept from one call to the next: the forward's render target, read-back and
  /// occupancy columns, the footprint table, the columns' table (on the GPU; on the CPU only until uploaded), its
  /// sums, pixel sums and volume copy, the held texel pairs. Each is sized from the calls that made it.
  std::size_t workBufferBytes() const;
  /// Lets go of them (the programs stay): the next call makes what it needs. Solver::solve calls it when a solve
  /// ends; a run-time act like setProgress, so a const holder may. Needs the projector's context current.
  void releaseWorkBuffers() const;
  /// Lets go of the footprints' column table and sums alone (the others stay), as releaseWorkBuffers does.
  void releaseColumnBuffers() const;
  /// While set, the caller drops the output of a cancelled forward projection: plain float frames are rendered
  /// in place instead of aside, which saves a second set of frames; a run-time choice like the accumulation.
  void setOutputDisposable(bool disposable) const { m_outputDisposable = disposable; }

  /// A 1 in closed form on the CPU, no draw: each selected frame's pixels hold the summed lengths (mm) of their
  /// rays' chords through the boxes of the selected volumes, which is what the forward projection of ones
  /// integrates (the volume read clamped to its edge, the ray clipped to its box). A new float set in memory
  /// shaped like the projections' frames (others 0). Null where a mask, a deformation, a curved detector or
  /// the angular weight would shape the projection otherwise, a frame has no usable geometry, or while the
  /// pair is the footprints' (setFootprints).
  /// With `progress` it opens a task stepped per frame; a cancellation of it or of the watched progress is seen
  /// before every frame: then null with `status` Cancelled (else Success, also for the cases above).
  std::unique_ptr<SharedImageSet> rowSumsOfOnes(SharedImageSet const& volumes, SharedImageSet const& projections,
                                                Progress* progress = nullptr, Status* status = nullptr) const;
  /// A^T 1 in closed form on the CPU: each selected volume's voxels hold the sum over the selected frames of the
  /// ray density where the voxel centre projects onto the detector, which is what back-projecting frames of ones
  /// adds (the frames read clamped to their edge). A new float set in memory shaped like the volumes (others
  /// 0); null in the cases of rowSumsOfOnes. Both are checked against the passes over ones in
  /// tests/reconstruction/IterativeSolversGlTest.cpp. The progress task steps per slice, a cancellation is seen
  /// before every frame of a slice.
  std::unique_ptr<SharedImageSet> columnSumsOfOnes(SharedImageSet const& projections, SharedImageSet const& volumes,
                                                   Progress* progress = nullptr, Status* status = nullptr) const;

  /// The stored-value constants of an output pixel type: "_typeShift" and "_typeScale".
  static std::pair<float, float> pixelTypeConstants(PixelType type);
  /// "\n#define INTEGER" for the six integer pixel types, else empty.
  static std::string integerDefine(PixelType type);

  /// Matrix from the centred physical coordinates of a volume (image-to-world `volumeToWorld`) to the
  /// normalised detector coordinates of frame f (origin top-left). Empty when the set has no geometry
  /// for the frame.
  static std::optional<Eigen::Matrix4d> projectionMatrix(SharedImageSet const& projections, int frame,
                                                         Eigen::Matrix4d const& volumeToWorld);
  /// Voxel z-range [zmin, zmax] of the slices the frames' cones (detector widened by |fadeOff| / 2)
  /// reach, clamped to the volume; empty when none.
  static std::optional<std::pair<int, int>> localisationSlab(std::vector<Eigen::Matrix4d> const& matrices,
                                                             Eigen::Vector2d const& fadeOff,
                                                             Eigen::Vector3i const& size,
                                                             Eigen::Vector3d const& spacing);

private:
  /// The checks every forward (adjoint) call makes, then the pass; `inExpr` may be null.
  Status applyChecked(ImageMath::ExprBase const* inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const;
  Status applyAdjointChecked(ImageMath::ExprBase const* inExpr, SharedImageSet const& in, SharedImageSet& out,
                             ImageMath::ExprBase const* outExpr) const;
  /// `input`: the input's mask and deformation as the programs' "maskIn" and "deformIn" includes.
  /// `inExpr`: an input expression the program evaluates itself ("exprIn"), null to sample `in` as stored.
  Status forward(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr,
                 GlProjectorInput& input, ImageMath::ExprBase const* inExpr = nullptr) const;
  /// `values`: single-channel float frames in real units; `in`: the projection set (geometry, selection);
  /// `inExpr`: an input expression drawn into the frame stack in place of the frames ("exprIn").
  Status backward(SharedImageSet const& values, SharedImageSet const& in, SharedImageSet& out,
                  ImageMath::ExprBase const* outExpr, GlProjectorInput& input,
                  ImageMath::ExprBase const* inExpr = nullptr) const;
  /// One call's state and its paths, one function a path (GlCBCTProjectorForward.cpp, GlCBCTProjectorBackward.cpp).
  struct ForwardCall;
  struct BackwardCall;
  void ensurePrograms() const;
  /// The program that fills the footprint table for volumes of `size` with its storage for `frames` frames (at
  /// most the wanted number, at least 1) bound, or null when one frame's would take too much memory or the program
  /// does not build (the footprint forward projection then computes the footprints itself).
  GL::Program* footprintTable(Eigen::Vector3i const& size, bool curved, int& frames) const;
  /// The bytes of the held texel pairs (setHoldPassTextures).
  std::size_t heldPairsBytes() const;
  /// A memory barrier when a backprojection has added to the density target since the last one.
  void syncDensity() const;
  /// Has the driver let go of the textures and buffers the last draws and dispatches read (see the definition).
  void releaseDriverBindings() const;

  mutable std::unique_ptr<GL::ProgramCache> m_forwardCache;
  mutable std::unique_ptr<GL::ProgramCache> m_footprintCache;
  mutable bool m_footprints = false;
  mutable std::unique_ptr<GL::ProgramCache> m_backwardCache;
  mutable std::unique_ptr<GL::ProgramCache> m_backwardComputeCache;
  /// The frames' texel pairs for the compute program's bilinear samples (GlCBCTProjectorPackFrames.comp).
  mutable std::unique_ptr<GL::Program> m_packFramesProgram;
  /// The same, each texel times the ray density at its centre (setRayDensityAtPixels), made when first used.
  mutable std::unique_ptr<GL::Program> m_packFramesDensityProgram;
  mutable std::unique_ptr<GL::ImageProgram> m_occupancyProgram;
  /// Writes a float result into an unsigned 8 or 16-bit output on the GPU (GlCBCTProjectorStore.frag).
  mutable std::unique_ptr<GL::ImageProgram> m_storeProgram;
  /// The same for signed 8 or 16-bit outputs (GlCBCTProjectorStoreSigned.comp).
  mutable std::unique_ptr<GL::ProgramCache> m_storeSignedCache;
  mutable std::unique_ptr<GL::ProgramCache> m_expressionPrograms;
  mutable std::unique_ptr<GL::Program> m_releaseCompute, m_releaseDraw;
  /// The footprint forward projection's table of a frame's footprints (GlCBCTProjectorFootprintTable.comp), flat
  /// and curved detectors, and its storage.
  mutable std::unique_ptr<GL::Program> m_footprintTablePrograms[2];
  mutable std::unique_ptr<GL::Buffer> m_footprintTable;
  mutable unsigned m_footprintTableTexture = 0;
  mutable long long m_footprintTableFrames = 0;
  /// The footprints by columns (GlCBCTProjectorFootprintColumns.h): the batch's column sums, computed before
  /// its frames are drawn from them; none where a frame's columns drift across the detector.
  /// `indices`: the batch's frames in the table.
  /// Whether frames of w x h pixels whose voxel columns drift may go by columns: only where the transpose of
  /// the forward will go by columns too (a compute backprojection without angular weights or density).
  bool driftingColumnsPair(int w, int h) const;
  /// The batch's frames in the table: frames [first, end) cut where their path changes or their sums would pass
  /// the sums' buffer (`end` moved back), their indices in `indices`; none where they take the general path.
  projector::FootprintColumnTable const* footprintColumnBatch(
      ImageDescriptor const& volume, projector::DetectorModel const& detector, std::vector<int> const& frames,
      std::size_t first, std::size_t& end, int w, int h, std::vector<std::vector<Eigen::Matrix4d>> const& matrices,
      std::vector<int>& indices, std::function<bool()> const& stop) const;
  projector::FootprintColumnTable const* footprintColumnSums(
      ImageDescriptor const& volume, projector::DetectorModel const& detector, std::vector<int> const& frames,
      std::size_t first, std::size_t& end, int w, int h, std::vector<std::vector<Eigen::Matrix4d>> const& matrices,
      std::vector<GL::AbstractInclude const*> const& includes, std::function<void(GL::Program&)> const& bindVolume,
      std::function<void()> const& release, std::vector<int>& indices, std::function<bool()> const& stop) const;
  /// The footprints' transpose by columns for one pass of frames (held in `stack`) into slices
  /// (first, last, the target's first) of `target`, with the frames' and the volume's masks among `includes`
  /// (bound by `bind`); false where a frame's columns drift or do not run along z (nothing done).
  /// Whether the table holds every one of the frames (of volume `volume`, matrices `matrices`) with columns along
  /// z: the transpose then goes by columns in every pass, and can take an output expression in its program.
  /// `oneDispatch` is cleared where they take more than one dispatch.
  bool footprintColumnsHeld(ImageDescriptor const& volume, projector::DetectorModel const& detector,
                            std::vector<int> const& frames, std::vector<Eigen::Matrix4d> const& matrices, int W,
                            int H, bool& oneDispatch) const;
  bool backprojectFootprintColumns(ImageDescriptor const& volume, projector::DetectorModel const& detector,
                                   std::vector<int> const& passFrames, std::vector<Eigen::Matrix4d> const& passMatrices,
                                   int W, int H, GL::Texture const& stack, GL::Texture& target,
                                   Eigen::Vector3i const& slices, std::vector<GL::AbstractInclude const*> const& includes,
                                   std::function<void(GL::Program&)> const& bind, std::function<bool()> const& stop) const;
  /// What the columns' table asks before each frame it works out: whether the call's task or the watched
  /// progress was cancelled (the call then ends with status 3).
  template <typename Task>
  std::function<bool()> columnStop(Task const& task) const {
    return [this, &task] {
      m_columnTableChecks.fetch_add(1, std::memory_order_relaxed);
      return cancelled(task);
    };
  }
  mutable std::atomic<long long> m_columnTableChecks{0};
  mutable std::shared_ptr<projector::FootprintColumnBuffers> m_columnBuffers;
  mutable long long m_footprintColumnFrames = 0;
  mutable long long m_footprintColumnExpressionFrames = 0;
  mutable long long m_footprintVolumeColumnFrames = 0;
  mutable long long m_footprintBandFrames = 0;
  mutable long long m_footprintBandWalks = 0;
  mutable long long m_footprintColumnDispatches = 0;
  mutable bool m_footprintColumnsOn = true;
  /// Logs once that the general footprints cut some voxel's footprint at 24 pixels (`m` the frame's voxel matrix).
  void noteFootprintCut(Eigen::Matrix4f const& m, Eigen::Vector3i const& size, int w, int h) const;
  mutable bool m_footprintCutLogged = false;
  /// The forward projection's render target and read-back buffers, kept from call to call (an iterative solver
  /// projects every iteration); defined in GlCBCTProjectorForward.cpp.
  struct ForwardTargets;
  mutable std::shared_ptr<ForwardTargets> m_forwardTargets;
  int m_maxFramesPerPass = 0;
  int m_maxFramesPerForwardPass = 0;
  double m_memoryFramesFromBytes = 128.0 * 1024 * 1024;
  bool m_skipEmptySpace = true;
  int m_slicesPerDraw = 8;
  int m_runIterationBudget = 0;
  bool m_computeBackprojection = true;
  bool m_framesShownPerSample = true;
  mutable double m_angularScale = 0.0;
  mutable std::vector<double> m_angularShares;
  mutable SharedImageSet* m_density = nullptr;
  mutable double m_densityCountWeight = 0.0;
  mutable std::shared_ptr<DensityColumns const> m_densityColumns;
  /// m_densityColumns' weights on the GPU (a shader storage buffer), made when first used.
  mutable std::unique_ptr<GL::Buffer> m_densityColumnsBuffer;
  mutable bool m_densityPending = false;
  mutable bool m_accumulate = false;
  mutable int m_solveFrames = 0;
  mutable bool m_rayDensityAtPixels = false;
  mutable bool m_holdPassTextures = false;
  /// The texel pairs a backprojection pass reads (defined in GlCBCTProjectorBackward.cpp), held between
  /// calls while setHoldPassTextures is on.
  struct FramePairs;
  mutable std::shared_ptr<FramePairs> m_heldPairs;
  /// Packs plain CPU frames into texel pairs beside the GL thread; made when first needed.
  mutable std::unique_ptr<Threading::ThreadPool> m_packPool;
  mutable std::function<void(int)> m_frameUploaded;
  mutable bool m_outputDisposable = false;
  /// The projection frames' CPU-made masks, shared by both operations and kept from call to call.
  mutable std::shared_ptr<FrameMaskCache> m_frameMasks;
  FrameMaskCache& frameMasks() const;
};

}  // namespace Tessarin::CT
