#include "reconstruction/projector/GlCBCTProjector.h"

#include "reconstruction/GlProjectorExpression.h"
#include "reconstruction/GlProjectorInput.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/weights/ProjectionGeometry.h"

#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SourceDataComponent.h"

#include "Core/Log.h"
#include "Core/ThreadPool.h"
#include "Core/Properties.h"
#include "Core/ScopeGuard.h"
#include "Core/Timer.h"
#include "GL/Buffer.h"
#include "GL/Framebuffer.h"
#include "GL/FullscreenSquare.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ProgramCache.h"
#include "GL/StateGuard.h"
#include "GL/Texture.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/QR>
#include <Eigen/LU>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <tuple>
#include <limits>
#include <map>
#include <typeinfo>

#include "reconstruction/projector/GlCBCTProjectorDetail.h"
#include "reconstruction/projector/GlCBCTProjectorFootprintColumns.h"

namespace Tessarin::CT {

using namespace projector;

namespace {

// The least w (the depth row of a matrix from voxel coordinates) over the volume's voxel centres: w is linear,
// so at a corner.
double leastDepth(Eigen::Matrix4f const& m, Eigen::Vector3i const& size) {
  double least = std::numeric_limits<double>::infinity();
  for (int corner = 0; corner < 8; ++corner) {
    Eigen::Vector4d const p((corner & 1) ? size.x() - 0.5 : 0.5, (corner & 2) ? size.y() - 0.5 : 0.5,
                            (corner & 4) ? size.z() - 0.5 : 0.5, 1.0);
    least = std::min(least, m.row(3).cast<double>().dot(p));
  }
  return least;
}

// Whether every matrix keeps u and w along z within float precision over a column of `slices` voxels: u's
// change below 1e-7 (normalised detector units) and w's below 1e-7 of w, with the volume in front of the
// source.
bool columnsAlongV(std::vector<Eigen::Matrix4f> const& matrices, Eigen::Vector3i const& size, int slices) {
  for (Eigen::Matrix4f const& m : matrices) {
    if (m(0, 2) == 0.0f && m(3, 2) == 0.0f) continue;
    double const least = leastDepth(m, size);
    if (!(least > 0) || std::abs(double(m(0, 2))) * slices > 1e-7 * least ||
        std::abs(double(m(3, 2))) * slices > 1e-7 * least)
      return false;
  }
  return true;
}

// Whether, for every matrix (voxel coordinates to normalised detector coordinates, rows u, v, -, w), the
// volume's voxel centres lie in front of the source and one slice along z moves their projection by less
// than one of the detector's `rows`.
bool rowStepAtMostOne(std::vector<Eigen::Matrix4f> const& matrices, Eigen::Vector3i const& size, int rows) {
  for (Eigen::Matrix4f const& m : matrices) {
    double const least = leastDepth(m, size);
    // A margin for the float sums of the program's steps.
    if (!(least > 0) || std::abs(double(m(1, 2))) * rows / least > 0.99) return false;
  }
  return true;
}

// The source of P (centred physical coordinates): the point P takes to the detector's plane at infinity.
std::optional<Eigen::Vector3d> sourceOf(Eigen::Matrix4d const& P) {
  Eigen::Matrix<double, 3, 4> M;
  M << P.row(0), P.row(1), P.row(3);
  Eigen::Matrix<double, 4, Eigen::Dynamic> const k = Eigen::FullPivLU<Eigen::Matrix<double, 3, 4>>(M).kernel();
  if (k.cols() != 1 || std::abs(k(3, 0)) < 1e-12 * k.col(0).norm()) return std::nullopt;
  return Eigen::Vector3d(k.col(0).head<3>() / k(3, 0));
}

// Sources, per-frame steps and the orbit's axis (unit) of every frame of the set; empty when a frame has no
// finite source. The steps follow the circle the sources lie on, not the sources themselves: a calibrated
// C-arm's sources wobble by millimetres, as much as a dense scan's step, and their differences then swing in
// length and direction (a 360-view short scan with 10 mm of wobble read 7 times the error of its steady twin).
// Each back-projected frame's step is its angular share about the circle fitted to the set's sources (half the
// gaps to its neighbours in angle among the back-projected frames), along the circle's tangent at its source. Sources that fix no circle keep the differences over neighbouring
// set indices (one-sided at the ends) and the axis of the path's summed turns.
struct SourcePath {
  std::vector<Eigen::Vector3d> sources, tangents;
  Eigen::Vector3d axis = Eigen::Vector3d::Zero();
};

bool stepsAlongCircle(SourcePath& path, std::vector<int> const& frames, std::vector<double> const& given) {
  // The circle through every frame's source: a block of frames spans too short an arc to fix it.
  int const n = int(path.sources.size());
  if (n < 3 || frames.size() < 3) return false;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (auto const& s : path.sources) mean += s;
  mean /= double(n);
  Eigen::Matrix3d c = Eigen::Matrix3d::Zero();
  for (auto const& s : path.sources) c += (s - mean) * (s - mean).transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(c);
  if (!(eig.eigenvalues()(1) > 1e-9 * eig.eigenvalues()(2))) return false;
  Eigen::Vector3d const e1 = eig.eigenvectors().col(2), e2 = eig.eigenvectors().col(1);
  Eigen::Vector3d const normal = eig.eigenvectors().col(0).normalized();
  Eigen::MatrixXd a(n, 3);
  Eigen::VectorXd rhs(n);
  for (int i = 0; i < n; ++i) {
    Eigen::Vector3d const p = path.sources[std::size_t(i)] - mean;
    double const x = p.dot(e1), y = p.dot(e2);
    a.row(i) << 2 * x, 2 * y, 1;
    rhs(i) = x * x + y * y;
  }
  Eigen::Vector3d const abc = a.colPivHouseholderQr().solve(rhs);
  if (!abc.allFinite()) return false;
  Eigen::Vector3d const centre = mean + abc(0) * e1 + abc(1) * e2;
  // Angles about the centre, unwrapped in frame order.
  CT::Weights::ScanFrames scan;
  scan.viewAngles.assign(path.sources.size(), 0.0);
  std::vector<Eigen::Vector3d> radial(path.sources.size(), Eigen::Vector3d::Zero());
  double angle = 0;
  Eigen::Vector3d previous = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::size_t const f = std::size_t(frames[i]);
    Eigen::Vector3d r = path.sources[f] - centre;
    r -= r.dot(normal) * normal;
    if (!(r.norm() > 0)) return false;
    if (i > 0) angle += std::atan2(previous.cross(r).dot(normal), previous.dot(r));
    scan.viewAngles[f] = angle;
    radial[f] = r;
    previous = r;
  }
  double meanShare = 0;
  std::vector<double> factors;
  if (given.size() == path.sources.size()) {
    factors = given;
    meanShare = 1.0;
  } else {
    factors = CT::Weights::angularShares(scan, frames, nullptr, &meanShare);
  }
  if (!(meanShare > 0)) return false;
  path.tangents.assign(path.sources.size(), Eigen::Vector3d::Zero());
  for (int f : frames) {
    double const share = meanShare * (factors.empty() ? 1.0 : factors[std::size_t(f)]);
    path.tangents[std::size_t(f)] = normal.cross(radial[std::size_t(f)]) * share;
  }
  path.axis = normal;
  return true;
}

std::optional<SourcePath> sourcePath(SharedImageSet const& in, Eigen::Matrix4d const& volumeToWorld,
                                     std::vector<int> const& frames, std::vector<double> const& shares) {
  SourcePath path;
  int const n = in.size();
  for (int f = 0; f < n; ++f) {
    auto const P = GlCBCTProjector::projectionMatrix(in, f, volumeToWorld);
    auto const s = P ? sourceOf(*P) : std::nullopt;
    if (!s) return std::nullopt;
    path.sources.push_back(*s);
  }
  if (n < 3) return std::nullopt;
  if (stepsAlongCircle(path, frames, shares)) return path;
  for (int f = 0; f < n; ++f) {
    int const a = std::max(f - 1, 0), b = std::min(f + 1, n - 1);
    path.tangents.push_back((path.sources[b] - path.sources[a]) / double(b - a));
  }
  for (int f = 1; f + 1 < n; ++f)
    path.axis += (path.sources[f] - path.sources[f - 1]).cross(path.sources[f + 1] - path.sources[f]);
  if (path.axis.norm() == 0) return std::nullopt;
  path.axis.normalize();
  return path;
}

// Work groups the compute backprojection dispatches for each run of tiles: a thread whose fixed share of the
// groups is done may take up to this many times its fair share of the runs (2 to 16 measured alike).
constexpr int kGroupsPerRun = 4;

// The tiles along x one work group of the compute backprojection takes (GlCBCTProjectorBackward.comp): llvmpipe
// ends every loop of an invocation once the invocation has run 65535 loop iterations in all. A tile's
// iterations are counted as if no loop were unrolled (the frames with their slices, the slices of the sums,
// stores, mask and deformation, with room for the includes' small loops); a run keeps within a quarter of the
// limit and to 32 tiles, a row of a 256-wide volume, and a longer row is split into runs of near-equal length.
// A dispatch of few rows (a slab of a few slices) splits them further, into at least kLeastRuns runs in all: a
// run is the unit the threads share out, and a few dozen rows left some of them idle at the dispatch's end.
constexpr int kLeastRuns = 256;
int backprojectionRunTiles(int tilesX, int rows, int frames, int slices, int budget) {
  int const perTile = GlCBCTProjector::backprojectionTileIterations(frames, slices);
  if (budget > 0) {
    int const longest = std::max(1, budget / perTile);
    int const runs = (tilesX + longest - 1) / longest;
    return (tilesX + runs - 1) / runs;
  }
  int const most = std::clamp(16384 / perTile, 1, 32);
  int const runs = std::max((tilesX + most - 1) / most, std::min(tilesX, (kLeastRuns + rows - 1) / std::max(rows, 1)));
  return (tilesX + runs - 1) / runs;
}

// The pixels of a frame that can go from the CPU straight into the pass's stack: one-channel plain float, held
// in memory only and shown as stored.
float const* uploadableFrame(SharedImage const* frame, bool shownOtherwise) {
  if (!frame || shownOtherwise || frame->hasGl()) return nullptr;
  MemImage const* mem = frame->memForUpload();
  ImageDescriptor const& d = frame->descriptor();
  if (!mem || d.pixelType() != PixelType::Float || d.channels() != 1 || d.slices() != 1 || d.shift() != 0.0 ||
      d.scale() != 1.0)
    return nullptr;
  auto const* typed = mem->typed<float>();
  return typed ? typed->pointer() : nullptr;
}

// Rows [r0, r1) of packOnCpu.
void packRows(float const* pixels, int W, int H, Eigen::Vector3f const* density, float* pairs, int r0, int r1) {
  // The columns' centres in normalised detector coordinates, and the rows' arrays.
  Eigen::ArrayXf const u = (Eigen::ArrayXf::LinSpaced(W, 0.f, float(W - 1)) + 0.5f) / float(W);
  Eigen::ArrayXf weighted(W), dx(W), dy(W), dz(W);
  for (int r = r0; r < r1; ++r) {
    float const* row = pixels + std::size_t(r) * std::size_t(W);
    float* out = pairs + std::size_t(2) * std::size_t(W + 1) * std::size_t(r);
    float const* values = row;
    if (density) {
      float const v = (float(r) + 0.5f) / float(H);
      Eigen::Vector3f const a = density[0] - v * density[1];
      dx = a.x() - u * density[2].x();
      dy = a.y() - u * density[2].y();
      dz = a.z() - u * density[2].z();
      weighted = (dx * dx + dy * dy + dz * dz).sqrt() * Eigen::Map<Eigen::ArrayXf const>(row, W);
      values = weighted.data();
    }
    out[0] = values[0];
    for (int c = 0; c < W; ++c) {
      out[2 * c + 1] = values[c];
      out[2 * c + 2] = values[c];
    }
    out[2 * W + 1] = values[W - 1];
  }
}

// One frame of W x H pixels to pack as the texels of GlCBCTProjectorPackFrames.comp: `pairs` has room for
// (W + 1) x H pairs of floats; with `density` (the frame's three vectors) each pixel goes in times the ray
// density at its centre, computed as the program computes it.
struct FrameToPack {
  float const* pixels;
  Eigen::Vector3f const* density;
  float* pairs;
};

// Packs the frames on the CPU (a software renderer stores image texels lane by lane), the GL thread and the
// pool sharing their rows in blocks: the renderer's threads wait for the pass meanwhile, so every thread the
// process has takes part, and all the pass's frames at once, not one frame after the other. `packed(e)` runs on
// the calling thread for each frame, in order, as soon as all its rows are packed: a frame nobody reads again
// gives its pages back then, not at the end of the pass's packing.
void packOnCpu(std::vector<FrameToPack> const& frames, int W, int H, Threading::ThreadPool* pool,
               std::function<void(int)> const& packed = {}) {
  int const blockRows = 16, blocksPerFrame = (H + blockRows - 1) / blockRows;
  int const total = int(frames.size()) * blocksPerFrame;
  std::atomic<int> next{0};
  // Rows packed of each frame; blocks are taken frame by frame.
  std::vector<std::atomic<int>> rowsPacked(frames.size());
  std::size_t reported = 0;
  auto report = [&] {
    for (; reported < frames.size() && rowsPacked[reported].load(std::memory_order_acquire) == H; ++reported)
      if (packed) packed(int(reported));
  };
  auto work = [&](bool caller) {
    for (int i = next++; i < total; i = next++) {
      std::size_t const e = std::size_t(i / blocksPerFrame);
      FrameToPack const& f = frames[e];
      int const r0 = i % blocksPerFrame * blockRows, r1 = std::min(H, r0 + blockRows);
      packRows(f.pixels, W, H, f.density, f.pairs, r0, r1);
      rowsPacked[e].fetch_add(r1 - r0, std::memory_order_release);
      if (caller) report();
    }
  };
  std::vector<std::future<void>> done;
  // Every helper is done with the rows before a failure leaves this frame.
  auto const join = Tessarin::Utils::makeScopeGuard([&done] {
    for (auto& d : done)
      if (d.valid()) d.wait();
  });
  for (int p = 0; pool && p < std::min(pool->numThreads(), total - 1); ++p)
    done.push_back(pool->enqueue(work, false));
  work(true);
  for (auto& d : done) d.get();
  report();
}

}  // namespace

// The frames with their slices (the sums' loop), the slices of the sums and the stores, the mask's and the
// deformation's, with room for the includes' small loops; one for the tile.
int GlCBCTProjector::backprojectionTileIterations(int frames, int slices) {
  return 1 + frames * (slices + 1) + 8 * slices;
}

// The pass's frames as texel pairs, (W + 1) x H pairs a frame: a texture array, or, for plain CPU frames on a
// software renderer that reads client memory in place, a buffer texture over memory the CPU packs them into. A
// driver clears a texture's storage when it is made: the pass's frames and their pairs are then resident
// together in full before the first frame is packed (and, handed over, let go). Client memory becomes
// resident frame by frame as the pairs are written, and needs no upload.
struct GlCBCTProjector::FramePairs {
  int width = 0, height = 0, layers = 0;
  std::unique_ptr<GL::ClientMemoryBuffer> memory;
  // Over `memory` when there is one, and declared after it: it goes first.
  GL::Texture texture;

  FramePairs() = default;
  FramePairs(FramePairs&&) noexcept = default;
  // The texture over the old memory goes before the memory.
  FramePairs& operator=(FramePairs&& other) noexcept {
    texture = std::move(other.texture);
    memory = std::move(other.memory);
    width = other.width;
    height = other.height;
    layers = other.layers;
    return *this;
  }

  bool inBuffer() const { return memory != nullptr; }
  bool holds(int w, int h, int count, bool buffer) const {
    return texture.valid() && width == w && height == h && layers >= count && inBuffer() == buffer;
  }
  float* layer(int e) const {
    std::size_t const perFrame = std::size_t(2) * std::size_t(width) * std::size_t(height);
    return static_cast<float*>(memory->data()) + perFrame * std::size_t(e);
  }
  // Client memory when asked for and it can be made, else a texture array.
  static FramePairs make(int w, int h, int layers, bool buffer) {
    FramePairs p;
    p.width = w;
    p.height = h;
    p.layers = layers;
    std::size_t const texels = std::size_t(w) * std::size_t(h) * std::size_t(layers);
    if (buffer) {
      auto memory = std::make_unique<GL::ClientMemoryBuffer>(texels * 2 * sizeof(float));
      if (memory->valid()) p.texture = GL::Texture::overBuffer(memory->id(), GL_RG32F, int(texels));
      if (p.texture.valid()) p.memory = std::move(memory);
    }
    if (!p.texture.valid())
      p.texture =
          GL::Texture(GL::TextureTarget::Texture2DArray, w, h, layers, static_cast<GLenum>(PixelType::Float), 2);
    return p;
  }
};

std::size_t GlCBCTProjector::heldPairsBytes() const {
  if (!m_heldPairs || !m_heldPairs->texture.valid()) return 0;
  return std::size_t(m_heldPairs->width) * std::size_t(m_heldPairs->height) * std::size_t(m_heldPairs->layers) * 2 *
         sizeof(float);
}

namespace {

/// The column table's keys of `frames` (one matrix a frame) of one volume.
std::vector<FootprintColumnRequest> columnRequests(ImageDescriptor const& volume, DetectorModel const& detector,
                                                   std::vector<int> const& frames,
                                                   std::vector<Eigen::Matrix4d> const& matrices, int W, int H,
                                                   bool mayDrift) {
  std::vector<FootprintColumnRequest> requests;
  for (std::size_t e = 0; e < frames.size(); ++e)
    requests.push_back(columnRequest(matrices[e], volume, W, H, detector, frames[e], mayDrift));
  return requests;
}

/// Whether the table's frames `indices` all have their columns along z: the transpose by columns walks z.
bool columnsAlongZ(FootprintColumnTable const& table, std::vector<int> const& indices) {
  return std::all_of(indices.begin(), indices.end(),
                     [&](int i) { return table.frames()[std::size_t(i)].axis == 2; });
}

}  // namespace

bool GlCBCTProjector::footprintColumnsHeld(ImageDescriptor const& volume, DetectorModel const& detector,
                                           std::vector<int> const& frames, std::vector<Eigen::Matrix4d> const& matrices,
                                           int W, int H, bool& oneDispatch) const {
  int const bufferFrames = FootprintColumnBuffers::framesPerBuffer(W, H);
  if (!m_columnBuffers || bufferFrames == 0) return false;
  std::vector<int> indices;
  FootprintColumnTable const* table = m_columnBuffers->held(
      volume.size(), W, H, columnRequests(volume, detector, frames, matrices, W, H, driftingColumnsPair(W, H)),
      indices);
  if (!table || !columnsAlongZ(*table, indices)) return false;
  oneDispatch = oneDispatch &&
                FootprintColumnBuffers::transposeFrames(*table, indices, 0, bufferFrames) == int(indices.size());
  return true;
}

bool GlCBCTProjector::backprojectFootprintColumns(
    ImageDescriptor const& volume, DetectorModel const& detector, std::vector<int> const& passFrames,
    std::vector<Eigen::Matrix4d> const& passMatrices, int W, int H, GL::Texture const& stack, GL::Texture& target,
    Eigen::Vector3i const& slices, std::vector<GL::AbstractInclude const*> const& includes,
    std::function<void(GL::Program&)> const& bind, ColumnStop const& stop) const {
  int const count = int(passMatrices.size());
  Eigen::Vector3i const size = volume.size();
  std::vector<FootprintColumnRequest> const requests =
      columnRequests(volume, detector, passFrames, passMatrices, W, H, driftingColumnsPair(W, H));
  if (!m_columnBuffers) m_columnBuffers = std::make_shared<FootprintColumnBuffers>();
  FootprintColumnBuffers& buffers = *m_columnBuffers;
  // The frames' shares as the forward projection left them in the table, or made now.
  std::vector<int> indices;
  FootprintColumnTable const* held =
      buffers.table(size, W, H, requests, indices, FootprintColumnBuffers::kTableBudget, false, 0, stop);
  if (!held) return false;
  FootprintColumnTable const& table = *held;
  if (!columnsAlongZ(table, indices)) return false;
  if (!buffers.prepare(0, 0)) return false;
  constexpr int kSlices = FootprintColumnBuffers::kTransposeSlices;
  int const bufferFrames = FootprintColumnBuffers::framesPerBuffer(W, H);
  if (bufferFrames == 0) return false;
  // A dispatch's frames within the buffer of frames and the loop turns of an invocation.
  for (int g0 = 0, n = 0; g0 < count; g0 += n) {
    n = FootprintColumnBuffers::transposeFrames(table, indices, g0, bufferFrames);
    std::vector<int> const group(indices.begin() + g0, indices.begin() + g0 + n);
    std::vector<int> spanFirsts, driftFirsts;
    int widest = 0;
    for (int i : group) {
      FootprintColumnFrame const& f = table.frames()[std::size_t(i)];
      spanFirsts.push_back(f.spanFirst);
      driftFirsts.push_back(f.driftFirst);
      widest = std::max(widest, f.widest);
    }
    FootprintColumnVariant const variant(table.frames(), group);
    GL::Program& program = *buffers.backprojection(includes, detector.cylindrical(), n, count, variant, widest);
    if (!program.enable()) throw GL::Error("The footprints' backprojection by columns cannot be used");
    buffers.bindFrames(stack, g0, n, W, H);
    bind(program);
    setFootprintColumnFrames(program, table, group);
    program.setArgument("_spanFirsts", spanFirsts);
    if (variant.drift) program.setArgument("_driftFirsts", driftFirsts);
    program.setArgument("_layer0", g0);
    program.setArgument("_size", size);
    program.setArgument("_frameSize", Eigen::Vector2i(W, H));
    program.setArgument("_frameTexels", FootprintColumnBuffers::kFramesUnit);
    program.setArgument("_slice0", slices.x());
    program.setArgument("_sliceLast", slices.y());
    program.setArgument("_targetSlice0", slices.z());
    if (!program.setImageArgument("_target", target))
      throw GL::Error("The backprojection target cannot be bound as an image");
    if (!program.dispatch((size.x() + 7) / 8, (size.y() + 7) / 8, (slices.y() - slices.x() + kSlices) / kSlices))
      throw GL::Error("The footprints' backprojection by columns cannot be dispatched");
    ++m_footprintColumnDispatches;
    program.unbindImages(true);
    program.disable();
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
  }
  m_footprintColumnFrames += count;
  if (includes.size() > 4 && includes[4]) m_footprintColumnExpressionFrames += count;
  GL::Debug::checkAndThrow("footprint backprojection by columns");
  return true;
}

/// One backprojection call: the set-up every path shares, the volume and the pass being drawn, and one
/// function a path (by columns, the general footprints or voxel samples, dispatched or drawn).
struct GlCBCTProjector::BackwardCall {
  GlCBCTProjector const& p;
  SharedImageSet const& values;
  SharedImageSet const& in;
  SharedImageSet& out;
  ImageMath::ExprBase const* outExpr;
  GlProjectorInput& input;
  ImageMath::ExprBase const* inExpr;
  std::vector<int> const frames, volumes;
  DetectorModel const detector;
  std::vector<std::vector<Eigen::Matrix4d>> matrices;  // per volume, per frame
  // Redundancy weights for the density: only with a density target.
  DensityColumns const* columns = nullptr;
  bool densityAngular = false;
  std::vector<SourcePath> paths;
  OutputSide side;
  bool footprints = false;
  int slicesPerDraw = 1;
  // Each frame's footprints (per volume, per frame) and the most loops a voxel takes over one frame's.
  std::vector<std::vector<Eigen::Vector2i>> most;
  int footprintLoops = 1, footprintFrames = 1;
  int frameW = 0, frameH = 0;
  bool sameSize = true, multiPass = false, columnsTakeExpr = false, exprOutInProgram = false, slabbed = false;
  SharedImageSet* target = nullptr;
  GlStorePrograms stores;

  // What every pass uses, made once a call.
  struct Resources {
    GL::Framebuffer fb;
    // One stack of frames serves every pass.
    GL::Texture stack;
    // The compute program's bilinear samples read the stack rearranged, neighbouring texels of a row in one.
    FramePairs passPairs;
    std::vector<float> cpuPairs;
    GL::Buffer tileCounter;
    // An input expression is drawn into the stack frame by frame, in place of the frames.
    std::unique_ptr<GlProjectorExpression> expr;
  };
  Resources* r = nullptr;
  Progress::Task* task = nullptr;
  int n = 0, B = 0, K = 1, passes = 0;
  GL::FullscreenSquare const* square = nullptr;
  GLenum filter = GL_LINEAR;
  std::optional<double> maxTime;
  FramePairs* pairs = nullptr;
  bool clientMemory = false;
  int maxBufferTexels = 0;

  /// The volume being drawn: its target (a float slab of it or itself), density and passes.
  struct Volume {
    std::size_t vk = 0;
    int k = 0;
    GlImage* dst = nullptr;
    ImageDescriptor const* vd = nullptr;
    int slabSlices = 0, slabCount = 0;
    GL::Texture slab;
    GL::Texture* tex = nullptr;
    GL::Texture* densityTex = nullptr;
    Eigen::Vector3i size;
    std::vector<GL::AbstractInclude const*> includes;
    std::unique_ptr<GlProjectorExpression> exprOut;
    bool compute = false;
    Timer timer;
    double firstPassMs = 0;
    int passesSinceFinish = 0;
    bool firstPass = true;
    // The passes, slab by slab: (slab, first frame, frames).
    std::vector<std::tuple<int, int, int>> order;
    int slabNow = -1;
  };
  /// The pass being drawn: frames [start, start + count) of the call on slices [z0, z1].
  struct Pass {
    int slabIndex = 0, start = 0, count = 0;
    std::vector<Eigen::Matrix4d> matrices;
    std::vector<Eigen::Matrix4f> matricesF;
    std::vector<Eigen::Vector3f> density;
    std::vector<Eigen::Vector2f> offsets, principalPoints;
    std::vector<float> radii, ratios;
    int W = 0, H = 0;
    GL::AbstractInclude const* deformIn = nullptr;
    GL::AbstractInclude const* maskIn = nullptr;
    bool inputIncluded = false, packing = false, densityAtPixels = false, direct = false;
    int slabFirst = 0, z0 = 0, z1 = 0;
  };

  BackwardCall(GlCBCTProjector const& projector, SharedImageSet const& values_, SharedImageSet const& in_,
               SharedImageSet& out_, ImageMath::ExprBase const* outExpr_, GlProjectorInput& input_,
               ImageMath::ExprBase const* inExpr_)
      : p(projector), values(values_), in(in_), out(out_), outExpr(outExpr_), input(input_), inExpr(inExpr_),
        frames(in_.selection().indices(in_.size(), Selection::EmptyIsAll)),
        volumes(out_.selection().indices(out_.size(), Selection::EmptyIsAll)), detector(in_), side(false) {}

  bool checkGeometry();
  void planFootprints();
  void planPasses();
  Status drawVolume(std::size_t vk);
  void prepareVolume(Volume& v);
  void orderPasses(Volume& v);
  void storeSlab(Volume const& v);
  Status drawPass(Volume& v, Pass& s);
  void stagePass(Volume& v, Pass& s);
  void uploadFrames(Volume const& v, Pass& s);
  void packFrames(Pass const& s, GL::Texture& from, int layer0, int layers) const;
  std::vector<int> passFrames(Pass const& s) const {
    return std::vector<int>(frames.begin() + s.start, frames.begin() + s.start + s.count);
  }
  bool drawByColumns(Volume& v, Pass const& s);
  GL::Program& generalProgram(Volume const& v, Pass const& s) const;
  void bindGeneral(GL::Program& program, Volume const& v, Pass const& s) const;
  void bindDensityColumns(GL::Program& program, Pass const& s) const;
  void dispatchGeneral(GL::Program& program, Volume const& v, Pass const& s);
  void drawGeneral(GL::Program& program, Volume const& v, Pass const& s);
};

bool GlCBCTProjector::BackwardCall::checkGeometry() {
  for (int f : frames)
    if (detector.cylindrical() && !detector.curvature(f)) {
      Log::error(kCategory, "No detector width or source distance for the curved detector of frame {}", f);
      return false;
    }
  // The matrices first, so that a degenerate geometry draws nothing.
  matrices.resize(volumes.size());
  for (std::size_t vk = 0; vk < volumes.size(); ++vk)
    for (int f : frames) {
      auto P = projectionMatrix(in, f, out.get(volumes[vk])->matrixToWorld());
      if (!P || !invertible(*P)) {
        Log::error(kCategory, "No usable projection matrix for frame {}", f);
        return false;
      }
      matrices[vk].push_back(*P);
    }
  columns = p.m_density ? p.m_densityColumns.get() : nullptr;
  if (columns && (columns->width < 1 || columns->weights.size() % std::size_t(columns->width) != 0)) {
    Log::error(kCategory, "The density's weights do not match their width");
    return false;
  }
  for (int f : frames)
    if (columns && std::size_t(f + 1) * std::size_t(columns->width) > columns->weights.size()) {
      Log::error(kCategory, "No density weights for frame {}", f);
      return false;
    }
  densityAngular = columns && columns->angularScale > 0;
  if (p.m_angularScale > 0 || densityAngular)
    for (int k : volumes) {
      auto path = sourcePath(in, out.get(k)->matrixToWorld(), frames, p.m_angularShares);
      if (!path) {
        Log::error(kCategory, "No circular source path for the angular weights");
        return false;
      }
      paths.push_back(std::move(*path));
    }
  return true;
}

// Each frame's footprints, bounded per frame alike on both sides; a pass's loops over them stay well below
// the renderer's limit of loop iterations, in fewer frames a pass where footprints are wide.
void GlCBCTProjector::BackwardCall::planFootprints() {
  most.resize(volumes.size());
  for (std::size_t vk = 0; footprints && vk < volumes.size(); ++vk)
    for (std::size_t e = 0; e < frames.size(); ++e) {
      ImageDescriptor const& d = in.get(frames[e])->descriptor();
      ImageDescriptor const& vd = out.get(volumes[vk])->descriptor();
      Eigen::Matrix4f const m = backwardFrame(matrices[vk][e], vd, d.width(), d.height()).matrix;
      most[vk].push_back(footprintMost(m, vd.size(), d.width(), d.height()));
      footprintLoops = std::max(footprintLoops, 1 + most[vk].back().y() * (1 + most[vk].back().x()));
    }
  footprintFrames = std::max(1, 16384 / (slicesPerDraw * footprintLoops));
  // A pass of footprints costs about its voxels times their loops a frame; under a watched cancel it is kept
  // short enough that a cancel acts within a fraction of a second (a 256^3 grid: a few frames a pass).
  if (footprints && p.m_progress) {
    double voxels = 0;
    for (int k : volumes) voxels = std::max(voxels, out.get(k)->descriptor().size().cast<double>().prod());
    double const perFrame = std::max(1.0, voxels * footprintLoops);
    footprintFrames = std::min(footprintFrames, std::max(1, int(double(1 << 25) / perFrame)));
  }
}

void GlCBCTProjector::BackwardCall::planPasses() {
  // The output expression goes into the program ("exprOut") when every voxel is drawn once (one pass, no
  // localisation), or in every pass when it only adds a term to the output.
  int framesPerPass = std::min({int(frames.size()), GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS) - 2,
                                GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS) - 2});
  if (p.m_maxFramesPerPass > 0) framesPerPass = std::min(framesPerPass, p.m_maxFramesPerPass);
  if (footprints) framesPerPass = std::min(framesPerPass, footprintFrames);
  multiPass = framesPerPass > 0 && int(frames.size()) > framesPerPass;
  // With a progress a cancellation must leave the output as it was: the expression then waits for the end.
  // The footprints' compute programs take the output expression only by columns, where the table holds every
  // frame already (a solver's forward projection of the same frames put them there): each dispatch then
  // applies it to its frames' sums. Else it follows as a pass of its own (one volume-sized pass against the
  // drawn footprints' gather, slower).
  columnsTakeExpr = footprints && p.m_computeBackprojection && p.m_footprintColumnsOn && outExpr && !p.m_density &&
                    p.m_angularScale <= 0 && !frames.empty() && volumes.size() == 1;
  frameW = frames.empty() ? 0 : in.get(frames.front())->descriptor().width();
  frameH = frames.empty() ? 0 : in.get(frames.front())->descriptor().height();
  // Passes of frames of another size would find no table of theirs.
  for (std::size_t e = 0; e < frames.size(); ++e)
    sameSize = sameSize && in.get(frames[e])->descriptor().width() == frameW &&
               in.get(frames[e])->descriptor().height() == frameH;
  columnsTakeExpr = columnsTakeExpr && sameSize;
  bool oneDispatch = true;
  for (std::size_t vk = 0; columnsTakeExpr && vk < volumes.size(); ++vk)
    columnsTakeExpr = p.footprintColumnsHeld(out.get(volumes[vk])->descriptor(), detector, frames, matrices[vk],
                                             frameW, frameH, oneDispatch);
  exprOutInProgram = !p.m_accumulate && !p.m_progress && outputInProgram(outExpr, out) &&
                     (!(footprints && p.m_computeBackprojection) || columnsTakeExpr);
  // Several passes, or several dispatches of the columns' transpose, each apply it to their part.
  bool const severalParts = multiPass || (columnsTakeExpr && !oneDispatch);
  if (exprOutInProgram && severalParts)
    exprOutInProgram = ImageMath::classifyExpression<ImageMath::ImgOps::add>(*outExpr, 1, out) == ImageMath::LinearUpdate;
  else if (exprOutInProgram)
    exprOutInProgram = !p.p_localizeBackprojection.value();
  // An 8 or 16-bit volume held on the GPU takes its sum a slab of slices at a time: every pass of the slab
  // adds into a float texture of the slab's size (a quarter of the volume's slices), which is then stored
  // into the volume's texture. The float sum of a voxel is the one a float volume of the whole would hold
  // (the same additions in the same order), for a quarter of its memory; the frames are staged once per slab
  // and pass.
  slabbed = !outExpr && !p.m_density && !p.m_accumulate && !p.m_progress && !volumes.empty();
  for (int k : volumes) slabbed = slabbed && storesOnGpu(out, k);
}

Status GlCBCTProjector::BackwardCall::drawVolume(std::size_t vk) {
  Volume v;
  v.vk = vk;
  prepareVolume(v);
  orderPasses(v);
  for (auto const& [slabIndex, start, count] : v.order) {
    if (slabbed && slabIndex != v.slabNow) {
      if (v.slabNow >= 0) storeSlab(v);
      v.slabNow = slabIndex;
      v.tex->clear();
    }
    if (p.cancelled(*task)) return Cancelled;
    Pass s;
    s.slabIndex = slabIndex, s.start = start, s.count = count;
    if (Status const status = drawPass(v, s); status != Success) return status;
  }
  if (slabbed && v.slabNow >= 0) storeSlab(v);
  // Without frames the volume holds zeros, as the sum of none.
  for (int sb = 0; slabbed && v.order.empty() && sb < v.slabCount; ++sb) {
    v.slabNow = sb;
    v.tex->clear();
    storeSlab(v);
  }
  target->get(v.k)->setDirtyGl();
  // An accumulating caller queues more work behind this (FDK's next frames): it does not wait here.
  if (!p.m_accumulate) glFinish();
  return Success;
}

void GlCBCTProjector::BackwardCall::prepareVolume(Volume& v) {
  int const k = v.k = volumes[v.vk];
  v.dst = target->gl(k);
  if (!v.dst || !v.dst->valid()) throw GL::Error("No GPU image for volume " + std::to_string(k));
  ImageDescriptor const& vd = *(v.vd = &target->get(k)->descriptor());
  v.slabSlices = slabbed ? std::min(vd.slices(), ((vd.slices() + 3) / 4 + K - 1) / K * K) : vd.slices();
  v.slabCount = (vd.slices() + v.slabSlices - 1) / v.slabSlices;
  if (slabbed) {
    v.slab = GL::Texture::create3D(vd.width(), vd.height(), v.slabSlices, GL_FLOAT, 1);
    if (!v.slab.valid()) throw GL::Error("Cannot allocate the float slab of volume " + std::to_string(k));
  }
  v.tex = slabbed ? &v.slab : &v.dst->texture();
  // Every pass adds into the target, so it starts from zero; no voxel outside a slab keeps old values.
  // Accumulating into the output itself keeps what it holds.
  // Through the output expression each pass reads what the volume holds.
  if (!slabbed && !exprOutInProgram && !(p.m_accumulate && target == &out && !outExpr)) v.tex->clear();
  if (p.m_density) {
    SharedImage* di = k < p.m_density->size() ? p.m_density->get(k) : nullptr;
    GlImage* dgl = di ? di->gl() : nullptr;
    PixelType const dt = di ? di->descriptor().pixelType() : PixelType::Float;
    if (!dgl || !dgl->valid() || di->descriptor().size() != vd.size() || di->descriptor().channels() != 1 ||
        !(dt == PixelType::Float || (dt == PixelType::HalfFloat && p.m_densityCountWeight > 0 && !columns)) ||
        dgl->isInteger())
      throw GL::Error("The density target does not match volume " + std::to_string(k));
    v.densityTex = &dgl->texture();
  }
  v.size = vd.size();
  v.includes = {nullptr, nullptr, side.deformInclude(), side.maskInclude(out, k), nullptr, nullptr};
  if (exprOutInProgram) {
    v.exprOut = std::make_unique<GlProjectorExpression>(*outExpr, "exprOut");
    v.includes[5] = v.exprOut->include(k, v.size);
  }
  // The plain case runs as a compute program: a draw keeps only as many threads busy as its target has
  // tiles, a dispatch all of them.
  // The output's mask and deformation come in as includes there too.
  v.compute = p.m_computeBackprojection && (!v.exprOut || columnsTakeExpr) && (slabbed || !v.dst->isInteger()) &&
              v.tex->internalFormat() == GL_R32F && v.tex->target() == GL::TextureTarget::Texture3D;
}

// A pass takes one path: the frames the forward takes by columns go by columns here too (byColumns), so a
// pass ends where the path changes.
void GlCBCTProjector::BackwardCall::orderPasses(Volume& v) {
  std::vector<bool> byColumns(std::size_t(n), false);
  // One volume only: the forward projects several volumes' sum with the general footprints.
  bool const columnsMay = footprints && p.m_footprintColumnsOn && v.compute && !p.m_density && p.m_angularScale <= 0 &&
                          !input.deforms() && sameSize && volumes.size() == 1;
  if (columnsMay) {
    if (!p.m_columnBuffers) p.m_columnBuffers = std::make_shared<FootprintColumnBuffers>();
    byColumns = p.m_columnBuffers->byColumns(v.size, frameW, frameH,
                                             columnRequests(*v.vd, detector, frames, matrices[v.vk], frameW, frameH,
                                                            p.driftingColumnsPair(frameW, frameH)),
                                             p.columnStop(*task));
  }
  for (int sb = 0; sb < v.slabCount; ++sb)
    for (int start = 0, count = 0; B > 0 && start < n; start += count) {
      count = 1;
      while (count < B && start + count < n && byColumns[std::size_t(start + count)] == byColumns[std::size_t(start)])
        ++count;
      v.order.emplace_back(sb, start, count);
    }
  // Passes cut where the path changes are steps of the progress too.
  if (int(v.order.size()) > passes * v.slabCount)
    task->setSteps(task->steps() + int(v.order.size()) - passes * v.slabCount);
}

void GlCBCTProjector::BackwardCall::storeSlab(Volume const& v) {
  int const first = v.slabNow * v.slabSlices, last = std::min(v.vd->slices(), first + v.slabSlices) - 1;
  if (!storeOnGpu(stores, v.slab, v.dst->texture(), out.get(v.k)->descriptor(), std::make_pair(first, last)))
    throw GL::Error("The backprojection cannot be stored into volume " + std::to_string(v.k));
}

Status GlCBCTProjector::BackwardCall::drawPass(Volume& v, Pass& s) {
  GL::Debug::checkAndThrow("before a backprojection pass");
  stagePass(v, s);
  // The slab's slices; the target holds them from its first slice on.
  s.slabFirst = s.slabIndex * v.slabSlices;
  s.z0 = s.slabFirst, s.z1 = std::min(v.size.z(), s.slabFirst + v.slabSlices) - 1;
  if (p.p_localizeBackprojection.value()) {
    auto reach = localisationSlab(s.matrices, p.p_fadeOff.value(), v.size, v.vd->spacing());
    if (reach) {
      s.z0 = std::max(s.z0, reach->first);
      s.z1 = std::min(s.z1, reach->second);
    }
    if (!reach || s.z1 < s.z0) {
      task->incrementStep();
      return Success;
    }
  }
  if (drawByColumns(v, s)) {
    if (v.exprOut) v.exprOut->release();
    target->get(v.k)->setDirtyGl();
    if (p.cancelled(*task)) return Cancelled;
    v.firstPass = false;
    task->incrementStep();
    return Success;
  }
  // The general footprints' compute program takes no output expression.
  if (v.exprOut && v.compute && footprints)
    throw GL::Error("The footprints' transpose by columns cannot serve its output expression");
  GL::Program& program = generalProgram(v, s);
  bindGeneral(program, v, s);
  if (v.compute)
    dispatchGeneral(program, v, s);
  else
    drawGeneral(program, v, s);
  program.unbindImages(true);
  program.disable();
  if (v.exprOut) {
    v.exprOut->release();
    // The next pass reads what this one wrote.
    glTextureBarrier();
  }
  GL::Debug::checkAndThrow("backprojection draw");
  target->get(v.k)->setDirtyGl();
  if (v.densityTex) {
    p.m_density->get(v.k)->setDirtyGl();
    p.m_densityPending = true;
  }
  if (p.cancelled(*task)) return Cancelled;
  if (maxTime) {
    if (v.firstPass) {
      glFinish();
      v.firstPassMs = v.timer.getPassedMsAndReset();
      v.passesSinceFinish = 0;
    } else if (v.firstPassMs * v.passesSinceFinish > *maxTime) {
      glFinish();
      v.timer.getPassedMsAndReset();
      v.passesSinceFinish = 0;
    } else {
      ++v.passesSinceFinish;
    }
  }
  v.firstPass = false;
  task->incrementStep();
  return Success;
}

/// The pass's frames into the stack (or their texel pairs), with the matrices and weights the programs read.
void GlCBCTProjector::BackwardCall::stagePass(Volume& v, Pass& s) {
  s.matrices.assign(matrices[v.vk].begin() + s.start, matrices[v.vk].begin() + s.start + s.count);
  SharedImage const* first = values.get(frames[s.start]);
  if (!first || !first->valid()) throw GL::Error("No GPU image for projection frame");
  int const W = s.W = first->descriptor().width(), H = s.H = first->descriptor().height();
  // The input's mask and deformation, evaluated at every sample on the frames as stored.
  std::tie(s.deformIn, s.maskIn) = input.frameIncludes(W, H);
  v.includes[0] = s.deformIn;
  v.includes[1] = s.maskIn;
  s.inputIncluded = s.deformIn || s.maskIn;
  // Moved samples read the frames texel by texel, not as pairs.
  s.packing = v.compute && filter != GL_NEAREST && !s.deformIn && !footprints;
  // The ray density goes into the packed texels where the weight is the ray density alone.
  s.densityAtPixels = s.packing && p.m_rayDensityAtPixels && !detector.cylindrical() && p.m_angularScale <= 0 &&
                      !(v.densityTex && p.m_densityCountWeight <= 0 && !columns) && s.count <= kMaxPackedFrames;
  // When every frame of the pass is a plain CPU frame, the pairs are all the pass needs.
  s.direct = s.packing && !r->expr;
  for (int e = 0; s.direct && e < s.count; ++e) {
    SharedImage const* im = values.get(frames[s.start + e]);
    s.direct = uploadableFrame(im, input.stagedShown(frames[s.start + e])) && im->descriptor().width() == W &&
               im->descriptor().height() == H;
  }
  if (s.packing) {
    bool const buffer = s.direct && clientMemory &&
                        std::size_t(W + 1) * std::size_t(H) * std::size_t(B) <= std::size_t(maxBufferTexels);
    if (!pairs->holds(W + 1, H, s.count, buffer)) {
      // The old pairs go before the new ones are made.
      *pairs = FramePairs();
      *pairs = FramePairs::make(W + 1, H, B, buffer);
      if (!pairs->texture.valid()) throw GL::Error("Cannot allocate the texel pairs of a backprojection pass");
    }
    // The pass before may still read the memory the frames are packed into.
    if (pairs->inBuffer() && !pairs->memory->waitForReads())
      throw GL::Error("The frame memory of the pass before may still be read");
  }
  GL::Texture& stack = r->stack;
  if (!s.direct && (!stack.valid() || stack.width() != W || stack.height() != H || stack.depth() < s.count))
    stack = GL::Texture(GL::TextureTarget::Texture2DArray, W, H, B, static_cast<GLenum>(PixelType::Float), 1);
  GL::Debug::checkAndThrow("backprojection pass set-up");
  uploadFrames(v, s);
  if (!s.direct) {
    stack.setFilter(filter, filter);
    stack.setWrap(GL_CLAMP_TO_EDGE);
    if (s.packing) packFrames(s, stack, 0, s.count);
  }
  if (s.packing) glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
}

void GlCBCTProjector::BackwardCall::uploadFrames(Volume const& v, Pass& s) {
  int const W = s.W, H = s.H;
  GL::Texture& stack = r->stack;
  // A GL error raised while a frame goes into the pass names that frame (not the uniforms set after it).
  auto uploaded = [&](int f, bool released) {
    if (released && p.m_frameUploaded) p.m_frameUploaded(f);
    GL::Debug::checkAndThrow("upload of projection frame " + std::to_string(f));
  };
  std::vector<FrameToPack> toPack;
  // The density vectors stay where the frames to pack point.
  s.density.reserve(std::size_t(3 * s.count));
  for (int e = 0; e < s.count; ++e) {
    int const f = frames[s.start + e];
    BackwardFrame const bf = backwardFrame(s.matrices[e], *v.vd, W, H);
    s.matricesF.push_back(bf.matrix);
    s.density.insert(s.density.end(), bf.density, bf.density + 3);
    if (detector.cylindrical()) {
      Curvature const c = *detector.curvature(f);
      s.offsets.push_back(c.offset);
      s.radii.push_back(c.radius);
      s.ratios.push_back(c.verticalRatio);
      s.principalPoints.push_back(principalPoint(s.matrices[e]));
    }
    if (s.direct) {
      // Helpers within the threads the process is given.
      if (!p.m_packPool && omp_get_max_threads() > 1)
        p.m_packPool = std::make_unique<Threading::ThreadPool>(omp_get_max_threads() - 1);
      float const* pixels = uploadableFrame(values.get(f), input.stagedShown(f));
      Eigen::Vector3f const* frameDensity = s.densityAtPixels ? &s.density[s.density.size() - 3] : nullptr;
      if (pairs->inBuffer()) {
        // Packed with the pass's other frames below.
        toPack.push_back({pixels, frameDensity, pairs->layer(e)});
      } else {
        r->cpuPairs.resize(std::size_t(2) * std::size_t(W + 1) * std::size_t(H));
        packOnCpu({{pixels, frameDensity, r->cpuPairs.data()}}, W, H, p.m_packPool.get());
        glTextureSubImage3D(pairs->texture.id(), 0, 0, 0, e, W + 1, H, 1, GL_RG, GL_FLOAT, r->cpuPairs.data());
        uploaded(f, true);
      }
      continue;
    }
    // A plain float frame that lives on the CPU alone is uploaded straight into its layer: no GPU copy of
    // its own (which would stay with the set and double its memory) and no copy on the GPU.
    if (float const* pixels = r->expr ? nullptr : uploadableFrame(values.get(f), input.stagedShown(f))) {
      if (values.get(f)->descriptor().width() != W || values.get(f)->descriptor().height() != H)
        throw std::runtime_error("Projection frame " + std::to_string(f) + " differs in size from the pass");
      glTextureSubImage3D(stack.id(), 0, 0, 0, e, W, H, 1, GL_RED, GL_FLOAT, pixels);
      uploaded(f, true);
      continue;
    }
    GlImage const* img = values.gl(f);
    if (!img || !img->valid() || img->texture().width() != W || img->texture().height() != H)
      throw std::runtime_error("Projection frame " + std::to_string(f) + " differs in size from the pass");
    // The frame as its mask and deformation show it, drawn straight into its layer.
    if (r->expr)
      r->expr->drawInto(f, stack, e, p.m_expressionPrograms);
    else if (!input.showFrame(f, *img, stack, e))
      glCopyImageSubData(img->texture().id(), GL_TEXTURE_2D, 0, 0, 0, 0, stack.id(), GL_TEXTURE_2D_ARRAY, 0, 0, 0, e,
                         W, H, 1);
    uploaded(f, false);
  }
  if (!toPack.empty())
    packOnCpu(toPack, W, H, p.m_packPool.get(), [&](int e) { uploaded(frames[s.start + e], true); });
}

void GlCBCTProjector::BackwardCall::packFrames(Pass const& s, GL::Texture& from, int layer0, int layers) const {
  GL::Program& packer = s.densityAtPixels ? *p.m_packFramesDensityProgram : *p.m_packFramesProgram;
  if (!packer.enable()) throw GL::Error("The frames cannot be arranged for the backprojection");
  packer.setArgument("_layers", layers);
  packer.setArgument("_layer0", layer0);
  if (s.densityAtPixels) packer.setArgument("_density", s.density);
  if (!packer.setImageArgument("_frames", from, GL_READ_ONLY) ||
      !packer.setImageArgument("_pairs", pairs->texture, GL_WRITE_ONLY) ||
      !packer.dispatch((s.W + 8) / 8, (s.H + 8) / 8, layers))
    throw GL::Error("The frames cannot be arranged for the backprojection");
  packer.unbindImages(true);
  packer.disable();
}

// Where every frame of the pass keeps the voxel columns on their detector columns (a scan about the grid's
// axis), the footprints' transpose goes by columns, as their forward projection does.
bool GlCBCTProjector::BackwardCall::drawByColumns(Volume& v, Pass const& s) {
  if (!(footprints && p.m_footprintColumnsOn && v.compute && !v.densityTex && p.m_angularScale <= 0 && !s.deformIn &&
        volumes.size() == 1))
    return false;
  return p.backprojectFootprintColumns(*v.vd, detector, passFrames(s), s.matrices, s.W, s.H, r->stack, *v.tex,
                                       {s.z0, s.z1, s.slabFirst},
                                       {nullptr, s.maskIn, side.deformInclude(), side.maskInclude(out, v.k),
                                        v.exprOut ? v.includes[5] : nullptr},
                                       [&](GL::Program& program) {
                                         if (s.inputIncluded) input.bindFrames(program, passFrames(s));
                                         side.bind(program);
                                         if (v.exprOut) v.exprOut->bind(program);
                                       },
                                       p.columnStop(*task));
}

/// The general path's program: voxel samples of the frames, or the general footprints (FOOTPRINTS).
GL::Program& GlCBCTProjector::BackwardCall::generalProgram(Volume const& v, Pass const& s) const {
  std::string defines = GL::ImageProgram::genericSamplerDefine(false);
  defines += "\n#define NUMPROJ " + std::to_string(s.count);
  defines += "\n#define EXPRIN_NUM_IMG " + std::to_string(s.count);
  defines += "\n#define SLICES " + std::to_string(K) + "\n";
  // Columns (voxel z) that keep their detector column and depth in every frame of the pass, to float
  // precision over a column: matrices read from files rarely hold exact zeros there.
  if (footprints) defines += "\n#define FOOTPRINTS";
  else if (columnsAlongV(s.matricesF, v.size, K)) defines += "\n#define COLUMNS_ALONG_V";
  // Along such columns a slice moves the sample by less than a row wherever the volume lies in front of
  // every source (w, linear, is least at a corner): each slice then loads one new row.
  if (v.compute && filter != GL_NEAREST && rowStepAtMostOne(s.matricesF, v.size, s.H))
    defines += "\n#define ROW_STEP_AT_MOST_ONE";
  // The compute program loads the texels and interpolates itself (see the program).
  if (v.compute) defines += "\n#define FRAMES_AS_IMAGE";
  if (v.compute && filter == GL_NEAREST) defines += "\n#define NEAREST_FRAMES";
  if (s.deformIn && filter == GL_NEAREST) defines += "\n#define NEAREST_SAMPLES";
  if (s.densityAtPixels) defines += "\n#define RAY_DENSITY_AT_PIXELS";
  if (s.packing && pairs->inBuffer()) defines += "\n#define FRAME_PAIRS_IN_BUFFER";
  if (detector.cylindrical()) defines += "\n#define CYLINDRICAL_DETECTOR";
  if (p.m_angularScale > 0) defines += "\n#define ANGULAR_WEIGHT";
  GL::Texture const* densityTex = v.densityTex;
  if (densityTex) defines += "\n#define DENSITY";
  if (densityTex && p.m_densityCountWeight > 0 && !columns) defines += "\n#define DENSITY_COUNT";
  if (densityTex && columns) defines += "\n#define DENSITY_COLUMNS";
  if (densityTex && densityAngular) defines += "\n#define DENSITY_ANGULAR";
  // With the volume's z along the orbit's axis the angular weight is the same along a column.
  if (densityTex && densityAngular && paths[v.vk].axis.head<2>().norm() < 1e-6 * paths[v.vk].axis.norm())
    defines += "\n#define DENSITY_ANGULAR_ALONG_AXIS";
  if (densityTex && densityTex->internalFormat() == GL_R16F) defines += "\n#define DENSITY_HALF";
  GL::Program& program = v.compute ? *p.m_backwardComputeCache->getProgram(v.includes, defines)
                                   : imageProgram(p.m_backwardCache->getProgram(v.includes, defines));
  if (!program.enable()) throw GL::Error("Backprojection program cannot be used");
  return program;
}

void GlCBCTProjector::BackwardCall::bindGeneral(GL::Program& program, Volume const& v, Pass const& s) const {
  int const W = s.W, H = s.H;
  ImageDescriptor const& vd = *v.vd;
  program.setArgument("_halfPixel", Eigen::Vector2f(0.5f / W, 0.5f / H));
  if (footprints) {
    std::vector<int> axes, mostU, mostV;
    for (int e = 0; e < s.count; ++e) {
      p.noteFootprintCut(s.matricesF[std::size_t(e)], v.size, W, H);
      axes.push_back(footprintAxis(s.matricesF[std::size_t(e)], v.size, W, H));
      mostU.push_back(most[v.vk][std::size_t(s.start + e)].x());
      mostV.push_back(most[v.vk][std::size_t(s.start + e)].y());
    }
    program.setArgument("_footprintAxes", axes);
    program.setArgument("_footprintMostU", mostU);
    program.setArgument("_footprintMostV", mostV);
  }
  program.setArgument("_matrices", s.matricesF);
  program.setArgument("_density", s.density);
  if (v.densityTex && p.m_densityCountWeight > 0 && !columns)
    program.setArgument("_densityCountWeight", float(p.m_densityCountWeight));
  // The values' angular weight, or else the density's.
  program.setArgument("_angularScale", float(p.m_angularScale > 0                  ? p.m_angularScale
                                             : v.densityTex && densityAngular ? columns->angularScale
                                                                                 : 0.0));
  if (v.densityTex && columns) bindDensityColumns(program, s);
  if (p.m_angularScale > 0 || (v.densityTex && densityAngular)) {
    std::vector<Eigen::Vector3f> sources, tangents;
    for (int e = 0; e < s.count; ++e) {
      sources.push_back(paths[v.vk].sources[std::size_t(frames[s.start + e])].cast<float>());
      tangents.push_back(paths[v.vk].tangents[std::size_t(frames[s.start + e])].cast<float>());
    }
    program.setArgument("_sources", sources);
    program.setArgument("_tangents", tangents);
    program.setArgument("_axis", Eigen::Vector3f(paths[v.vk].axis.cast<float>()));
    program.setArgument("_voxelSize", Eigen::Vector3f(vd.spacing().cast<float>()));
    program.setArgument("_halfExtent", Eigen::Vector3f((vd.extent() / 2).cast<float>()));
  }
  program.setArgument("_vbox", Eigen::Vector3d(vd.extent()));
  program.setArgument("_spacing", Eigen::Vector3d(vd.spacing()));
  program.setArgument("fadeOff", Eigen::Vector2d(p.p_fadeOff.value()));
  program.setArgument("_typeShift", 0.f);
  program.setArgument("_typeScale", 1.f);
  program.setArgument("_imgShift", 0.f);
  program.setArgument("_imgScale", 1.f);
  if (detector.cylindrical()) {
    program.setArgument("_offsetsCurvature", s.offsets);
    program.setArgument("_radiiCurvature", s.radii);
    program.setArgument("_principalPoints", s.principalPoints);
    program.setArgument("_detVerRatios", s.ratios);
  }
  if (!v.compute) {
    program.setArgument("_proj", r->stack);
  } else {
    program.setArgument("_frameSize", Eigen::Vector2i(W, H));
    bool const bound = !s.packing ? program.setImageArgument("_frameImage", r->stack, GL_READ_ONLY)
                                  : program.setImageArgument("_framePairs", pairs->texture, GL_READ_ONLY);
    if (!bound) throw GL::Error("The frames cannot be bound as an image");
  }
  side.bind(program);
  if (s.inputIncluded) input.bindFrames(program, passFrames(s));
  if (v.exprOut) v.exprOut->bind(program);
  GL::Debug::checkAndThrow("backprojection uniforms");
  if (v.densityTex && !program.setImageArgument("_densityImage", *v.densityTex))
    throw GL::Error("The density target cannot be bound as an image");
  // The density's image stores of the pass before must land before this pass adds to them; issued after
  // the pass's uploads, so the renderer has the next draws queued as soon as it is free.
  if (v.densityTex) p.syncDensity();
}

void GlCBCTProjector::BackwardCall::bindDensityColumns(GL::Program& program, Pass const& s) const {
  if (s.W < columns->offset + columns->width)
    throw GL::Error("The frames are narrower than the density weights' detector");
  program.setArgument("_densityRows", passFrames(s));
  program.setArgument("_densityWidth", columns->width);
  program.setArgument("_densityOffset", float(columns->offset));
  if (!p.m_densityColumnsBuffer) {
    // Pairs of neighbouring columns, clamped at the detector's edges: one load per sample.
    int const cw = columns->width;
    std::size_t const rows = columns->weights.size() / std::size_t(cw);
    std::vector<float> columnPairs;
    columnPairs.reserve(rows * std::size_t(cw + 1) * 2);
    for (std::size_t row = 0; row < rows; ++row) {
      float const* weights = columns->weights.data() + row * std::size_t(cw);
      for (int c = 0; c <= cw; ++c) {
        columnPairs.push_back(weights[std::max(c - 1, 0)]);
        columnPairs.push_back(weights[std::min(c, cw - 1)]);
      }
    }
    p.m_densityColumnsBuffer =
        std::make_unique<GL::Buffer>(columnPairs.size() * sizeof(float), columnPairs.data(), GL_STATIC_DRAW);
    if (!p.m_densityColumnsBuffer->valid()) throw GL::Error("Cannot allocate the density weights");
  }
  p.m_densityColumnsBuffer->bindBase(GL_SHADER_STORAGE_BUFFER, 4);
}

/// The general path as a compute program: groups take runs of 8 x 8 column tiles from a counter.
void GlCBCTProjector::BackwardCall::dispatchGeneral(GL::Program& program, Volume const& v, Pass const& s) {
  if (!program.setImageArgument("_target", *v.tex))
    throw GL::Error("The backprojection target cannot be bound as an image");
  program.setArgument("_slice0", s.z0);
  program.setArgument("_sliceLast", s.z1);
  program.setArgument("_targetSlice0", s.slabFirst);
  Eigen::Vector3i const tiles((v.size.x() + 7) / 8, (v.size.y() + 7) / 8, (s.z1 - s.z0 + K) / K);
  program.setArgument("_tiles", tiles);
  // Each group takes one run of tiles from the counter.
  // A footprint's loops count as that many frames.
  int const runTiles = backprojectionRunTiles(tiles.x(), tiles.y() * tiles.z(),
                                              footprints ? s.count * footprintLoops : s.count, K,
                                              p.m_runIterationBudget);
  int const runsPerRow = (tiles.x() + runTiles - 1) / runTiles;
  program.setArgument("_runTiles", runTiles);
  program.setArgument("_runsPerRow", runsPerRow);
  // The groups take the tiles from this counter.
  GLuint const zero = 0;
  if (!r->tileCounter.valid()) r->tileCounter.allocate(sizeof(GLuint), &zero);
  else r->tileCounter.upload(&zero, sizeof(GLuint));
  r->tileCounter.bindBase(GL_SHADER_STORAGE_BUFFER, 3);
  // kGroupsPerRun groups for every run, the ones that find the runs taken ending at once: a software
  // renderer hands each thread a fixed share of the groups, so with one group a run a thread that ran
  // its share fast idled while threads that share their cores (with the filtering of the next frames)
  // still had theirs (user's FDK: the renderer's threads 55% busy, 24% longer). A GPU runs as many as it
  // can hold. Rows of runs along x, slabs of slices along y: no count beyond the 65535 groups a
  // dispatch may have along an axis.
  if (!program.dispatch(runsPerRow * tiles.y(), tiles.z() * kGroupsPerRun))
    throw GL::Error("The backprojection cannot be dispatched");
  if (s.packing && pairs->inBuffer()) pairs->memory->fenceReads();
  // The next pass adds to these stores, and whatever follows reads them.
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
}

/// The general path drawn: K slices a draw into the target's layers, added by blending.
void GlCBCTProjector::BackwardCall::drawGeneral(GL::Program& program, Volume const& v, Pass const& s) {
  GL::Framebuffer& fb = r->fb;
  fb.bind();
  glViewport(0, 0, v.size.x(), v.size.y());
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_ONE, GL_ONE);
  // The output expression writes the voxels' new values itself; the density still adds.
  if (v.exprOut)
    for (int sl = 0; sl < K; ++sl) glDisablei(GL_BLEND, GLuint(sl));
  for (int z = s.z0; z <= s.z1; z += K) {
    // Draws are queued: a cancellation ends the pass after the slices in flight.
    if (p.cancelled(*task)) break;
    int const slices = std::min(K, s.z1 - z + 1);
    for (int sl = 0; sl < K; ++sl) {
      if (sl < slices)
        fb.attach(*v.tex, z + sl - s.slabFirst, sl);
      else
        fb.detach(sl);
    }
    fb.setDrawBuffers();
    if (!fb.isComplete()) throw GL::Error("Backprojection target is not complete");
    program.setArgument("_slice0", z);
    if (v.densityTex) program.setArgument("_sliceCount", slices);
    square->drawFilled();
  }
  fb.detachAll();
  GL::Framebuffer::unbind();
  glDisable(GL_BLEND);
}

Status GlCBCTProjector::backward(SharedImageSet const& values, SharedImageSet const& in, SharedImageSet& out,
                                 ImageMath::ExprBase const* outExpr, GlProjectorInput& input,
                                 ImageMath::ExprBase const* inExpr) const {
  BackwardCall c(*this, values, in, out, outExpr, input, inExpr);
  if (!c.checkGeometry()) return WrongInput;
  if (!c.side.prepare(out, p_useMaskOutputApplyAdjoint)) return ProcessingError;
  // The footprints' transpose (see setFootprints); deformed frames or volumes keep the voxels' samples, as the
  // forward projection keeps its rays for them.
  c.footprints = m_footprints && !input.deforms() && !c.side.deformInclude();
  c.slicesPerDraw = std::clamp(std::min(m_slicesPerDraw, GL::getInt(GL_MAX_DRAW_BUFFERS)), 1, 8);
  c.planFootprints();
  c.planPasses();
  PassTarget pass(out, outExpr, m_progress && outExpr, c.exprOutInProgram, c.multiPass, c.slabbed);
  c.target = &pass.set();

  try {
    c.n = static_cast<int>(c.frames.size());
    c.B = std::min({c.n, GL::getInt(GL_MAX_TEXTURE_IMAGE_UNITS) - 2, GL::getInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS) - 2});
    if (m_maxFramesPerPass > 0) c.B = std::min(c.B, m_maxFramesPerPass);
    if (c.footprints) c.B = std::min(c.B, c.footprintFrames);
    c.K = c.slicesPerDraw;
    c.passes = c.B > 0 ? (c.n + c.B - 1) / c.B : 0;
    Progress::Task task(m_progress, c.passes * static_cast<int>(c.volumes.size()), "Backprojection...");
    c.task = &task;
    ensurePrograms();
    c.stores = {m_storeProgram.get(), m_storeSignedCache.get()};
    GL::StateGuard guard(GL::StateGuard::All);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    BackwardCall::Resources resources;
    c.r = &resources;
    c.square = GL::FullscreenSquare::get();
    c.filter = p_interpolateInputAdjoint.value() ? GL_LINEAR : GL_NEAREST;
    c.maxTime = p_backprojectionMaxTimeToGlFinish.value();
    if (m_holdPassTextures && !m_heldPairs) m_heldPairs = std::make_shared<FramePairs>();
    c.pairs = m_holdPassTextures ? m_heldPairs.get() : &resources.passPairs;
    // Plain CPU frames are packed on the CPU, one frame at a time, into client memory or uploaded as pairs: no
    // plain stack of the pass beside them.
    // Only where the renderer's own storage is host memory too: a GPU would read the pairs across its bus.
    c.clientMemory = GL::softwareRenderer() && GL::ClientMemoryBuffer::supported();
    c.maxBufferTexels = GL::getInt(GL_MAX_TEXTURE_BUFFER_SIZE);
    if (inExpr) resources.expr = std::make_unique<GlProjectorExpression>(*inExpr, "exprIn");
    for (std::size_t vk = 0; vk < c.volumes.size(); ++vk)
      if (Status const status = c.drawVolume(vk); status != Success) return status;
    if (!m_accumulate) glFinish();
  } catch (ColumnTableStopped const&) {
    return Cancelled;
  } catch (std::exception const& e) {
    Log::error(kCategory, "Exception:{}", e.what());
    return ProcessingError;
  }
  return pass.finish(c.volumes, &c.stores);
}

}  // namespace Tessarin::CT
