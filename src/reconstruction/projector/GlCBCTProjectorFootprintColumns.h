#pragma once
// The separable footprints by columns (GlCBCTProjectorFootprintColumns.comp): where a frame keeps every voxel
// column along the footprints' axis on one span of detector columns at one depth, a voxel's weight on a pixel
// is its column's share on the pixel's column times its own share on the pixel's row. The column shares are
// filled here, on the CPU (a few per column and frame, the frames side by side), into one table both directions
// of the pair read, kept on the GPU for the frames a projector has seen; the programs do the rest. A detector
// turned in its plane moves each column's voxels across its columns, a tilted one (or grid) moves them in
// depth too: the table then holds the lines of each column's edges, and the programs work the shares out row
// by row (ColumnDrift).
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/projector/GlCBCTProjectorDetail.h"

#include "GL/Buffer.h"
#include "GL/Texture.h"

#include <Eigen/Core>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Tessarin::GL {
class AbstractInclude;
class Program;
class ProgramCache;
}  // namespace Tessarin::GL

namespace Tessarin::CT::projector {

/// What the programs need of one frame of the table.
struct FootprintColumnFrame {
  Eigen::Matrix4f matrix;  // the voxels' matrix, a drift of float noise across the detector's columns set to 0
  Eigen::Vector3f density[3];
  int axis = 2;      // the voxel axis along the columns
  int spanFirst = 0;  // the frame's first column in the table
  // Where the frame's columns drift across the detector's columns (a detector turned in its plane): the first
  // of the frame's two texels a column in `spans` that say how each column's shares follow its line (else -1).
  int driftFirst = -1;
  // Whether every drifting column's corners (stored ascending at its first row) keep their order over its rows:
  // else two of a column's edges cross on the detector and the programs sort the corners row by row.
  bool driftOrdered = true;
  // A drifting frame's entries go by bins of u - binSlant (v + 0.5), bin k from binOrigin + k on, `bins` of them
  // (offsets: bins + 1); the others' by pixel columns.
  float binSlant = 0.f, binOrigin = 0.f;
  int bins = 0;
  int offsetFirst = 0;  // its first pixel column's offset into the entries
  // Whether its forward projection goes by bands (BAND_SUMS): its columns do not drift. A band's walk of the
  // union of its four pixel columns' entries goes in parts where it would pass the renderer's loop turns: the
  // column each part starts at, ascending from 0 (one part: {0}).
  bool bands = false;
  std::vector<int> bandWalks{0};
  int widest = 0;  // the most pixel columns one of its columns covers (not drifting)
  // The loop turns one invocation of the transpose spends on this frame (FootprintColumnBuffers::kMostLoopTurns
  // bounds a dispatch's sum).
  int transposeTurns = 0;
  std::optional<Curvature> curvature;
  Eigen::Vector2f principal = Eigen::Vector2f::Zero();
  /// Whether its columns change depth (the matrix keeps their step in w).
  bool tilts() const { return matrix(3, axis) != 0.f; }
};

/// The variant of the programs by columns a group of the table's frames needs: DRIFT where a column drifts,
/// TILT where one changes depth, SORT_CORNERS where two of a column's edges cross. A frame gives the same
/// floats in every variant that serves it, so a frame's two directions match however the frames are grouped.
struct FootprintColumnVariant {
  bool drift = false, tilt = false, sort = false;
  FootprintColumnVariant() = default;
  FootprintColumnVariant(std::vector<FootprintColumnFrame> const& frames, std::vector<int> const& indices);
  std::string defines() const;
  int index() const { return (drift ? 1 : 0) + (tilt ? 2 : 0) + (sort ? 4 : 0); }
};

/// What a frame's column shares depend on besides the volume's and the frames' sizes.
struct FootprintColumnRequest {
  BackwardFrame frame;
  std::optional<Curvature> curvature;
  Eigen::Vector2f principal = Eigen::Vector2f::Zero();
  // Whether the frame may go by columns where they drift: only where both directions will (the drawn
  // backprojection's general footprints keep each voxel's own trapezoid on every row).
  bool mayDrift = false;
};

/// Frame `frame`'s request, P its matrix for the volume.
inline FootprintColumnRequest columnRequest(Eigen::Matrix4d const& P, ImageDescriptor const& volume, int w, int h,
                                            DetectorModel const& detector, int frame, bool mayDrift) {
  FootprintColumnRequest r;
  r.mayDrift = mayDrift;
  r.frame = backwardFrame(P, volume, w, h);
  if (detector.cylindrical()) r.curvature = *detector.curvature(frame);
  r.principal = principalPoint(P);
  return r;
}

/// Asked before each frame whose shares a table works out, from the threads that work them out: true ends the
/// work there (the caller's cancel).
using ColumnStop = std::function<bool()>;

/// Thrown where a ColumnStop ended the work on the table: nothing of the frames being added was kept.
struct ColumnTableStopped : std::runtime_error {
  ColumnTableStopped() : std::runtime_error("The footprints' column table was cancelled") {}
};

/// The column half of the footprints of frames of one size, for one volume.
class FootprintColumnTable {
public:
  /// The frame's voxel matrix (BackwardFrame::matrix) for the columns along `axis`: where a column's voxels
  /// move across the detector's columns or in depth by no more than float noise over the volume, the matrix
  /// keeps them on one detector column at one depth; else `drifts` is set (a detector turned in its plane, a
  /// tilted detector or grid) and each column's footprint follows its edges' lines. None where part of the
  /// volume is not in front of the source.
  static std::optional<Eigen::Matrix4f> columnMatrix(Eigen::Matrix4f const& m, int axis, Eigen::Vector3i const& size,
                                                     int w, bool& drifts);
  /// The most pixel columns a drifting column's footprint may sweep over the detector's rows (beyond, the
  /// general footprints serve the frame). The programs walk only a row's own trapezoid, so this is no bound on
  /// their loops: a detector turned 30 degrees in its plane, or a coarse voxel over 24 pixels turned 3, sweeps
  /// some 150 and 70.
  static constexpr int kMostDriftSpan = GlCBCTProjector::kMostDriftSpan;

  FootprintColumnTable(Eigen::Vector3i const& size, int width, int height) : m_size(size), m_width(width), m_height(height) {}
  /// Adds a frame; false (and nothing added, `refused` saying why) where its columns drift or tilt (see
  /// columnMatrix) where `mayDrift` is false, on a curved detector, off z or beyond kMostDriftSpan, or where one
  /// of its programs' invocations would pass the renderer's loop turns however its work is split.
  bool add(BackwardFrame const& frame, std::optional<Curvature> const& curvature, Eigen::Vector2f const& principal,
           bool mayDrift);
  /// Adds the frames that can be added, in order, their shares computed side by side in one parallel region
  /// (the same numbers as one after another): each one's index in the table, -1 where it cannot be added
  /// (`reasons` then says why). None, and nothing added, where `stop` answered true before a frame.
  std::optional<std::vector<int>> add(std::vector<FootprintColumnRequest> const& frames,
                                      std::vector<std::string>* reasons = nullptr, ColumnStop const& stop = {});
  /// Why the last add of one frame refused it.
  std::string refused;
  /// The bytes of the whole table, dropped parts included (what the GPU holds of it).
  std::size_t bytes() const;
  /// The bytes its vectors hold on the CPU.
  std::size_t heldBytes() const;
  /// Elements of spans, shares, offsets and entries handed to the GPU and dropped here; the vectors hold those
  /// after them, and every index (a span's first share, an offset's entry, a frame's firsts) counts from the
  /// table's start. Only the add of several frames appends to a table with dropped parts.
  std::array<std::size_t, 4> const& dropped() const { return m_dropped; }
  /// Drops what the vectors hold once it is on the GPU: the table is then kept there alone.
  void dropUploaded();

  std::vector<FootprintColumnFrame> const& frames() const { return m_frames; }
  /// The most columns a frame of the table has.
  int columns() const { return m_columns; }
  Eigen::Vector3i const& size() const { return m_size; }
  int width() const { return m_width; }
  int height() const { return m_height; }

  // Per frame and column: first pixel column, pixel columns, first share, 0; after a drifting frame's columns
  // two texels a column (float bits): its four edges' u at row 0, then their moves a row (ColumnDrift).
  std::vector<Eigen::Vector4i> spans;
  std::vector<float> shares;             // the column's share on each of its pixel columns
  std::vector<int> offsets;              // per frame and pixel column (width + 1 a frame): its first entry
  std::vector<Eigen::Vector2f> entries;  // per pixel column: (share, column), columns ascending (a drifting
                                         // frame's per bin: (0, column))

private:
  /// What the add of one frame works out before its columns and gathers over them.
  struct FrameBuild;
  /// The frame's axis, matrix and the sizes its columns take; none (`refused` set) where it cannot be added.
  std::optional<FrameBuild> startFrame(BackwardFrame const& frame, std::optional<Curvature> const& curvature,
                                       Eigen::Vector2f const& principal, bool mayDrift);
  /// Column (ib, ic)'s span and shares (a drifting one's lines); false (`refused` set) where it refuses the frame.
  bool addColumn(FrameBuild& f, int ib, int ic);
  bool addDriftingColumn(FrameBuild& f, Eigen::Vector4d const& q, Eigen::Vector4d const& tau, Eigen::Vector4i& span);
  /// The offsets and entries of the frame's pixel columns (a drifting frame's bins); false (`refused` set) where
  /// a program's loops would pass the renderer's turns.
  bool placeEntries(FrameBuild& f, BackwardFrame const& frame);
  /// Drops what the frame added so far.
  void abandon(FrameBuild const& f);
  /// Copies one frame's table `t` into this one's vectors at `at` (spans, shares, offsets, entries).
  void placeFrame(FootprintColumnTable const& t, std::array<std::size_t, 4> const& at);
  /// The columns at which the band walks of the frame whose offsets start at `offsetFirst` begin (see
  /// FootprintColumnFrame::bandWalks); none where one entry alone would pass the loop turns.
  std::vector<int> bandWalks(std::size_t offsetFirst, double leastRowStep, int listMost) const;
  Eigen::Vector3i m_size;
  int m_width, m_height;
  int m_columns = 0;
  std::vector<FootprintColumnFrame> m_frames;
  std::array<std::size_t, 4> m_dropped{};
};

/// The table on the GPU as buffer textures, and the sums between the two halves of each direction: a buffer of
/// the frames' column sums, a column's texels one after another, drawn as many columns at a time as a
/// framebuffer may be high.
class FootprintColumnBuffers {
public:
  FootprintColumnBuffers();
  ~FootprintColumnBuffers();
  FootprintColumnBuffers(FootprintColumnBuffers const&) = delete;
  FootprintColumnBuffers& operator=(FootprintColumnBuffers const&) = delete;
  /// The bytes of the table (on the CPU and the GPU), the sums and the copies held between calls.
  std::size_t heldBytes() const;
  /// Lets go of them; the programs and the decisions of byColumns stay (a frame keeps its model both ways).
  void release();

  /// The table holding `frames`, on the GPU, with each one's index in it in `indices`. The frames held from
  /// earlier calls keep their shares (a solver projects the same geometry in every iteration: the table is made
  /// and uploaded once); the missing ones are added. Where those held and the missing ones together would pass
  /// `budget` bytes (without `strict`: an eighth of it), the table starts again from `frames` alone, or with
  /// `strict` nothing changes and none is returned. None also where a frame cannot go by columns.
  /// `wholeSet`: with `strict`, the frames the caller's calls go over part by part (a subset solver's; 0: those
  /// of this call): the buffers grow at once to what that many would take.
  /// Here and in byColumns `stop` is asked before each frame worked out: ColumnTableStopped where it answers
  /// true (none of the frames being added then is kept).
  FootprintColumnTable const* table(Eigen::Vector3i const& size, int w, int h,
                                    std::vector<FootprintColumnRequest> const& frames, std::vector<int>& indices,
                                    std::size_t budget, bool strict, std::size_t wholeSet = 0,
                                    ColumnStop const& stop = {});
  /// Frames whose shares were worked out so far (for a decision or a table), and the builds a stop ended.
  long long framesWorkedOut() const { return m_workedOut; }
  long long stops() const { return m_stops; }
  /// Whether each of `frames` goes by columns (both directions ask this, so a frame takes one model both
  /// ways): known for frames the table was asked for before, else found by adding them. Their shares go into
  /// the held table where all of them fit the budget (else as many as fit a pass's eighth of it, the rest
  /// into tables of their own that are dropped): the next table() of them finds them made. A refusal is
  /// logged once for each reason.
  std::vector<bool> byColumns(Eigen::Vector3i const& size, int w, int h,
                              std::vector<FootprintColumnRequest> const& frames, ColumnStop const& stop = {});
  /// Logs why frames take the general footprints, once for each reason.
  void logRefusal(std::string const& reason);
  /// The table where it holds every one of `frames` already (nothing is made), with their indices; else none.
  FootprintColumnTable const* held(Eigen::Vector3i const& size, int w, int h,
                                   std::vector<FootprintColumnRequest> const& frames, std::vector<int>& indices) const;
  /// Binds the table's textures to their units; makes room for the pixel sums of `frames` frames (0: none)
  /// and for the column sums of `sumFrames` of them (those not by bands). False where they would not fit the
  /// renderer's textures.
  bool prepare(int frames, int sumFrames);
  /// The first texel of the sums of the batch's `slot`-th frame with column sums: a column's kSumOutputs
  /// m_rows texels one after another, four rows each.
  int sumsFirst(int slot) const { return slot * m_columns * sumsStride(); }
  /// The texels of a column's sums ("_sumsStride" of the programs that write and read them).
  int sumsStride() const { return kSumOutputs * m_rows; }
  /// Binds the sums' target and `program`'s outputs for drawSums, which draws frame `k`'s sums with `program`
  /// (its other uniforms set) into sums slot `slot`, as many columns a draw as the target is high; endSums
  /// unbinds the target after the batch and makes the sums visible to their readers.
  void beginSums(GL::Program& program);
  void drawSums(GL::Program& program, FootprintColumnTable const& table, int frame, int k, int slot);
  void endSums();
  /// Binds the sums to a program that reads them as `name`.
  void bindSums(GL::Program& program, char const* name) const;
  /// Draws the pixel sums of the table's frames `frames` not by bands (the forward projection by columns, four
  /// rows a texel, frame k's from texel row k pixelRows on) from their column sums (the i-th of them at
  /// sumsFirst(i)).
  void drawPixelSums(FootprintColumnTable const& table, std::vector<int> const& frames);
  static int pixelRows(FootprintColumnTable const& table) { return (table.height() + 3) / 4; }
  /// Draws the pixel sums of those of the table's frames `frames` that go by bands (FootprintColumnFrame::bands)
  /// with `program` (bandSums, the volume bound): each band's columns' sums are taken where they are added, with
  /// no column sums between.
  /// The walks drawn, summed over the frames.
  int drawBandSums(GL::Program& program, FootprintColumnTable const& table, std::vector<int> const& frames);
  /// Binds the pixel sums as "_pixelSums".
  void bindPixelSums(GL::Program& program) const { program.setArgument("_pixelSums", m_pixelSums); }

  /// The most frames of w x h pixels one buffer of frames holds (0: not one).
  static int framesPerBuffer(int w, int h);
  /// Copies layers first ... first + n - 1 of `stack` (frames of w x h pixels) into the buffer the backprojection
  /// reads them from ("_frameTexels", frame by frame): llvmpipe fetches a texel of a buffer for less
  /// than one of an array texture, and the transpose fetches every pixel of a footprint. Four rows a texel
  /// (GlCBCTProjectorFootprintPackRows.comp): the transpose reads four of a column's rows a fetch.
  void bindFrames(GL::Texture const& stack, int first, int n, int w, int h);

  /// Stores the rows of every column in each of the table's frames `frames` (columnRowsOf), frame k's from
  /// texel 4 k table.columns() of "_columnRows" (unit kColumnRowsUnit) on, for the column sums. The transpose
  /// works them out with the same code: the same floats on both sides.
  void storeColumnRows(FootprintColumnTable const& table, std::vector<int> const& frames, bool curved);

  /// Copies the volume ("_vol", as `bindVolume` binds it to a program) column by column along `axis` for the
  /// column sums (GlCBCTProjectorFootprintVolumeColumns.comp), unless it holds that copy since the last
  /// forgetVolumeColumns. False where the copy would pass the table's budget or the renderer's buffers.
  bool storeVolumeColumns(std::function<void(GL::Program&)> const& bindVolume, Eigen::Vector3i const& size, int axis);
  void forgetVolumeColumns() { m_volumeAxis = -1; }
  /// Binds the copy as "_volColumns".
  void bindVolumeColumns(GL::Program& program) const { program.setArgument("_volColumns", kVolumeColumnsUnit); }

  /// The column sums' program; with `volumeColumns` it reads the volume from storeVolumeColumns's copy.
  GL::Program* columnSums(std::vector<GL::AbstractInclude const*> const& includes, bool curved,
                          FootprintColumnVariant const& variant, bool volumeColumns);
  /// The forward projection's program by bands (BAND_SUMS) for frames `height` rows high, otherwise as
  /// columnSums.
  GL::Program* bandSums(std::vector<GL::AbstractInclude const*> const& includes, bool curved,
                        FootprintColumnVariant const& variant, bool volumeColumns, int height);
  /// The parts of kSumOutputs texels a band sums fragment takes (BAND_PARTS): two share each column's walk of
  /// the band's entries, but frames of few rows would leave the renderer's 4 x 4 blocks of fragments half empty.
  static int bandParts(int height);
  /// The backprojection's program for `frames` frames a dispatch of a pass of `passFrames` (the frames' mask,
  /// if any, holds as many), whose columns cover at most `widest` pixel columns (`FootprintColumnFrame::widest`).
  GL::Program* backprojection(std::vector<GL::AbstractInclude const*> const& includes, bool curved, int frames,
                              int passFrames, FootprintColumnVariant const& variant, int widest);

  static constexpr int kVolumeColumnsUnit = 23, kSumsUnit = 24, kColumnRowsUnit = 25, kFramesUnit = 26, kSpansUnit = 27, kSharesUnit = 28,
                       kOffsetsUnit = 29, kEntriesUnit = 30;
  /// The column sums' image unit, and the one a buffer filled by a compute program is stored through.
  static constexpr int kSumsImageUnit = 7, kOutputImageUnit = 6;
  /// The column sums' texels a fragment, four rows each: llvmpipe pays for every fragment it shades, and a
  /// column's set-up is made once for all of them.
  static constexpr int kSumOutputs = 2;
  static_assert(kSumOutputs == 1 || kSumOutputs == 2, "the column sums' program stores one or two texels");
  static std::string sumOutputsDefine();
  /// The most frames one voxel-sums dispatch takes.
  static constexpr int kMaxFrames = 16;
  /// llvmpipe ends every loop of an invocation once its loops have turned 65535 times together (each loop's
  /// exit test a turn, the slowest lane's count for all lanes of a SIMD group), silently: the programs by
  /// columns count their turns and split their work to stay below, with a margin for the loops the compiler
  /// may or may not unroll.
  static constexpr int kMostLoopTurns = 65535 - 512;
  /// The frames of `indices` (all of the table) one transpose dispatch starting at `first` takes: within
  /// kMaxFrames, the buffer of frames and the loop turns.
  static int transposeFrames(FootprintColumnTable const& table, std::vector<int> const& indices, int first,
                             int bufferFrames);
  /// The most floats a forward batch's columns' stored rows and column sums take together: a frame whose
  /// columns need sums (not by bands) and whose sums alone would pass it takes the general footprints.
  static constexpr std::size_t kSumsFloats = std::size_t(1) << 26;
  /// The floats of one frame's stored rows and, with `sums`, its column sums, `columns` columns of `h` rows.
  static std::size_t sumsFloats(std::size_t columns, int h, bool sums) {
    return columns * (16 + (sums ? std::size_t(kSumOutputs) * 4 * std::size_t((h + 4 * kSumOutputs - 1) / (4 * kSumOutputs)) : 0));
  }
  /// The most bytes a table of a whole set of frames is kept in (on the GPU; on the CPU while it is made).
  static constexpr std::size_t kTableBudget = std::size_t(256) << 20;
  /// The most pixel columns' shares the backprojection holds for a column's rows (beyond, it reads them).
  static constexpr int kMostHeld = 8;
  /// The voxels of a column one invocation of the backprojection takes (its program's SLICES).
  static constexpr int kTransposeSlices = 32;

private:
  /// Adds `missing` (keys `keys`) to the table and uploads them: their decisions kept, refusals logged; false
  /// where one was refused. `budget`, `strict` and `wholeSet` as for table().
  bool addToTable(std::vector<FootprintColumnRequest> const& missing, std::vector<std::string> const& keys,
                  std::size_t budget, bool strict, std::size_t wholeSet, ColumnStop const& stop);
  /// table->add counted in framesWorkedOut, ColumnTableStopped where `stop` ended it.
  std::vector<int> addCounted(FootprintColumnTable& table, std::vector<FootprintColumnRequest> const& frames,
                              std::vector<std::string>& reasons, ColumnStop const& stop);
  long long m_workedOut = 0, m_stops = 0;
  /// The frames `m_table` holds, by the bytes of what their shares depend on.
  std::unique_ptr<FootprintColumnTable> m_table;
  std::unordered_map<std::string, int> m_held;
  /// What byColumns found, by the same keys and the table's sizes: a frame's decision survives the table.
  std::unordered_map<std::string, bool> m_decided;
  std::unordered_set<std::string> m_logged;  // the refusals' reasons logged
  GL::Buffer m_spans, m_shares, m_offsets, m_entries, m_frames, m_columnRows, m_sums, m_volumeColumns;
  // The four buffers of the table's, the frames, the rows, the sums, the volume's columns.
  unsigned m_textures[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int m_volumeAxis = -1;  // the axis of the volume's columns' copy (-1: none)
  unsigned m_sumsTarget = 0;                       // a framebuffer without attachments
  unsigned m_bandsTarget = 0;                      // another, for the band sums
  std::unique_ptr<GL::Program> m_rowsPrograms[2];  // flat, curved
  std::unique_ptr<GL::Program> m_packProgram;      // the frames four rows a texel
  std::unique_ptr<GL::Program> m_volumeProgram;    // the volume's columns
  /// The program of GlCBCTProjectorFootprintColumns.frag both the column sums and the bands take, with
  /// `defines` after the variant's.
  GL::Program* drawnSums(std::vector<GL::AbstractInclude const*> const& includes, bool curved,
                         FootprintColumnVariant const& variant, bool volumeColumns, std::string const& defines);
  /// Sets the uniforms of the table's frame `frame`, the batch's k-th, that every program by columns of a frame
  /// takes: its columns' axis, first column and stored rows.
  static void setColumnFrame(GL::Program& program, FootprintColumnTable const& table, int frame, int k);
  GL::Texture m_pixelSums;
  int m_rows = 0, m_drawColumns = 1, m_columns = 0;
  std::unique_ptr<GL::ProgramCache> m_drawn, m_computed;
  std::unique_ptr<GL::Program> m_pixelPrograms[8];  // by FootprintColumnVariant::index
};

/// Sets the per-frame uniforms of the table's frames `frames` (arrays of a program built for at least as many):
/// matrices, ray density and curvature.
void setFootprintColumnFrames(GL::Program& program, FootprintColumnTable const& table, std::vector<int> const& frames);

}  // namespace Tessarin::CT::projector
