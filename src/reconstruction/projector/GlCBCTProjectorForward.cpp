#include "reconstruction/projector/GlCBCTProjector.h"

#include "reconstruction/GlProjectorExpression.h"
#include "reconstruction/GlProjectorInput.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SourceDataComponent.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/ScopeGuard.h"
#include "Core/Timer.h"
#include "GL/Framebuffer.h"
#include "GL/Buffer.h"
#include "GL/FullscreenSquare.h"
#include "GL/GL.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ProgramCache.h"
#include "GL/StateGuard.h"
#include "GL/Texture.h"
#include "Lib/Progress.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <map>
#include <typeinfo>
#include <vector>

#include "reconstruction/projector/GlCBCTProjectorDetail.h"
#include "reconstruction/projector/GlCBCTProjectorFootprintColumns.h"

namespace Tessarin::CT {

using namespace projector;

namespace {

/// Pixels per forward render target: 8 frames of 512 x 512, 512 llvmpipe tiles of 64 x 64, 8 MB of floats.
constexpr double kAtlasPixels = 2.0 * 1024 * 1024;

/// One render target for several frames of one size and format, side by side in rows; kept while they fit.
struct TileAtlas {
  GL::Texture texture;
  int width = 0, height = 0, cols = 1, rows = 1;
  GLenum format = 0;

  /// Frames of w x h the next batch may hold: as many as the pixel budget allows, at most `limit` (0: no limit)
  /// and `remaining`.
  int fit(int w, int h, GLenum internalFormat, int limit, int remaining, int maxSize) {
    int n = std::max(1, static_cast<int>(kAtlasPixels / (double(w) * double(h))));
    if (limit > 0) n = std::min(n, limit);
    n = std::max(1, std::min(n, remaining));
    bool const same = texture.valid() && w == width && h == height && internalFormat == format;
    if (same && cols * rows >= n) return n;
    int const c = std::clamp(n, 1, std::max(1, maxSize / w));
    int const r = std::clamp((n + c - 1) / c, 1, std::max(1, maxSize / h));
    texture = GL::Texture();  // the old one goes before the new one comes
    texture = GL::Texture::fromInternalFormat(GL::TextureTarget::Texture2D, c * w, r * h, 1, internalFormat);
    if (!texture.valid()) throw GL::Error("Cannot allocate the forward projection's render target");
    texture.setFilter(GL_NEAREST, GL_NEAREST);
    width = w, height = h, cols = c, rows = r, format = internalFormat;
    return std::min(n, c * r);
  }
  Eigen::Vector2i origin(int k) const { return Eigen::Vector2i(k % cols * width, k / cols * height); }
};

}  // namespace

// Textures and buffers only: a framebuffer is a container object of one context, made per call.
struct GlCBCTProjector::ForwardTargets {
  TileAtlas atlas;
  /// Each column's first and last non-zero slice (occupiedBox).
  GL::Texture columns;
  std::vector<float> columnRanges;
  /// A batch's frames read back at once.
  std::vector<float> staging;

  std::size_t bytes() const {
    return (atlas.texture.valid() ? atlas.texture.byteSize() : 0) + (columns.valid() ? columns.byteSize() : 0) +
           (columnRanges.capacity() + staging.capacity()) * sizeof(float);
  }
};

std::size_t GlCBCTProjector::workBufferBytes() const {
  return (m_forwardTargets ? m_forwardTargets->bytes() : 0) + (m_footprintTable ? m_footprintTable->size() : 0) +
         (m_columnBuffers ? m_columnBuffers->heldBytes() : 0) + heldPairsBytes();
}

void GlCBCTProjector::releaseWorkBuffers() const {
  m_forwardTargets.reset();
  if (m_footprintTableTexture) glDeleteTextures(1, &m_footprintTableTexture);
  m_footprintTableTexture = 0;
  m_footprintTable.reset();
  if (m_columnBuffers) m_columnBuffers->release();
  m_heldPairs.reset();
}

void GlCBCTProjector::releaseColumnBuffers() const {
  if (m_columnBuffers) m_columnBuffers->release();
}

namespace {

/// Pixels of a w x h frame whose rays can meet the box `part` (texture coordinates of a volume of `extent`,
/// centred) under P (normalised detector coordinates), with a pixel's margin; the whole frame when the box
/// reaches the source's plane.
Eigen::AlignedBox2i footprint(Eigen::Matrix4d const& P, Eigen::Vector3d const& extent, Eigen::AlignedBox3f const& part,
                              int w, int h) {
  Eigen::AlignedBox2i const whole(Eigen::Vector2i::Zero(), Eigen::Vector2i(w, h));
  double const depth = P(3, 3);  // of the volume's centre
  Eigen::AlignedBox2d box;
  for (int c = 0; c < 8; ++c) {
    Eigen::Vector3d const tc = part.corner(static_cast<Eigen::AlignedBox3f::CornerType>(c)).cast<double>();
    Eigen::Vector4d corner;
    corner << (tc - Eigen::Vector3d::Constant(0.5)).cwiseProduct(extent), 1.0;
    Eigen::Vector4d const q = P * corner;
    if (!(q.w() * depth > 0)) return whole;
    box.extend(Eigen::Vector2d(q.x() / q.w() * w, q.y() / q.w() * h));
  }
  if (!box.min().allFinite() || !box.max().allFinite()) return whole;
  // Pixel x is drawn when its centre x + 0.5 lies in the projected box.
  auto lo = [](double v, int n) { return static_cast<int>(std::clamp(std::floor(v - 0.5) - 1, 0.0, double(n))); };
  auto hi = [](double v, int n) { return static_cast<int>(std::clamp(std::ceil(v - 0.5) + 2, 0.0, double(n))); };
  return Eigen::AlignedBox2i(Eigen::Vector2i(lo(box.min().x(), w), lo(box.min().y(), h)),
                             Eigen::Vector2i(hi(box.max().x(), w), hi(box.max().y(), h)));
}

/// Texture coordinates outside which the trilinear (or nearest) samples of `vol` read zeros only, from one
/// pass that finds each column's first and last non-zero slice; empty when every voxel is 0.
Eigen::AlignedBox3f occupiedBox(GL::ImageProgram& program, GlImage const& vol, GL::Texture& columns,
                                std::vector<float>& range) {
  GL::Texture const& t = vol.texture();
  Eigen::AlignedBox3f const whole(Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones());
  if (t.isInteger() || !t.is3D()) return whole;
  Eigen::Vector3i const size(t.width(), t.height(), t.depth());
  if (!columns.valid() || columns.width() != size.x() || columns.height() != size.y()) {
    columns = GL::Texture();
    columns = GL::Texture::create2D(size.x(), size.y(), GL_FLOAT, 2);
  }
  if (!columns.valid()) return whole;
  program.enable();
  program.setArgument("_vol", t);
  program.setArgument("_slices", size.z());
  bool const ok = program.compute(columns, Eigen::AlignedBox3d());
  program.unbindImages(true);
  program.disable();
  range.resize(std::size_t(size.x()) * size.y() * 2);
  if (!ok || !columns.download(range.data())) return whole;
  Eigen::AlignedBox3f voxels;
  for (int y = 0; y < size.y(); ++y)
    for (int x = 0; x < size.x(); ++x) {
      float const* r = range.data() + 2 * (std::size_t(y) * size.x() + x);
      if (!(r[0] <= r[1])) continue;
      voxels.extend(Eigen::Vector3f(float(x), float(y), r[0]));
      voxels.extend(Eigen::Vector3f(float(x), float(y), r[1]));
    }
  if (voxels.isEmpty()) return voxels;
  // A sample at t reads the voxels at floor(t n - 1/2) and the next: beyond a voxel's margin only zeros.
  Eigen::Vector3f const n = size.cast<float>();
  return Eigen::AlignedBox3f((voxels.min() - Eigen::Vector3f::Ones()).cwiseQuotient(n).cwiseMax(0.f),
                             (voxels.max() + Eigen::Vector3f::Constant(2.f)).cwiseQuotient(n).cwiseMin(1.f));
}

/// Slices of the footprint forward projection's draws of frame `w` x `h` under `m` (voxel coordinates to the
/// homogeneous detector position): every draw loops over a pixel's candidate voxels, which llvmpipe stops after
/// 65535 loop iterations of an invocation. A pixel's rays are widest apart on the volume's side away from the
/// source, so their spread at the volume's corners (through a slab of a slice and a half, and three quarters
/// of a voxel to spare on every side, as the program takes them) bounds the candidates of a slice.
int footprintSlicesPerDraw(Eigen::Matrix4f const& m, Eigen::Vector3i const& size, int w, int h) {
  constexpr double kCandidatesPerDraw = 6000;
  Eigen::Matrix4d const M = m.cast<double>();
  Eigen::Matrix4d const inv = M.inverse();
  Eigen::Vector3d const source = dehomogenise(inv * Eigen::Vector4d(0, 0, 1, 0));
  auto rayPoint = [&](double u, double v) { return Eigen::Vector3d(dehomogenise(inv * Eigen::Vector4d(u, v, 0, 1))); };
  double most = 1;
  for (int corner = 0; corner < 8; ++corner) {
    Eigen::Vector3d const x((corner & 1) ? size.x() - 0.5 : 0.5, (corner & 2) ? size.y() - 0.5 : 0.5,
                            (corner & 4) ? size.z() - 0.5 : 0.5);
    Eigen::Vector4d const q = M * Eigen::Vector4d(x.x(), x.y(), x.z(), 1.0);
    // A volume reaching behind the source has no bound here: one slice a draw.
    if (!(q.w() > 0)) return 1;
    double const u = std::clamp(q.x() / q.w(), 0.0, 1.0), v = std::clamp(q.y() / q.w(), 0.0, 1.0);
    double const pu = std::floor(std::min(u * w, w - 1.0)), pv = std::floor(std::min(v * h, h - 1.0));
    double const u0 = pu / w, u1 = (pu + 1) / w, v0 = pv / h, v1 = (pv + 1) / h;
    Eigen::Vector3d const d = rayPoint((pu + 0.5) / w, (pv + 0.5) / h) - source;
    int a = 0;
    d.cwiseAbs().maxCoeff(&a);
    int const b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
    Eigen::AlignedBox2d box;
    for (double plane : {x[a] - 0.75, x[a] + 0.75})
      for (Eigen::Vector2d const& uv : {Eigen::Vector2d(u0, v0), Eigen::Vector2d(u1, v0), Eigen::Vector2d(u0, v1),
                                        Eigen::Vector2d(u1, v1)}) {
        Eigen::Vector3d const r = rayPoint(uv.x(), uv.y()) - source;
        if (!(std::abs(r[a]) > 1e-6 * r.norm())) return 1;
        Eigen::Vector3d const p = source + (plane - source[a]) / r[a] * r;
        box.extend(Eigen::Vector2d(p[b], p[c]));
      }
    most = std::max(most, (box.sizes().x() + 2.5) * (box.sizes().y() + 2.5) + 10);
  }
  // Curved detectors widen the reach on the tangent plane by a few per cent: twice the candidates to spare.
  return std::max(1, static_cast<int>(kCandidatesPerDraw / (2 * most)));
}

/// What the footprint forward projection of one volume onto one frame needs beyond its program's includes.
struct FootprintFrame {
  Eigen::Matrix4d const& P;  // the frame's projection matrix for the volume
  ImageDescriptor const& volume;
  int width, height;
  Eigen::Vector2i origin;  // where the frame's pixels start in the render target
  bool addToTarget;        // the first draw adds to what the target holds (a later volume)
  std::optional<Curvature> curvature;
  int tableFirst = -1;  // where the frame's entries start in the table of footprints the program reads (else none)
};

/// The texture unit of the table of footprints, above those the programs bind themselves.
constexpr int kFootprintTableUnit = 31;

/// Fills the entries from `first` on of the table of footprints (GlCBCTProjectorFootprintTable.comp) with those
/// of one volume on one frame, the program's uniforms as the footprint forward projection's.
bool fillFootprintTable(GL::Program& t, Eigen::Matrix4d const& P, ImageDescriptor const& volume, int w, int h,
                        std::optional<Curvature> const& curvature, int first) {
  BackwardFrame const bf = backwardFrame(P, volume, w, h);
  Eigen::Vector3i const size = volume.size();
  t.setArgument("_tableFirst", first);
  t.setArgument("_size", size);
  t.setArgument("_frameSize", Eigen::Vector2i(w, h));
  t.setArgument("_matrix", bf.matrix);
  t.setArgument("_footprintAxis", footprintAxis(bf.matrix, size, w, h));
  t.setArgument("_footprintMost", footprintMost(bf.matrix, size, w, h));
  t.setArgument("_density", std::vector<Eigen::Vector3f>(bf.density, bf.density + 3));
  if (curvature) {
    t.setArgument("_offsetCurvature", curvature->offset);
    t.setArgument("_radiusCurvature", curvature->radius);
    t.setArgument("_detVerRatio", curvature->verticalRatio);
    t.setArgument("_principalPoint", principalPoint(P));
  }
  return t.dispatch((size.x() + 7) / 8, (size.y() + 7) / 8, size.z());
}

/// Draws the footprint forward projection of one volume onto one frame with `program` (volume, expression,
/// store arguments and masks bound by the caller): slabs of slices, added by blending.
void drawFootprints(GL::ImageProgram& program, FootprintFrame const& f, GL::FullscreenSquare const& square) {
  BackwardFrame const bf = backwardFrame(f.P, f.volume, f.width, f.height);
  Eigen::Vector3i const size = f.volume.size();
  int const slices = footprintSlicesPerDraw(bf.matrix, size, f.width, f.height);
  program.setArgument("_tcScale", Eigen::Vector3f(1.f, 1.f, 1.f));
  program.setArgument("_sliceTc", 0.5f);
  program.setArgument("_tileOrigin", f.origin);
  program.setArgument("_frameSize", Eigen::Vector2i(f.width, f.height));
  program.setArgument("_size", size);
  program.setArgument("_matrix", bf.matrix);
  program.setArgument("_footprintAxis", footprintAxis(bf.matrix, size, f.width, f.height));
  program.setArgument("_footprintMost", footprintMost(bf.matrix, size, f.width, f.height));
  // The inverse of the very matrix the voxels are projected with: the candidates' bounds then hold for the
  // floats the program compares.
  Eigen::Matrix4d const voxelInverse = bf.matrix.cast<double>().inverse();
  program.setArgument("_inverse", Eigen::Matrix4f(voxelInverse.cast<float>()));
  program.setArgument("_source", Eigen::Vector3f(dehomogenise(voxelInverse * Eigen::Vector4d(0, 0, 1, 0)).cast<float>()));
  program.setArgument("_density", std::vector<Eigen::Vector3f>(bf.density, bf.density + 3));
  if (f.curvature) {
    program.setArgument("_offsetCurvature", f.curvature->offset);
    program.setArgument("_radiusCurvature", f.curvature->radius);
    program.setArgument("_detVerRatio", f.curvature->verticalRatio);
    program.setArgument("_principalPoint", principalPoint(f.P));
  }
  GL::Debug::checkAndThrow("footprint forward projection uniforms");
  if (f.tableFirst >= 0) {
    program.setArgument("_tableFirst", f.tableFirst);
    program.setArgument("_table", kFootprintTableUnit);
  }
  int const longest = size.maxCoeff();
  for (int first = 0; first < longest; first += slices) {
    if (f.addToTarget || first > 0) {
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      glBlendFunc(GL_ONE, GL_ONE);
    }
    program.setArgument("_sliceFirst", first);
    program.setArgument("_sliceCount", slices);
    square.drawFilled();
  }
}

}  // namespace

void GlCBCTProjector::noteFootprintCut(Eigen::Matrix4f const& m, Eigen::Vector3i const& size, int w, int h) const {
  if (m_footprintCutLogged || !footprintCut(m, size, w, h)) return;
  m_footprintCutLogged = true;
  Log::warn(kCategory, "Voxels wider than 24 pixels lose the part of their footprints beyond: their frames take the "
            "general footprints ({})", m_footprintColumnsOn ? "their columns do not go by columns" : "columns off");
}

GL::Program* GlCBCTProjector::footprintTable(Eigen::Vector3i const& size, bool curved, int& frames) const {
  // Three vec4 a voxel (GlCBCTProjectorFootprintTable.comp); entries are ints in the programs.
  constexpr std::size_t kEntryBytes = 48, kMostBytes = std::size_t(1) << 29;
  std::size_t const perFrame = std::size_t(size.x()) * std::size_t(size.y()) * std::size_t(size.z()) * kEntryBytes;
  if (perFrame == 0 || perFrame > kMostBytes) return nullptr;
  frames = std::clamp(int(kMostBytes / perFrame), 1, std::max(1, frames));
  std::size_t const bytes = perFrame * std::size_t(frames);
  auto& program = m_footprintTablePrograms[curved ? 1 : 0];
  if (!program) {
    try {
      program = GL::Program::createCompute("TessarinCT/projector/GlCBCTProjectorFootprintTable.comp",
                                           curved ? "#define CYLINDRICAL_DETECTOR\n" : "");
    } catch (std::exception const& e) {
      Log::warn(kCategory, "The footprint table does not build ({}); the footprints are computed per pixel", e.what());
      return nullptr;
    }
  }
  if (!m_footprintTable) m_footprintTable = std::make_unique<GL::Buffer>();
  if (m_footprintTable->size() < bytes) m_footprintTable->allocate(bytes);
  m_footprintTable->bindBase(GL_SHADER_STORAGE_BUFFER, 7);
  // The forward projection reads it as a buffer texture: llvmpipe fetches texels for all of a fragment's lanes
  // at once, a storage buffer's elements one lane at a time.
  if (!m_footprintTableTexture) glCreateTextures(GL_TEXTURE_BUFFER, 1, &m_footprintTableTexture);
  glTextureBuffer(m_footprintTableTexture, GL_RGBA32F, m_footprintTable->id());
  glBindTextureUnit(kFootprintTableUnit, m_footprintTableTexture);
  return program.get();
}

long long GlCBCTProjector::footprintColumnTableFrames() const {
  return m_columnBuffers ? m_columnBuffers->framesWorkedOut() : 0;
}

long long GlCBCTProjector::footprintColumnTableStops() const { return m_columnBuffers ? m_columnBuffers->stops() : 0; }

bool GlCBCTProjector::driftingColumnsPair(int w, int h) const {
  return m_computeBackprojection && m_angularScale <= 0 && !m_density && FootprintColumnBuffers::framesPerBuffer(w, h) > 0;
}

FootprintColumnTable const* GlCBCTProjector::footprintColumnBatch(
    ImageDescriptor const& volume, DetectorModel const& detector, std::vector<int> const& frames, std::size_t first,
    std::size_t& end, int w, int h, std::vector<std::vector<Eigen::Matrix4d>> const& matrices,
    std::vector<int>& indices, ColumnStop const& stop) const {
  auto const requests = [&](std::size_t from, std::size_t to) {
    std::vector<FootprintColumnRequest> r;
    bool const mayDrift = driftingColumnsPair(w, h);
    for (std::size_t k = from; k < to; ++k)
      r.push_back(columnRequest(matrices[k][0], volume, w, h, detector, frames[k], mayDrift));
    return r;
  };
  if (!m_columnBuffers) m_columnBuffers = std::make_shared<FootprintColumnBuffers>();
  FootprintColumnBuffers& buffers = *m_columnBuffers;
  // The whole set's shares at its first batch, where they fit the table's budget: a solver's later projections
  // of the same frames find them made and uploaded.
  FootprintColumnTable const* table = nullptr;
  if (first == 0)
    table = buffers.table(volume.size(), w, h, requests(0, frames.size()), indices,
                          FootprintColumnBuffers::kTableBudget, true,
                          std::max(frames.size(), std::size_t(m_solveFrames)), stop);
  // A batch takes one path: the frames up to the first that goes the other way (the transpose asks the same).
  std::vector<bool> const columns = buffers.byColumns(volume.size(), w, h, requests(first, end), stop);
  std::size_t same = 1;
  while (same < columns.size() && columns[same] == columns[0]) ++same;
  end = first + same;
  if (!columns[0]) return nullptr;
  // The batch's columns' stored rows and the column sums of its frames not by bands within
  // FootprintColumnBuffers::kSumsFloats (a frame's columns: at most the voxels over the shortest side), and its
  // pixel sums one above another in a texture: fewer frames a batch where they are large.
  std::size_t const perFrame = std::size_t(volume.size().prod() / volume.size().minCoeff());
  std::size_t const pixelRowsFit = std::size_t(GL::getInt(GL_MAX_TEXTURE_SIZE)) / std::size_t((h + 3) / 4);
  end = std::min(end, first + std::max<std::size_t>(1, pixelRowsFit));
  if (table && indices.size() == frames.size())
    indices = std::vector<int>(indices.begin() + std::ptrdiff_t(first), indices.begin() + std::ptrdiff_t(end));
  else
    table = buffers.table(volume.size(), w, h, requests(first, end), indices, FootprintColumnBuffers::kTableBudget,
                          false, 0, stop);
  if (!table || pixelRowsFit == 0) return nullptr;
  std::size_t taken = 0, floats = 0;
  for (; taken < indices.size(); ++taken) {
    bool const sums = !table->frames()[std::size_t(indices[taken])].bands;
    floats += FootprintColumnBuffers::sumsFloats(perFrame, h, sums);
    if (taken > 0 && floats > FootprintColumnBuffers::kSumsFloats) break;
  }
  end = first + taken;
  indices.resize(taken);
  return table;
}

FootprintColumnTable const* GlCBCTProjector::footprintColumnSums(
    ImageDescriptor const& volume, DetectorModel const& detector, std::vector<int> const& frames, std::size_t first,
    std::size_t& end, int w, int h, std::vector<std::vector<Eigen::Matrix4d>> const& matrices,
    std::vector<GL::AbstractInclude const*> const& includes, std::function<void(GL::Program&)> const& bindVolume,
    std::function<void()> const& release, std::vector<int>& indices, ColumnStop const& stop) const {
  FootprintColumnTable const* table =
      footprintColumnBatch(volume, detector, frames, first, end, w, h, matrices, indices, stop);
  if (!table) return nullptr;
  FootprintColumnBuffers& buffers = *m_columnBuffers;
  int const sumFrames = int(std::count_if(indices.begin(), indices.end(),
                                          [&](int i) { return !table->frames()[std::size_t(i)].bands; }));
  int const byBands = int(indices.size()) - sumFrames;
  bool const sums = sumFrames > 0;
  if (!buffers.prepare(int(end - first), sumFrames)) return nullptr;
  buffers.storeColumnRows(*table, indices, detector.cylindrical());
  // The sums read a plain volume's columns from a copy of it, column by column, made once a call: where the
  // batch's frames share their columns' axis, the copy fits the table's budget and the call has the frames to
  // pay for it.
  int const axis = table->frames()[std::size_t(indices.front())].axis;
  bool const oneAxis = std::all_of(indices.begin(), indices.end(),
                                   [&](int i) { return table->frames()[std::size_t(i)].axis == axis; });
  bool const volumeColumns = !(includes.size() > 4 && includes[4]) && oneAxis && frames.size() >= 4 &&
                             buffers.storeVolumeColumns(bindVolume, volume.size(), axis);
  if (volumeColumns) m_footprintVolumeColumnFrames += (long long)(end - first);
  FootprintColumnVariant const variant(table->frames(), indices);
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  // Frames whose columns do not drift go by bands (both halves in one program); the others by column sums
  // and pixel sums.
  auto const use = [&](GL::Program& program) {
    if (!program.enable()) throw GL::Error("The footprints' column sums cannot be used");
    bindVolume(program);
    if (volumeColumns) buffers.bindVolumeColumns(program);
    program.setArgument("_size", volume.size());
    program.setArgument("_frameSize", Eigen::Vector2i(w, h));
  };
  if (sums) {
    GL::Program& program = *buffers.columnSums(includes, detector.cylindrical(), variant, volumeColumns);
    use(program);
    buffers.beginSums(program);
    int slot = 0;
    for (std::size_t k = first; k < end; ++k)
      if (!table->frames()[std::size_t(indices[k - first])].bands)
        buffers.drawSums(program, *table, indices[k - first], int(k - first), slot++);
    buffers.endSums();
    program.unbindImages(true);
    program.disable();
  }
  if (byBands > 0) {
    GL::Program& program = *buffers.bandSums(includes, detector.cylindrical(), variant, volumeColumns, h);
    use(program);
    m_footprintBandWalks += buffers.drawBandSums(program, *table, indices);
    m_footprintBandFrames += byBands;
    program.unbindImages(true);
    program.disable();
  }
  release();
  buffers.drawPixelSums(*table, indices);
  GL::Debug::checkAndThrow("footprint column sums");
  return table;
}

/// One forward call: the set-up every path shares, the batch of frames being drawn, and one function a path.
struct GlCBCTProjector::ForwardCall {
  GlCBCTProjector const& p;
  SharedImageSet const& in;
  SharedImageSet& out;
  ImageMath::ExprBase const* outExpr;
  GlProjectorInput& input;
  ImageMath::ExprBase const* inExpr;
  std::vector<int> const volumes, frames;
  DetectorModel const detector;
  std::vector<std::vector<Eigen::Matrix4d>> inverses, matrices;
  OutputSide side;
  bool footprints = false, exprOutInProgram = false, integerInPlace = false;
  bool clipToFootprint = false, toMemory = false;
  SharedImageSet* target = nullptr;
  ForwardTargets* targets = nullptr;
  GL::FullscreenSquare const* square = nullptr;
  std::string defines;
  int maxSize = 0, longestSide = 1;

  // Sampling state and the part of each volume that is not 0, once for every frame.
  std::vector<std::unique_ptr<GlImageParameters>> sampling;
  std::vector<Eigen::AlignedBox3f> occupied;
  std::vector<GlImage*> sources;
  // An input expression is sampled along the rays through the "exprIn" include, one per volume.
  std::vector<std::unique_ptr<GlProjectorExpression>> exprs;
  std::vector<GL::AbstractInclude const*> exprIncludes;
  // The "deformIn" and "maskIn" includes of each volume, and the map of its texels to real values.
  std::vector<std::pair<GL::AbstractInclude const*, GL::AbstractInclude const*>> volumeSlots;
  std::vector<Eigen::Vector2f> texelToValue;
  // Per volume: the program's own float interpolation of 8-bit texels.
  std::vector<std::string> volumeDefines;

  // The batch: frames [first, end) of w x h, drawn into the atlas or, a frame on its own, in place.
  std::size_t first = 0, end = 0;
  int w = 0, h = 0;
  GLenum internalFormat = GL_R32F;
  GL::Texture const* firstTex = nullptr;
  bool inPlace = false;
  FootprintColumnTable const* columnTable = nullptr;
  std::vector<int> columnIndices;
  Progress::Task const* task = nullptr;  // the call's, watched for a cancel while the columns' table is made
  std::size_t tableStart = 0, tableEnd = 0;  // the frames whose footprints the table holds

  ForwardCall(GlCBCTProjector const& projector, SharedImageSet const& in_, SharedImageSet& out_,
              ImageMath::ExprBase const* outExpr_, GlProjectorInput& input_, ImageMath::ExprBase const* inExpr_)
      : p(projector), in(in_), out(out_), outExpr(outExpr_), input(input_), inExpr(inExpr_),
        volumes(in_.selection().indices(in_.size(), Selection::EmptyIsAll)),
        frames(out_.selection().indices(out_.size(), Selection::EmptyIsAll)), detector(out_),
        side(true, &projector.frameMasks()) {}

  bool makeMatrices();
  bool framesTakeIntegers() const;
  void prepareVolumes(GLenum filter);
  bool framesToMemory() const;
  void sizeBatch(TileAtlas& atlas);
  void sumColumns();
  void bindStore(GL::ImageProgram& program, int i, int j, std::size_t vj) const;
  void drawFrame(std::size_t k);
  void drawByColumns(std::size_t k, std::vector<GL::AbstractInclude const*> const& includes, Eigen::Vector2i origin,
                     std::size_t vj);
  void drawGeneralFootprints(std::size_t k, std::vector<GL::AbstractInclude const*> const& includes,
                        Eigen::Vector2i origin, std::size_t vj);
  void drawRays(std::size_t k, std::vector<GL::AbstractInclude const*> const& includes, Eigen::Vector2i origin,
                std::size_t vj, GlProjectorExpression* exprOut);
  bool storeBatch(Progress::Task& task, GL::Framebuffer& fb);
};

bool GlCBCTProjector::ForwardCall::makeMatrices() {
  inverses.resize(frames.size());
  matrices.resize(frames.size());
  for (std::size_t fi = 0; fi < frames.size(); ++fi) {
    for (int j : volumes) {
      auto P = projectionMatrix(out, frames[fi], in.get(j)->matrixToWorld());
      Eigen::Matrix4d inv;
      if (!P || !invertible(*P, &inv)) {
        Log::error(kCategory, "No usable projection matrix for frame {}", frames[fi]);
        return false;
      }
      if (detector.cylindrical() && !detector.curvature(frames[fi])) {
        Log::error(kCategory, "No detector width or source distance for the curved detector of frame {}", frames[fi]);
        return false;
      }
      matrices[fi].push_back(*P);
      inverses[fi].push_back(inv);
    }
  }
  return true;
}

// Unsigned 8 or 16-bit frames held on the GPU take one volume's projection straight into their textures:
// the program stores ((value + shift) scale - _typeShift) / _typeScale (INTEGER), which the normalised write
// rounds and saturates as the CPU stores. No float temporary, no CPU pass. Signed frames (a normalised write
// cannot give the lowest number) and several volumes (each pass's sum would be rounded) keep the temporary.
bool GlCBCTProjector::ForwardCall::framesTakeIntegers() const {
  bool inPlaceHere = volumes.size() == 1 && !outExpr && !(p.m_progress && !p.m_outputDisposable) && !frames.empty() &&
                     !footprints;
  for (int i : frames) {
    SharedImage const* f = out.get(i);
    if (!inPlaceHere || !f) return false;
    ImageDescriptor const& d = f->descriptor();
    GlImage const* g = f->hasGl() && f->isGlCurrent() ? f->gl() : nullptr;
    ImageDescriptor const& d0 = out.get(frames.front())->descriptor();
    inPlaceHere = (d.pixelType() == PixelType::UByte || d.pixelType() == PixelType::UShort) && d.channels() == 1 &&
                  d.pixelType() == d0.pixelType() && d.shift() == d0.shift() && d.scale() == d0.scale() &&
                  d.slices() <= 1 && g && g->valid() && !g->isInteger() &&
                  (g->texture().internalFormat() == GL_R8 || g->texture().internalFormat() == GL_R16);
  }
  return inPlaceHere;
}

void GlCBCTProjector::ForwardCall::prepareVolumes(GLenum filter) {
  for (int j : volumes) {
    PixelType const vt = in.get(j)->descriptor().pixelType();
    volumeDefines.push_back(vt == PixelType::UByte || vt == PixelType::Byte ? "\n#define VOLUME_8BIT\n" : "");
    if (inExpr) {
      volumeSlots.emplace_back(nullptr, nullptr);
      texelToValue.emplace_back(1.f, 0.f);
      exprs.push_back(std::make_unique<GlProjectorExpression>(*inExpr, "exprIn"));
      exprIncludes.push_back(exprs.back()->include(j, in.get(j)->descriptor().size()));
      sources.push_back(nullptr);
      sampling.push_back(nullptr);
      occupied.emplace_back(Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones());
      continue;
    }
    // The volume as stored; its mask and deformation are evaluated along the rays.
    GlImage* vol = in.gl(j);
    if (!vol || !vol->valid()) throw GL::Error("No GPU image for volume " + std::to_string(j));
    if (vol->texture().isInteger()) throw GL::Error("Volume " + std::to_string(j) + " has an integer texture");
    auto const slots = input.volumeIncludes(j);
    volumeSlots.push_back(slots);
    Eigen::Vector3f const mapping = vol->texelMapping();
    texelToValue.emplace_back(mapping.x() / mapping.y(), -mapping.z());
    sources.push_back(vol);
    sampling.push_back(std::make_unique<GlImageParameters>(*vol, filter, GL_CLAMP_TO_EDGE));
    // Stored zeros are real zeros only without a shift, and a deformation moves them. The footprints by
    // columns take every column anyway: the box would cost them a pass over the volume a call (SART's
    // subsets pay it 18 times an iteration) for nothing.
    bool const byColumns = footprints && p.m_footprintColumnsOn && volumes.size() == 1;
    bool const zerosSkip = p.m_skipEmptySpace && texelToValue.back().y() == 0.f && !slots.first && !byColumns;
    occupied.push_back(zerosSkip ? occupiedBox(*p.m_occupancyProgram, *vol, targets->columns, targets->columnRanges)
                                 : Eigen::AlignedBox3f(Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones()));
    // A volume of zeros is still drawn when the output expression gives the pixels their values.
    if (occupied.back().isEmpty() && exprOutInProgram)
      occupied.back() = Eigen::AlignedBox3f(Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones());
  }
}

// The caller's frames held in memory only are drawn in batches into the atlas and read back into their
// memory: no GPU copy of the whole set (with a software renderer that is a second set in memory). A staged
// set hands its GPU frames over instead.
// Each batch then waits for its read-back, which costs more than the copy saves on small sets.
bool GlCBCTProjector::ForwardCall::framesToMemory() const {
  bool toMem = target == &out && !exprOutInProgram && !frames.empty();
  double frameBytes = 0;
  for (int i : frames) {
    SharedImage const* f = target->get(i);
    ImageDescriptor const& d = f->descriptor();
    toMem = toMem && f->isMemCurrent() && !f->hasGl() && d.pixelType() == PixelType::Float && d.channels() == 1 &&
            d.slices() <= 1 && d.shift() == 0.0 && d.scale() == 1.0;
    frameBytes += double(d.width()) * d.height() * sizeof(float);
  }
  return toMem && frameBytes >= p.m_memoryFramesFromBytes;
}

// The next frames of one size and format share one render target, side by side: one llvmpipe scene for
// the lot keeps every thread busy to its end, where a frame of its own ends on its slowest tiles.
void GlCBCTProjector::ForwardCall::sizeBatch(TileAtlas& atlas) {
  std::size_t const fi = first;
  SharedImageSet& set = *target;
  internalFormat = GL_R32F;
  firstTex = nullptr;
  if (toMemory) {
    w = set.get(frames[fi])->descriptor().width();
    h = set.get(frames[fi])->descriptor().height();
  } else {
    GlImage* firstGl = set.gl(frames[fi]);
    if (!firstGl || !firstGl->valid()) throw GL::Error("No GPU image for projection frame " + std::to_string(frames[fi]));
    firstTex = &firstGl->texture();
    w = firstTex->width(), h = firstTex->height(), internalFormat = firstTex->internalFormat();
  }
  end = fi + 1;
  // Watched for cancellation (a solver's step): batches small enough that a cancellation is seen between
  // them within a fraction of a second also on large grids. A batch costs its pixels times the samples along
  // each ray, which grow with the grid's longest side: a quarter of the pixels up to 128 voxels, fewer beyond.
  double const watchedPixels = kAtlasPixels / 4 * std::min(1.0, 128.0 / longestSide);
  int const limit = p.m_maxFramesPerForwardPass > 0 ? p.m_maxFramesPerForwardPass
                    : p.m_cancellation ? std::max(1, static_cast<int>(watchedPixels / (double(w) * double(h))))
                                       : 0;
  int const wanted = limit > 0 ? limit : std::numeric_limits<int>::max();
  int const remaining = static_cast<int>(std::min<std::size_t>(frames.size() - fi, std::size_t(wanted)));
  // A frame on its own is drawn in place.
  inPlace = remaining == 1 && !toMemory;
  int const capacity = inPlace ? 1 : atlas.fit(w, h, internalFormat, limit, remaining, maxSize);
  while (end < frames.size() && end - fi < std::size_t(capacity)) {
    if (toMemory) {
      ImageDescriptor const& d = set.get(frames[end])->descriptor();
      if (d.width() != w || d.height() != h) break;
    } else {
      GlImage const* g = set.gl(frames[end]);
      if (!g || !g->valid() || g->texture().width() != w || g->texture().height() != h ||
          g->texture().internalFormat() != internalFormat)
        break;
    }
    ++end;
  }
}

// Where every frame of the batch keeps the voxel columns on their detector columns (a scan about the
// grid's axis), the footprints go by columns: the batch's column sums first, then its frames from them.
void GlCBCTProjector::ForwardCall::sumColumns() {
  columnTable = nullptr;
  columnIndices.clear();
  if (!(footprints && p.m_footprintColumnsOn && volumes.size() == 1 && !occupied[0].isEmpty())) return;
  bool const expression = inExpr != nullptr;
  columnTable = p.footprintColumnSums(in.get(volumes[0])->descriptor(), detector, frames, first, end, w, h, matrices,
                                      {volumeSlots[0].first, volumeSlots[0].second, nullptr, nullptr,
                                       expression ? exprIncludes[0] : nullptr, nullptr},
                                      [&](GL::Program& program) {
                                        if (sources[0]) program.setArgument("_vol", *sources[0]);
                                        if (expression) exprs[0]->bind(program);
                                        program.setArgument("_inScale", texelToValue[0].x());
                                        program.setArgument("_inShift", texelToValue[0].y());
                                        input.bindVolume(volumes[0], program);
                                      },
                                      [&] {
                                        if (expression) exprs[0]->release();
                                      },
                                      columnIndices, p.columnStop(*task));
}

// What every forward program needs to store frame i's values and read volume j: 0 and 1 for a float target,
// an unsigned integer one stores its normalised numbers.
void GlCBCTProjector::ForwardCall::bindStore(GL::ImageProgram& program, int i, int j, std::size_t vj) const {
  auto const [typeShift, typeScale] = pixelTypeConstants(target->get(i)->descriptor().pixelType());
  program.setArgument("_typeShift", typeShift);
  program.setArgument("_typeScale", typeScale);
  program.setArgument("_imgShift", float(target->get(i)->descriptor().shift()));
  program.setArgument("_imgScale", float(target->get(i)->descriptor().scale()));
  program.setArgument("_inScale", texelToValue[vj].x());
  program.setArgument("_inShift", texelToValue[vj].y());
  input.bindVolume(j, program);
}

/// Frame k of the batch from every volume, each by the path the batch takes: by columns, the general
/// footprints or the rays.
void GlCBCTProjector::ForwardCall::drawFrame(std::size_t k) {
  int const i = frames[k];
  Eigen::Vector2i const origin = inPlace ? Eigen::Vector2i::Zero() : targets->atlas.origin(static_cast<int>(k - first));
  std::vector<GL::AbstractInclude const*> includes{nullptr, nullptr, side.deformInclude(), side.maskInclude(out, i),
                                                   nullptr, nullptr};
  std::unique_ptr<GlProjectorExpression> exprOut;
  if (exprOutInProgram) {
    exprOut = std::make_unique<GlProjectorExpression>(*outExpr, "exprOut");
    includes[5] = exprOut->include(i, Eigen::Vector3i(w, h, 1));
  }
  glViewport(origin.x(), origin.y(), w, h);
  for (std::size_t vj = 0; vj < volumes.size(); ++vj) {
    // Later volumes add into what the first wrote; the pass never samples its target.
    if (vj == 0) {
      glDisable(GL_BLEND);
    } else {
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      glBlendFunc(GL_ONE, GL_ONE);
    }
    auto const& vd = in.get(volumes[vj])->descriptor();
    // A volume of zeros adds nothing; pixels whose rays miss its non-zero part would only write
    // the 0 the clear left there.
    if (occupied[vj].isEmpty() && !exprOutInProgram) continue;
    Eigen::AlignedBox2i rect(Eigen::Vector2i::Zero(), Eigen::Vector2i(w, h));
    if (clipToFootprint) rect = footprint(matrices[k][vj], vd.extent(), occupied[vj], w, h);
    if ((rect.sizes().array() <= 0).any()) continue;
    glScissor(origin.x() + rect.min().x(), origin.y() + rect.min().y(), rect.sizes().x(), rect.sizes().y());
    if (inExpr) includes[4] = exprIncludes[vj];
    includes[0] = volumeSlots[vj].first;
    includes[1] = volumeSlots[vj].second;
    if (columnTable)
      drawByColumns(k, includes, origin, vj);
    else if (footprints)
      drawGeneralFootprints(k, includes, origin, vj);
    else
      drawRays(k, includes, origin, vj, exprOut.get());
  }
}

/// The footprints by columns: the frame's pixels from the batch's pixel sums.
void GlCBCTProjector::ForwardCall::drawByColumns(std::size_t k, std::vector<GL::AbstractInclude const*> const& includes,
                                                 Eigen::Vector2i origin, std::size_t vj) {
  int const i = frames[k];
  GL::ImageProgram& program = imageProgram(p.m_footprintCache->getProgram(
      includes, defines + "\n#define FOOTPRINT_COLUMNS\n" + integerDefine(target->get(i)->descriptor().pixelType())));
  program.enable();
  bindStore(program, i, volumes[vj], vj);
  side.bind(program);
  program.setArgument("_tileOrigin", origin);
  program.setArgument("_frameSize", Eigen::Vector2i(w, h));
  p.m_columnBuffers->bindPixelSums(program);
  program.setArgument("_pixelOrigin", int(k - first) * FootprintColumnBuffers::pixelRows(*columnTable));
  GL::Debug::checkAndThrow("footprint forward projection by columns uniforms");
  square->drawFilled();
  program.unbindImages(true);
  program.disable();
  ++p.m_footprintColumnFrames;
}

/// The general footprints: slabs of slices gathered per pixel, from the table of footprints where it pays.
void GlCBCTProjector::ForwardCall::drawGeneralFootprints(std::size_t k,
                                                    std::vector<GL::AbstractInclude const*> const& includes,
                                                    Eigen::Vector2i origin, std::size_t vj) {
  int const i = frames[k];
  auto const& vd = in.get(volumes[vj])->descriptor();
  // The batch's footprints first, a frame's table after another: llvmpipe ends its scene at the
  // barrier the draws need, and one scene for many frames keeps its threads busy.
  // It pays where many pixels read each voxel's: a pixel takes some ten candidates a slice.
  GL::Program* table = nullptr;
  if (volumes.size() == 1 && double(w) * double(h) * double(vd.size().maxCoeff()) >= 4.0 * double(vd.size().prod())) {
    int tableFrames = int(end - k);
    table = p.footprintTable(vd.size(), detector.cylindrical(), tableFrames);
    if (table && k >= tableEnd) {
      tableStart = k;
      tableEnd = std::min(end, k + std::size_t(tableFrames));
      glMemoryBarrier(GL_ALL_BARRIER_BITS);
      bool filled = true;
      for (std::size_t kk = k; kk < tableEnd && filled; ++kk) {
        std::optional<Curvature> c;
        if (detector.cylindrical()) c = *detector.curvature(frames[kk]);
        ++p.m_footprintTableFrames;
        filled = fillFootprintTable(*table, matrices[kk][vj], vd, w, h, c, int(kk - k) * int(vd.size().prod()));
      }
      table->disable();
      glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
      if (!filled) throw GL::Error("The footprint table was not filled");
    }
  }
  GL::ImageProgram& program = imageProgram(p.m_footprintCache->getProgram(
      includes, defines + (table ? "\n#define FOOTPRINT_TABLE\n" : "") +
                    integerDefine(target->get(i)->descriptor().pixelType())));
  program.enable();
  if (sources[vj]) program.setArgument("_vol", *sources[vj]);
  if (inExpr) exprs[vj]->bind(program);
  bindStore(program, i, volumes[vj], vj);
  side.bind(program);
  std::optional<Curvature> curvature;
  if (detector.cylindrical()) curvature = *detector.curvature(i);
  p.noteFootprintCut(backwardFrame(matrices[k][vj], vd, w, h).matrix, vd.size(), w, h);
  drawFootprints(program,
                 {matrices[k][vj], vd, w, h, origin, vj > 0, curvature,
                  table ? int(k - tableStart) * int(vd.size().prod()) : -1},
                 *square);
  program.unbindImages(true);
  program.disable();
  if (inExpr) exprs[vj]->release();
}

/// The rays: line integrals sampled along each pixel's ray through the volume's occupied box.
void GlCBCTProjector::ForwardCall::drawRays(std::size_t k, std::vector<GL::AbstractInclude const*> const& includes,
                                            Eigen::Vector2i origin, std::size_t vj, GlProjectorExpression* exprOut) {
  int const i = frames[k];
  auto const& vd = in.get(volumes[vj])->descriptor();
  Eigen::Matrix4d const& inv = inverses[k][vj];
  GL::ImageProgram& program = imageProgram(p.m_forwardCache->getProgram(
      includes, defines + volumeDefines[vj] + integerDefine(target->get(i)->descriptor().pixelType())));
  program.enable();
  program.setArgument("_tcScale", Eigen::Vector3f(1.f, 1.f, 1.f));
  program.setArgument("_sliceTc", 0.5f);
  program.setArgument("_tileOrigin", origin);
  program.setArgument("_occupiedLo", occupied[vj].min());
  program.setArgument("_occupiedHi", occupied[vj].max());
  program.setArgument("_halfPixel", Eigen::Vector2f(0.5f / w, 0.5f / h));
  program.setArgument("_vbox", Eigen::Vector3d(vd.extent()));
  if (sources[vj]) program.setArgument("_vol", *sources[vj]);
  if (inExpr) exprs[vj]->bind(program);
  if (exprOut) exprOut->bind(program);
  program.setArgument("_step", 1.f / vd.width());
  program.setArgument("_source", Eigen::Vector3f(dehomogenise(inv * Eigen::Vector4d(0, 0, 1, 0)).cast<float>()));
  program.setArgument("_spacing", Eigen::Vector3d(vd.spacing()));
  bindStore(program, i, volumes[vj], vj);
  if (detector.cylindrical()) {
    Curvature const c = *detector.curvature(i);
    program.setArgument("_offsetCurvature", c.offset);
    program.setArgument("_radiusCurvature", double(c.radius));
    program.setArgument("_detVerRatio", c.verticalRatio);
    program.setArgument("_principalPoint", principalPoint(matrices[k][vj]));
  }
  program.setArgument("_matInv", Eigen::Matrix4f(inv.cast<float>()));
  side.bind(program);
  GL::Debug::checkAndThrow("forward projection uniforms");
  square->drawFilled();
  program.unbindImages(true);
  program.disable();
  if (inExpr) exprs[vj]->release();
  if (exprOut) exprOut->release();
}

/// The batch's frames into their images: to memory from one read of the whole atlas (a read of each frame's
/// region costs a pass of the renderer's own each; the read waits for the batch), on the GPU by a copy from
/// the atlas. False when cancelled: frames after a cancellation keep what they held.
bool GlCBCTProjector::ForwardCall::storeBatch(Progress::Task& task, GL::Framebuffer& fb) {
  TileAtlas const& atlas = targets->atlas;
  std::vector<float>& staging = targets->staging;
  int const atlasWidth = atlas.cols * w;
  if (toMemory && !volumes.empty()) {
    staging.resize(std::size_t(atlasWidth) * std::size_t(atlas.rows) * h);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glGetTextureImage(atlas.texture.id(), 0, GL_RED, GL_FLOAT, static_cast<GLsizei>(staging.size() * sizeof(float)),
                      staging.data());
    GL::Debug::checkAndThrow("forward projection read-back");
  }
  for (std::size_t k = first; k < end; ++k) {
    int const i = frames[k];
    Eigen::Vector2i const origin = atlas.origin(static_cast<int>(k - first));
    if (toMemory && !volumes.empty()) {
      MemImage* mem = target->get(i)->mem();
      if (!mem) throw GL::Error("No memory for projection frame " + std::to_string(i));
      auto* pixels = static_cast<float*>(mem->data());
      for (int y = 0; y < h; ++y)
        std::memcpy(pixels + std::size_t(y) * w, staging.data() + (std::size_t(origin.y()) + y) * atlasWidth + origin.x(),
                    std::size_t(w) * sizeof(float));
      target->get(i)->setDirtyMem();
    } else if (!toMemory) {
      GL::Texture const& dst = target->gl(i)->texture();
      if (!inPlace)
        glCopyImageSubData(atlas.texture.id(), atlas.texture.glTarget(), 0, origin.x(), origin.y(), 0, dst.id(),
                           dst.glTarget(), 0, 0, 0, 0, w, h, 1);
      if (!volumes.empty()) target->get(i)->setDirtyGl();
    }
    task.incrementStep();
    if (p.cancelled(task)) {
      fb.detachAll();
      return false;
    }
  }
  GL::Debug::checkAndThrow("forward projection copy");
  return true;
}

Status GlCBCTProjector::forward(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr,
                                GlProjectorInput& input, ImageMath::ExprBase const* inExpr) const {
  ForwardCall c(*this, in, out, outExpr, input, inExpr);
  // The volume may have changed since the last call: its columns' copy is made anew.
  if (m_columnBuffers) m_columnBuffers->forgetVolumeColumns();
  // The matrices first, so that a degenerate geometry draws nothing.
  if (!c.makeMatrices()) return WrongInput;
  if (!c.side.prepare(out, p_useMaskOutputApply)) return ProcessingError;
  // The footprints gather voxels by where they project; a deformation moves them where no bound on a slice
  // finds them, so deformed sets keep the rays (and the backprojection its voxel-driven samples).
  c.footprints = m_footprints && !input.deforms() && !c.side.deformInclude();
  // With a progress the caller's frames would be half overwritten by a cancellation: render them aside.
  // One volume draws each frame in one pass: the output expression goes into the program ("exprOut"). The
  // footprints add their draws of slabs of slices into the frame, so its result is complete only after them.
  c.exprOutInProgram = c.volumes.size() == 1 && !m_progress && !c.footprints && outputInProgram(outExpr, out);
  c.integerInPlace = c.framesTakeIntegers();
  PassTarget pass(out, outExpr, m_progress != nullptr && !m_outputDisposable, c.exprOutInProgram,
                  c.volumes.size() > 1 || c.footprints, c.integerInPlace);
  // Pixels no ray of the volume meets keep the clear: there the stored number of 0.
  float clearValue = 0.f;
  if (c.integerInPlace) {
    ImageDescriptor const& d = out.get(c.frames.front())->descriptor();
    clearValue = float(d.valueToStorage(0.0) / double(pixelTypeConstants(d.pixelType()).second));
  }
  c.target = &pass.set();
  Progress::Task task(m_progress, static_cast<int>(c.frames.size()), "Forward projection...");
  c.task = &task;

  try {
    ensurePrograms();
    if (!m_forwardTargets) m_forwardTargets = std::make_shared<ForwardTargets>();
    c.targets = m_forwardTargets.get();
    GL::StateGuard guard(GL::StateGuard::All);
    // The volumes' expressions and sampling state go before the GL state is restored, as they came after it.
    auto const volumesGo = Utils::makeScopeGuard([&c] {
      c.exprs.clear();
      c.sampling.clear();
    });
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    if (c.detector.cylindrical()) c.defines += "\n#define CYLINDRICAL_DETECTOR\n";
    // The input expression's values interpolated as the volume's would be.
    if (inExpr && p_interpolateInputApply.value()) c.defines += "\n#define EXPRIN_TRILINEAR\n";
    if (!p_interpolateInputApply.value()) c.defines += "\n#define VOLUME_NEAREST\n";
    // A displaced or curved detector does not map the box's corners to the rays that meet it.
    // The output expression gives every pixel its value, also where no ray meets the volume.
    c.clipToFootprint = m_skipEmptySpace && !c.detector.cylindrical() && !c.side.deformInclude() && !c.exprOutInProgram;
    c.maxSize = GL::getInt(GL_MAX_TEXTURE_SIZE);
    c.prepareVolumes(p_interpolateInputApply.value() ? GL_LINEAR : GL_NEAREST);
    c.toMemory = c.framesToMemory();
    GL::Framebuffer fb;
    c.square = GL::FullscreenSquare::get();
    for (int j : c.volumes) c.longestSide = std::max(c.longestSide, in.get(j)->descriptor().size().maxCoeff());
    for (c.first = 0; c.first < c.frames.size(); c.first = c.end) {
      if (cancelled(task)) return Cancelled;
      c.sizeBatch(c.targets->atlas);
      c.sumColumns();
      fb.attach(c.inPlace ? *c.firstTex : c.targets->atlas.texture);
      if (!fb.isComplete()) throw GL::Error("The forward projection's render target is incomplete");
      fb.bind();
      glDisable(GL_SCISSOR_TEST);
      GLfloat const zero[4] = {clearValue, clearValue, clearValue, clearValue};
      // A frame drawn in place through the output expression reads what it holds.
      if (!(c.inPlace && c.exprOutInProgram)) glClearBufferfv(GL_COLOR, 0, zero);
      glEnable(GL_SCISSOR_TEST);
      c.tableStart = c.tableEnd = c.first;
      for (std::size_t k = c.first; k < c.end; ++k) c.drawFrame(k);
      glDisable(GL_BLEND);
      GL::Framebuffer::unbind();
      GL::Debug::checkAndThrow("forward projection draws");
      if (!c.storeBatch(task, fb)) return Cancelled;
    }
    fb.detachAll();
    glFinish();
  } catch (ColumnTableStopped const&) {
    return Cancelled;
  } catch (std::exception const& e) {
    Log::error(kCategory, "{}", e.what());
    return ProcessingError;
  }
  if (cancelled(task)) return Cancelled;
  return pass.finish(c.frames);
}

}  // namespace Tessarin::CT
