#include "reconstruction/projector/GlCBCTProjectorFootprintColumns.h"

#include "GL/GL.h"
#include "GL/Program.h"
#include "GL/ProgramCache.h"
#include "GL/Framebuffer.h"
#include "GL/FullscreenSquare.h"
#include "GL/ImageProgram.h"

#include "Core/Log.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

namespace Tessarin::CT::projector {

namespace {

constexpr int kMostLoopTurns = FootprintColumnBuffers::kMostLoopTurns;

/// The turns of a binary search's loop over n entries, its exit test included.
int searchTurns(int n) { return int(std::ceil(std::log2(double(n) + 1.0))) + 2; }

/// The trapezoid's integral up to x (GlCBCTProjectorFootprint.glsl's trapezoidUpTo), in double.
double trapezoidUpTo(Eigen::Vector4d const& t, double x) {
  double const a = std::clamp(x, t.x(), t.y()), b = std::clamp(x, t.z(), t.w());
  double const rise = t.y() - t.x(), fall = t.w() - t.z();
  double r = rise > 0 ? (a - t.x()) * (a - t.x()) / (2 * rise) : 0;
  r += std::clamp(x, t.y(), t.z()) - t.y();
  r += fall > 0 ? 0.5 * fall - (t.w() - b) * (t.w() - b) / (2 * fall) : 0;
  return r;
}

}  // namespace

std::optional<Eigen::Matrix4f> FootprintColumnTable::columnMatrix(Eigen::Matrix4f const& m, int axis,
                                                                  Eigen::Vector3i const& size, int w, bool& drifts) {
  Eigen::Matrix4d const M = m.cast<double>();
  Eigen::Vector4d const d = M.col(axis) * double(size[axis]);
  drifts = false;
  bool tilts = false;
  for (int corner = 0; corner < 8; ++corner) {
    Eigen::Vector4d const x((corner & 1) ? size.x() : 0.0, (corner & 2) ? size.y() : 0.0,
                            (corner & 4) ? size.z() : 0.0, 1.0);
    Eigen::Vector4d const q = M * x;
    if (!(q.w() > 0)) return std::nullopt;
    // Across the whole column: a millionth in depth and a thousandth of a pixel across the detector are float
    // noise; beyond, the column's footprint follows its edges.
    if (!(std::abs(d.w()) <= 1e-6 * q.w())) tilts = true;
    double const du = std::abs(d.x() * q.w() - q.x() * d.w()) / (q.w() * q.w()) * w;
    if (!(du <= 1e-3)) drifts = true;
    if (!std::isfinite(du)) return std::nullopt;
  }
  drifts = drifts || tilts;
  Eigen::Matrix4f c = m;
  if (!drifts) c(0, axis) = 0.f;
  if (!tilts) c(3, axis) = 0.f;
  return c;
}

struct FootprintColumnTable::FrameBuild {
  int a = 2, b = 0, c = 1, nb = 0, nc = 0, columns = 0;
  Eigen::Matrix4f matrix;  // columnMatrix's
  Eigen::Matrix4d M;
  Eigen::Vector4d eb, ec;
  Eigen::Vector4d along;  // from a column's first face to its last
  bool drifts = false, curved = false;
  std::optional<Curvature> curvature;
  Eigen::Vector2f principal;
  int width = 0, height = 0;
  // The entries go by bins of u - slant (v + 0.5), slant the lines' move a row at the volume's centre: where
  // the lines are parallel a column's trapezoid stands still in that coordinate. Each column goes to the bins
  // it may reach from the four rows of a pixel sums fragment, which reads the bin of its pixel's centre at
  // their middle.
  double slant = 0.0, binOrigin = 0.0, binReach = 0.0;
  int bins = 0;
  // What the frame added goes again where it cannot be added.
  std::size_t spanFirst = 0, shareFirst = 0, offsetFirst = 0, entryFirst = 0;
  std::vector<int> perPixel;
  // A drifting column: on row y its footprint is the trapezoid its four edges cut from the row, each edge a
  // straight line u = at0 + perRow y on the detector (parallel where the column keeps one depth; converging
  // where it is tilted out of the detector's plane). Both directions work the shares out from the two texels
  // a column kept after the frame's spans.
  std::vector<Eigen::Vector4i> drift;
  std::vector<Eigen::Vector2i> binsOf;  // per drifting column: its first and last bin (last < first: none)
  bool ordered = true;                  // every drifting column's corners keep their order over its rows
  int widest = 0;                       // the most pixel columns a column covers
  // The least rows a voxel of a column steps (the band walk's voxel loop takes the voxels on a fragment's
  // rows), and the most pixel columns the transpose's walk of four rows of a drifting column takes.
  double leastRowStep = std::numeric_limits<double>::infinity();
  int driftReach = 0;
  int listMost = 0;
  long long transposeTurns = 0;

  /// Normalised flat u to the detector's (GlCBCTProjectorFootprint.glsl's footprintOnDetector), in pixels.
  double onDetector(Eigen::Vector4d const& p) const {
    double u = p.x() / p.w();
    if (curved)
      u = double(principal.x()) + double(curvature->radius) * std::atan((u - double(principal.x())) /
                                                                        double(curvature->verticalRatio)) +
          double(curvature->offset.x());
    return u * width;
  }
  /// Pixel coordinates (u, y) of a point.
  Eigen::Vector2d pixel(Eigen::Vector4d const& p) const {
    return Eigen::Vector2d(p.x() / p.w() * width, p.y() / p.w() * height);
  }
};

namespace {

/// A float's bits, as the drifting columns' texels hold them.
int floatBits(double v) {
  float const f = float(v);
  int i;
  std::memcpy(&i, &f, sizeof i);
  return i;
}

}  // namespace

std::optional<FootprintColumnTable::FrameBuild> FootprintColumnTable::startFrame(
    BackwardFrame const& frame, std::optional<Curvature> const& curvature, Eigen::Vector2f const& principal,
    bool mayDrift) {
  FrameBuild f;
  f.a = footprintAxis(frame.matrix, m_size, m_width, m_height);
  auto const m = columnMatrix(frame.matrix, f.a, m_size, m_width, f.drifts);
  if (!m) {
    refused = "part of the volume lies behind the source";
    return std::nullopt;
  }
  int const a = f.a;
  f.curved = curvature && curvature->cylindrical;
  // A curved detector bends a drifting column's line: only flat ones follow it, and only along z (the
  // transpose by columns walks z).
  if (f.drifts && (f.curved || !mayDrift || a != 2)) {
    refused = f.curved  ? "its columns drift across a curved detector"
              : !mayDrift ? "its columns drift, and the transpose takes the general footprints"
                          : "its columns drift and run along the grid's " + std::string(1, char('x' + a)) + " axis";
    return std::nullopt;
  }
  f.matrix = *m;
  f.curvature = curvature;
  f.principal = principal;
  f.width = m_width;
  f.height = m_height;
  f.b = a == 0 ? 1 : 0, f.c = a == 2 ? 1 : 2;
  f.nb = m_size[f.b], f.nc = m_size[f.c];
  f.columns = f.nb * f.nc;
  f.M = m->cast<double>();
  f.eb = 0.5 * f.M.col(f.b), f.ec = 0.5 * f.M.col(f.c);
  f.spanFirst = spans.size(), f.shareFirst = shares.size(), f.entryFirst = entries.size();
  f.offsetFirst = offsets.size();
  f.along = f.M.col(a) * double(m_size[a]);
  if (f.drifts) {
    Eigen::Vector4d centre(0.5 * m_size.x(), 0.5 * m_size.y(), 0.5 * m_size.z(), 1.0);
    centre[a] = 0.0;
    Eigen::Vector2d const c0 = f.pixel(f.M * centre), c1 = f.pixel(f.M * centre + f.along);
    if (std::abs(c1.y() - c0.y()) > 1e-9) f.slant = (c1.x() - c0.x()) / (c1.y() - c0.y());
  }
  f.binOrigin = std::floor(std::min(0.0, -f.slant * m_height)) - 2;
  f.bins = f.drifts ? int(std::ceil(m_width + std::abs(f.slant) * m_height)) + 5 : m_width;
  f.binReach = 0.5 + 1.5 * std::abs(f.slant) + 0.05;
  f.perPixel.assign(std::size_t(f.drifts ? f.bins : m_width), 0);
  return f;
}

void FootprintColumnTable::abandon(FrameBuild const& f) {
  spans.resize(f.spanFirst);
  shares.resize(f.shareFirst);
  offsets.resize(f.offsetFirst);
  entries.resize(f.entryFirst);
}

bool FootprintColumnTable::addDriftingColumn(FrameBuild& f, Eigen::Vector4d const& q, Eigen::Vector4d const& tau,
                                             Eigen::Vector4i& span) {
  Eigen::Vector4d const eb = f.eb, ec = f.ec;
  // Each edge from the column's first face to its last; the column's rows are its centre line's.
  Eigen::Vector4d const base = q - 0.5 * f.M.col(f.a);
  Eigen::Vector4d const edges[4] = {base - eb - ec, base + eb - ec, base - eb + ec, base + eb + ec};
  Eigen::Vector4d at0, perRow;
  bool lines = true;
  for (int k = 0; k < 4; ++k) {
    Eigen::Vector2d const e0 = f.pixel(edges[k]), e1 = f.pixel(edges[k] + f.along);
    lines = lines && std::abs(e1.y() - e0.y()) > 1e-9;
    perRow[k] = lines ? (e1.x() - e0.x()) / (e1.y() - e0.y()) : 0.0;
    at0[k] = e0.x() - perRow[k] * e0.y();
  }
  double const y0 = f.pixel(base).y(), y1 = f.pixel(base + f.along).y();
  // The rows a pixel sums fragment may take the column's sums from, a row of rounding either way.
  double const ya = std::clamp(std::min(y0, y1) - 1, 0.0, double(m_height));
  double const yz = std::clamp(std::max(y0, y1) + 1, 0.0, double(m_height));
  // The corners ascending at the first row; where they keep that order down to the last (the lines are
  // straight: then on every row between) the programs need not sort them.
  std::array<int, 4> order = {0, 1, 2, 3};
  Eigen::Vector4d const first = at0 + perRow * ya, last = at0 + perRow * yz;
  std::sort(order.begin(), order.end(), [&](int i, int k) { return first[i] < first[k]; });
  for (int k = 0; k + 1 < 4; ++k)
    f.ordered = f.ordered && last[order[std::size_t(k)]] <= last[order[std::size_t(k + 1)]];
  Eigen::Vector4d const at0Sorted(at0[order[0]], at0[order[1]], at0[order[2]], at0[order[3]]);
  Eigen::Vector4d const perRowSorted(perRow[order[0]], perRow[order[1]], perRow[order[2]], perRow[order[3]]);
  at0 = at0Sorted;
  perRow = perRowSorted;
  double left = 1e300, right = -1e300, leftBin = 1e300, rightBin = -1e300, rowWidth = 0;
  for (double y : {ya, yz}) {
    Eigen::Vector4d const t = at0 + perRow * y;
    rowWidth = std::max(rowWidth, t.maxCoeff() - t.minCoeff());
    left = std::min(left, t.minCoeff());
    right = std::max(right, t.maxCoeff());
    leftBin = std::min(leftBin, t.minCoeff() - f.slant * y);
    rightBin = std::max(rightBin, t.maxCoeff() - f.slant * y);
  }
  f.driftReach = std::max(f.driftReach, int(std::ceil(rowWidth + 4 * perRow.cwiseAbs().maxCoeff())) + 3);
  f.drift.emplace_back(floatBits(at0.x()), floatBits(at0.y()), floatBits(at0.z()), floatBits(at0.w()));
  f.drift.emplace_back(floatBits(perRow.x()), floatBits(perRow.y()), floatBits(perRow.z()), floatBits(perRow.w()));
  Eigen::Vector2i range(0, -1);
  if (lines && yz > ya && tau.w() > tau.x() && right > 0 && left < m_width) {
    int const lo = int(std::clamp(std::floor(left), 0.0, m_width - 1.0));
    int const hi = int(std::clamp(std::floor(right), 0.0, m_width - 1.0));
    if (hi - lo + 1 > kMostDriftSpan) {
      refused = "a drifting column sweeps more than " + std::to_string(kMostDriftSpan) + " pixel columns";
      return false;
    }
    span.x() = lo;
    span.y() = hi - lo + 1;
    // The transpose walks on each row the pixels of that row's trapezoid only.
    f.widest = std::max(f.widest, int(std::ceil(rowWidth)) + 2);
    range = Eigen::Vector2i(std::max(0, int(std::floor(leftBin - f.binReach - f.binOrigin))),
                            std::min(f.bins - 1, int(std::floor(rightBin + f.binReach - f.binOrigin))));
    for (int k = range.x(); k <= range.y(); ++k) ++f.perPixel[std::size_t(k)];
  }
  f.binsOf.push_back(range);
  return true;
}

bool FootprintColumnTable::addColumn(FrameBuild& f, int ib, int ic) {
  Eigen::Vector4d x(0.5, 0.5, 0.5, 1.0);
  x[f.b] = ib + 0.5;
  x[f.c] = ic + 0.5;
  Eigen::Vector4d const q = f.M * x;
  Eigen::Vector4d const p0 = q - f.eb - f.ec, p1 = q + f.eb - f.ec, p2 = q - f.eb + f.ec, p3 = q + f.eb + f.ec;
  double const least = std::min({p0.w(), p1.w(), p2.w(), p3.w(), q.w()});
  Eigen::Vector4i span(0, 0, int(shares.size()), 0);
  if (least > 0) {
    double t[4] = {f.onDetector(p0), f.onDetector(p1), f.onDetector(p2), f.onDetector(p3)};
    std::sort(t, t + 4);
    Eigen::Vector4d const tau(t[0], t[1], t[2], t[3]);
    double const area = 0.5 * (tau.w() + tau.z() - tau.y() - tau.x());
    if (f.drifts) {
      if (!addDriftingColumn(f, q, tau, span)) return false;
      spans.push_back(span);
      return true;
    }
    if (tau.w() > tau.x() && tau.w() > 0 && tau.x() < m_width) {
      // The column's rows a voxel as the programs step them (columnRowsOf: at its voxel 0, the curve's
      // factor on a curved detector).
      double step = std::abs(f.M(1, f.a) / q.w()) * m_height;
      if (f.curved) {
        double const ratio = double(f.curvature->verticalRatio);
        double const gamma = std::atan((q.x() / q.w() - double(f.principal.x())) / ratio);
        step *= double(f.curvature->radius) / ratio * std::cos(gamma);
      }
      f.leastRowStep = std::min(f.leastRowStep, step);
      int const lo = int(std::clamp(std::floor(tau.x()), 0.0, m_width - 1.0));
      int const hi = int(std::clamp(std::floor(tau.w()), 0.0, m_width - 1.0));
      // Every pixel the trapezoid covers, however many (the general footprints stop at footprintMost).
      span.x() = lo;
      span.y() = hi - lo + 1;
      f.widest = std::max(f.widest, span.y());
      for (int k = 0; k < span.y(); ++k) {
        float const s = float((trapezoidUpTo(tau, lo + k + 1.0) - trapezoidUpTo(tau, lo + k)) / area);
        shares.push_back(s);
        if (s != 0.f) ++f.perPixel[std::size_t(lo + k)];
      }
    }
  }
  if (f.drifts) {
    f.drift.resize(f.drift.size() + 2, Eigen::Vector4i::Zero());
    f.binsOf.emplace_back(0, -1);
  }
  spans.push_back(span);
  return true;
}

bool FootprintColumnTable::placeEntries(FrameBuild& f, BackwardFrame const& frame) {
  // The entries of each pixel column (a drifting frame's: of each bin), columns ascending.
  offsets.resize(f.offsetFirst + std::size_t(f.bins) + 1);
  int total = int(f.entryFirst);
  for (int u = 0; u < f.bins; ++u) {
    offsets[f.offsetFirst + std::size_t(u)] = total;
    total += f.perPixel[std::size_t(u)];
  }
  offsets[f.offsetFirst + std::size_t(f.bins)] = total;
  f.listMost = *std::max_element(f.perPixel.begin(), f.perPixel.end());
  // The pixel sums walk one list an invocation.
  if (f.listMost + 2 > kMostLoopTurns) {
    refused = "a pixel column gathers more columns than a program's loops may turn";
    return false;
  }
  // The transpose: each of its four parts of eight voxels walks the rows the part covers four at a time, and
  // on each a column's pixels beyond those it holds (a drifting column: the pixels of the four rows'
  // trapezoids); the loops over the voxels, frames and held shares have constant counts, counted as if
  // they turned.
  double const voxelRows = footprintSpans(frame.matrix, m_size, m_width, m_height).y();
  if (!std::isfinite(voxelRows)) {
    refused = "part of the volume lies behind the source";
    return false;
  }
  int const quads = int(std::ceil((8 * voxelRows + 1) / 4)) + 2;
  int const held = FootprintColumnBuffers::kMostHeld;
  int const pixelTurns = f.drifts ? f.driftReach + 1 : f.widest > held ? f.widest - held + 1 : 1;
  f.transposeTurns = 4LL * (quads * (1LL + pixelTurns) + 1) + 6 * (FootprintColumnBuffers::kTransposeSlices + 1);
  if (f.transposeTurns > kMostLoopTurns) {
    refused = "a column's transpose of one frame would pass the loop turns of an invocation";
    return false;
  }
  entries.resize(std::size_t(total));
  std::vector<int> next(offsets.begin() + std::ptrdiff_t(f.offsetFirst), offsets.end() - 1);
  for (int col = 0; col < f.columns; ++col) {
    if (f.drifts) {
      // A drifting column's shares depend on the row: the programs work them out.
      Eigen::Vector2i const& range = f.binsOf[std::size_t(col)];
      for (int k = range.x(); k <= range.y(); ++k)
        entries[std::size_t(next[std::size_t(k)]++)] = Eigen::Vector2f(0.f, float(col));
      continue;
    }
    Eigen::Vector4i const& span = spans[f.spanFirst + std::size_t(col)];
    for (int k = 0; k < span.y(); ++k) {
      float const s = shares[std::size_t(span.z() + k)];
      if (s != 0.f) entries[std::size_t(next[std::size_t(span.x() + k)]++)] = Eigen::Vector2f(s, float(col));
    }
  }
  return true;
}

bool FootprintColumnTable::add(BackwardFrame const& frame, std::optional<Curvature> const& curvature,
                               Eigen::Vector2f const& principal, bool mayDrift) {
  std::optional<FrameBuild> started = startFrame(frame, curvature, principal, mayDrift);
  if (!started) return false;
  FrameBuild& f = *started;
  for (int ic = 0; ic < f.nc; ++ic)
    for (int ib = 0; ib < f.nb; ++ib)
      if (!addColumn(f, ib, ic)) {
        abandon(f);
        return false;
      }
  if (!placeEntries(f, frame)) {
    abandon(f);
    return false;
  }
  int driftFirst = -1;
  if (f.drifts) {
    driftFirst = int(spans.size());
    spans.insert(spans.end(), f.drift.begin(), f.drift.end());
  }
  FootprintColumnFrame r;
  r.matrix = f.matrix;
  std::copy(frame.density, frame.density + 3, r.density);
  r.axis = f.a;
  r.spanFirst = int(f.spanFirst);
  r.driftFirst = driftFirst;
  r.driftOrdered = f.ordered;
  r.binSlant = float(f.slant);
  r.binOrigin = float(f.binOrigin);
  r.bins = f.bins;
  r.offsetFirst = int(f.offsetFirst);
  r.bands = !f.drifts;
  if (r.bands) {
    r.bandWalks = bandWalks(f.offsetFirst, f.leastRowStep, f.listMost);
    if (r.bandWalks.empty()) r.bands = false;
  }
  if (FootprintColumnBuffers::sumsFloats(std::size_t(f.columns), m_height, !r.bands) > FootprintColumnBuffers::kSumsFloats) {
    refused = "a frame's column sums would pass " +
              std::to_string(FootprintColumnBuffers::kSumsFloats * sizeof(float) >> 20) + " MiB";
    abandon(f);
    return false;
  }
  r.widest = f.drifts ? 0 : f.widest;
  r.transposeTurns = int(f.transposeTurns);
  r.curvature = curvature;
  r.principal = principal;
  m_frames.push_back(r);
  m_columns = std::max(m_columns, f.columns);
  return true;
}

std::vector<int> FootprintColumnTable::bandWalks(std::size_t offsetFirst, double leastRowStep, int listMost) const {
  // A band fragment (BAND_SUMS) turns its walk once an entry of its union and once more to leave; each entry
  // runs the column's voxel loop once a part of its rows, over the voxels whose rectangles reach into them
  // (a hundredth of a voxel and one voxel either way for the rounding: columnSums), and its exit test. A walk
  // after the first starts with a binary search in each of its four lists.
  int const rows = 4 * FootprintColumnBuffers::kSumOutputs, parts = FootprintColumnBuffers::bandParts(m_height);
  long long const voxelTurns = leastRowStep > 1e-6 ? (long long)(std::ceil(rows / leastRowStep + 3.02)) : m_size.maxCoeff() + 1LL;
  long long const perEntry = 1 + parts * (voxelTurns + 1);
  long long const fixed = 4LL * searchTurns(listMost) + 16;
  long long const most = (kMostLoopTurns - fixed) / perEntry - 1;
  if (most < 1) return {};
  // Each band's union of entries, columns ascending, where the sum of its lists could pass `most`.
  auto const list = [&](int u) {
    return std::make_pair(entries.begin() + offsets[offsetFirst + std::size_t(u)],
                          entries.begin() + offsets[offsetFirst + std::size_t(u) + 1]);
  };
  std::vector<std::vector<int>> unions;
  for (int u0 = 0; u0 < m_width; u0 += 4) {
    long long n = 0;
    int const u1 = std::min(u0 + 4, m_width);
    for (int u = u0; u < u1; ++u) n += offsets[offsetFirst + std::size_t(u) + 1] - offsets[offsetFirst + std::size_t(u)];
    if (n <= most) continue;
    std::vector<int> columns;
    for (int u = u0; u < u1; ++u)
      for (auto [e, end] = list(u); e != end; ++e) columns.push_back(int(e->y()));
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    if ((long long)columns.size() > most) unions.push_back(std::move(columns));
  }
  // Each walk ends where some band would take more than `most` entries.
  std::vector<int> walks{0};
  for (;;) {
    int next = std::numeric_limits<int>::max();
    for (auto const& U : unions) {
      auto const at = std::lower_bound(U.begin(), U.end(), walks.back());
      if (U.end() - at > most) next = std::min(next, *(at + std::ptrdiff_t(most)));
    }
    if (next == std::numeric_limits<int>::max()) break;
    walks.push_back(next);
  }
  return walks;
}

std::optional<std::vector<int>> FootprintColumnTable::add(std::vector<FootprintColumnRequest> const& frames,
                                                          std::vector<std::string>* reasons, ColumnStop const& stop) {
  int const n = int(frames.size());
  std::vector<std::unique_ptr<FootprintColumnTable>> one(frames.size());
  if (reasons) reasons->assign(frames.size(), std::string());
  std::atomic<bool> stopped{false};
  // The frames that can be added, and where each one's parts go: after those before it.
  std::vector<std::size_t> added;
  std::vector<std::array<std::size_t, 4>> at;
  // One region for both halves: between short regions the runtime's idle threads would spin.
#pragma omp parallel
  {
#pragma omp for schedule(dynamic, 1)
    for (int k = 0; k < n; ++k) {
      // Every thread asks before each frame it takes: a stop ends the region within a frame's work.
      if (stopped.load(std::memory_order_relaxed)) continue;
      if (stop && stop()) {
        stopped.store(true, std::memory_order_relaxed);
        continue;
      }
      auto t = std::make_unique<FootprintColumnTable>(m_size, m_width, m_height);
      FootprintColumnRequest const& r = frames[std::size_t(k)];
      if (t->add(r.frame, r.curvature, r.principal, r.mayDrift))
        one[std::size_t(k)] = std::move(t);
      else if (reasons)
        (*reasons)[std::size_t(k)] = t->refused;
    }
    // The table's vectors grow on the calling thread, in its heap: a worker's would keep them held there.
#pragma omp masked
    if (!stopped.load(std::memory_order_relaxed)) {
      for (std::size_t k = 0; k < one.size(); ++k)
        if (one[k]) added.push_back(k);
      at.resize(added.size() + 1);
      at[0] = {m_dropped[0] + spans.size(), m_dropped[1] + shares.size(), m_dropped[2] + offsets.size(),
               m_dropped[3] + entries.size()};
      for (std::size_t i = 0; i < added.size(); ++i) {
        FootprintColumnTable const& t = *one[added[i]];
        at[i + 1] = {at[i][0] + t.spans.size(), at[i][1] + t.shares.size(), at[i][2] + t.offsets.size(),
                     at[i][3] + t.entries.size()};
      }
      spans.resize(at.back()[0] - m_dropped[0]);
      shares.resize(at.back()[1] - m_dropped[1]);
      offsets.resize(at.back()[2] - m_dropped[2]);
      entries.resize(at.back()[3] - m_dropped[3]);
    }
#pragma omp barrier
#pragma omp for schedule(dynamic, 1)
    for (int i = 0; i < int(added.size()); ++i) placeFrame(*one[added[std::size_t(i)]], at[std::size_t(i)]);
  }
  if (stopped) return std::nullopt;
  std::vector<int> indices(frames.size(), -1);
  for (std::size_t i = 0; i < added.size(); ++i) {
    FootprintColumnFrame f = one[added[i]]->m_frames.front();
    f.spanFirst += int(at[i][0]);
    if (f.driftFirst >= 0) f.driftFirst += int(at[i][0]);
    f.offsetFirst += int(at[i][2]);
    indices[added[i]] = int(m_frames.size());
    m_frames.push_back(f);
    m_columns = std::max(m_columns, one[added[i]]->m_columns);
  }
  return indices;
}

void FootprintColumnTable::placeFrame(FootprintColumnTable const& t, std::array<std::size_t, 4> const& a) {
  // A drifting frame's texels after its columns hold floats, not share indices.
  int const driftFirst = t.m_frames.front().driftFirst;
  std::size_t const plain = driftFirst >= 0 ? std::size_t(driftFirst) : t.spans.size();
  for (std::size_t j = 0; j < t.spans.size(); ++j) {
    Eigen::Vector4i span = t.spans[j];
    if (j < plain) span.z() += int(a[1]);
    spans[a[0] - m_dropped[0] + j] = span;
  }
  std::copy(t.shares.begin(), t.shares.end(), shares.begin() + std::ptrdiff_t(a[1] - m_dropped[1]));
  for (std::size_t j = 0; j < t.offsets.size(); ++j) offsets[a[2] - m_dropped[2] + j] = t.offsets[j] + int(a[3]);
  std::copy(t.entries.begin(), t.entries.end(), entries.begin() + std::ptrdiff_t(a[3] - m_dropped[3]));
}

std::size_t FootprintColumnTable::bytes() const {
  return (m_dropped[0] + spans.size()) * sizeof(Eigen::Vector4i) + (m_dropped[1] + shares.size()) * sizeof(float) +
         (m_dropped[2] + offsets.size()) * sizeof(int) + (m_dropped[3] + entries.size()) * sizeof(Eigen::Vector2f);
}

std::size_t FootprintColumnTable::heldBytes() const {
  return spans.capacity() * sizeof(Eigen::Vector4i) + shares.capacity() * sizeof(float) +
         offsets.capacity() * sizeof(int) + entries.capacity() * sizeof(Eigen::Vector2f);
}

void FootprintColumnTable::dropUploaded() {
  m_dropped = {m_dropped[0] + spans.size(), m_dropped[1] + shares.size(), m_dropped[2] + offsets.size(),
               m_dropped[3] + entries.size()};
  // Swapped with empty vectors: clear() would keep their memory.
  std::vector<Eigen::Vector4i>().swap(spans);
  std::vector<float>().swap(shares);
  std::vector<int>().swap(offsets);
  std::vector<Eigen::Vector2f>().swap(entries);
}

FootprintColumnVariant::FootprintColumnVariant(std::vector<FootprintColumnFrame> const& frames,
                                               std::vector<int> const& indices) {
  for (int i : indices) {
    FootprintColumnFrame const& f = frames[std::size_t(i)];
    drift = drift || f.driftFirst >= 0;
    tilt = tilt || f.tilts();
    sort = sort || (f.driftFirst >= 0 && !f.driftOrdered);
  }
}

std::string FootprintColumnVariant::defines() const {
  return std::string("\n") + (drift ? "#define DRIFT\n" : "") + (tilt ? "#define TILT\n" : "") +
         (sort ? "#define SORT_CORNERS\n" : "");
}

FootprintColumnBuffers::FootprintColumnBuffers() = default;

FootprintColumnBuffers::~FootprintColumnBuffers() {
  for (unsigned& t : m_textures)
    if (t) glDeleteTextures(1, &t);
  if (m_sumsTarget) glDeleteFramebuffers(1, &m_sumsTarget);
}

std::size_t FootprintColumnBuffers::heldBytes() const {
  std::size_t bytes = m_table ? m_table->heldBytes() : 0;
  for (GL::Buffer const* b : {&m_spans, &m_shares, &m_offsets, &m_entries, &m_frames, &m_columnRows, &m_sums,
                              &m_volumeColumns})
    bytes += b->size();
  return bytes + (m_pixelSums.valid() ? m_pixelSums.byteSize() : 0);
}

void FootprintColumnBuffers::release() {
  m_table.reset();
  m_held.clear();
  // The views over the buffers go with them; every use makes its view anew.
  for (unsigned& t : m_textures)
    if (t) glDeleteTextures(1, &t), t = 0;
  for (GL::Buffer* b : {&m_spans, &m_shares, &m_offsets, &m_entries, &m_frames, &m_columnRows, &m_sums,
                        &m_volumeColumns})
    *b = GL::Buffer();
  m_pixelSums = GL::Texture();
  m_volumeAxis = -1;
}

namespace {

// Appends the part of a table's vector not on the GPU yet (`tail`, after `first` elements there) to `buffer`,
// which keeps the part before: grown to the table's bytes times `grow` and no more (room to grow would be held
// for the whole solve), the part before copied on the GPU.
template <typename T>
void append(GL::Buffer& buffer, std::vector<T> const& tail, std::size_t first, double grow) {
  std::size_t const kept = first * sizeof(T);
  std::size_t const bytes = std::max<std::size_t>(sizeof(T), kept + tail.size() * sizeof(T));
  if (buffer.size() < bytes) {
    // Within what a buffer texture of T's texels can see.
    std::size_t const most = std::size_t(GL::getInt(GL_MAX_TEXTURE_BUFFER_SIZE)) * sizeof(T);
    std::size_t const room = std::min(std::size_t(double(bytes) * grow) / sizeof(T) * sizeof(T), most);
    GL::Buffer grown;
    grown.allocate(std::max(bytes, room));
    if (kept > 0) glCopyNamedBufferSubData(buffer.id(), grown.id(), 0, 0, GLsizeiptr(kept));
    buffer = std::move(grown);
  }
  if (!tail.empty()) buffer.upload(tail.data(), tail.size() * sizeof(T), kept);
}

/// The bytes of what a frame's column shares depend on (the table's sizes aside).
std::string keyOf(FootprintColumnRequest const& r) {
  std::string key;
  auto const put = [&key](float const* v, std::size_t n) {
    key.append(reinterpret_cast<char const*>(v), n * sizeof(float));
  };
  put(r.frame.matrix.data(), 16);
  for (auto const& d : r.frame.density) put(d.data(), 3);
  put(r.principal.data(), 2);
  key.push_back(r.mayDrift ? 'd' : '-');
  if (r.curvature) {
    Curvature const& c = *r.curvature;
    float const v[5] = {c.cylindrical ? 1.f : 0.f, c.offset.x(), c.offset.y(), c.radius, c.verticalRatio};
    put(v, 5);
  }
  return key;
}

/// The table's sizes as bytes, before a frame's key in the decisions kept.
std::string sizeKey(Eigen::Vector3i const& size, int w, int h) {
  int const v[5] = {size.x(), size.y(), size.z(), w, h};
  return std::string(reinterpret_cast<char const*>(v), sizeof v);
}

}  // namespace

void FootprintColumnBuffers::logRefusal(std::string const& reason) {
  if (m_logged.insert(reason).second)
    Log::info(kCategory, "A frame takes the general footprints, slower than by columns: {}", reason);
}

std::vector<int> FootprintColumnBuffers::addCounted(FootprintColumnTable& table,
                                                    std::vector<FootprintColumnRequest> const& frames,
                                                    std::vector<std::string>& reasons, ColumnStop const& stop) {
  std::optional<std::vector<int>> added = table.add(frames, &reasons, stop);
  if (!added) {
    ++m_stops;
    throw ColumnTableStopped();
  }
  m_workedOut += (long long)frames.size();
  return std::move(*added);
}

bool FootprintColumnBuffers::addToTable(std::vector<FootprintColumnRequest> const& missing,
                                        std::vector<std::string> const& keys, std::size_t budget, bool strict,
                                        std::size_t wholeSet, ColumnStop const& stop) {
  std::string const sized = sizeKey(m_table->size(), m_table->width(), m_table->height());
  std::vector<std::string> reasons;
  std::vector<int> const added = addCounted(*m_table, missing, reasons, stop);
  bool all = true;
  for (std::size_t k = 0; k < added.size(); ++k) {
    if (added[k] >= 0) m_held[keys[k]] = added[k];
    m_decided[sized + keys[k]] = added[k] >= 0;
    if (added[k] < 0) logRefusal(reasons[k]);
    all = all && added[k] >= 0;
  }
  // A set held part by part grows its buffers at once to the whole set's bytes at the bytes a frame so far,
  // an eighth to spare, within the budget: grown to each part's, they would be copied at every part and held
  // twice while copied (a subset solver's whole table twice at its last subset).
  double grow = 1.0;
  std::size_t const heldFrames = m_table->frames().size();
  if (strict && heldFrames > 0 && wholeSet > heldFrames && m_table->bytes() > 0)
    grow = std::clamp(std::min(double(wholeSet) / double(heldFrames) * 9.0 / 8.0,
                               double(budget) / double(m_table->bytes())),
                      1.0, double(wholeSet));
  std::array<std::size_t, 4> const dropped = m_table->dropped();
  append(m_spans, m_table->spans, dropped[0], grow);
  append(m_shares, m_table->shares, dropped[1], grow);
  append(m_offsets, m_table->offsets, dropped[2], grow);
  append(m_entries, m_table->entries, dropped[3], grow);
  m_table->dropUploaded();
  return all;
}

std::vector<bool> FootprintColumnBuffers::byColumns(Eigen::Vector3i const& size, int w, int h,
                                                    std::vector<FootprintColumnRequest> const& frames,
                                                    ColumnStop const& stop) {
  std::string const sized = sizeKey(size, w, h);
  // The frames not decided yet, each once.
  std::vector<FootprintColumnRequest> unknown;
  std::vector<std::string> keys(frames.size()), unknownKeys;
  std::unordered_set<std::string> pending;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    keys[k] = keyOf(frames[k]);
    if (!m_decided.count(sized + keys[k]) && pending.insert(keys[k]).second) {
      unknown.push_back(frames[k]);
      unknownKeys.push_back(keys[k]);
    }
  }
  auto const part = [](auto const& v, std::size_t from, std::size_t to) {
    return std::vector<typename std::decay_t<decltype(v)>::value_type>(v.begin() + std::ptrdiff_t(from),
                                                                       v.begin() + std::ptrdiff_t(to));
  };
  // Worked out into the table the callers' next table() reads, as a pass's table holds them: the whole set
  // where it fits the budget (the forward of a solve keeps it so), else what fits an eighth of it.
  std::size_t next = 0, perFrame = 0;
  if (!unknown.empty() && (!m_table || (m_table->size() == size && m_table->width() == w && m_table->height() == h))) {
    if (!m_table) m_table = std::make_unique<FootprintColumnTable>(size, w, h);
    if (m_table->frames().empty()) addToTable({unknown[0]}, {unknownKeys[0]}, kTableBudget, false, 0, stop), next = 1;
    std::size_t const heldFrames = m_table->frames().size(), held = m_table->bytes();
    // The bytes of a frame with room for footprints widening with the angle, as table() bounds them.
    if (heldFrames > 0) perFrame = std::max<std::size_t>(1, held / heldFrames * 3 / 2);
    std::size_t const left = unknown.size() - next;
    std::size_t fit = 0;
    if (perFrame > 0)
      fit = held + perFrame * left <= kTableBudget ? left : kTableBudget / 8 > held ? (kTableBudget / 8 - held) / perFrame : 0;
    fit = std::min(fit, left);
    if (fit > 0) addToTable(part(unknown, next, next + fit), part(unknownKeys, next, next + fit), kTableBudget, false, 0, stop);
    next += fit;
  }
  // The rest found as the table would add them, their shares then dropped: a set beyond the budget makes its
  // tables pass by pass. A region a quarter of the budget's frames, so that no set's whole table is held.
  std::size_t const threads = std::size_t(std::max(1, omp_get_max_threads()));
  std::size_t const group = std::max(threads, perFrame > 0 ? kTableBudget / 4 / perFrame : threads);
  for (std::size_t g0 = next; g0 < unknown.size(); g0 += group) {
    std::size_t const g1 = std::min(unknown.size(), g0 + group);
    FootprintColumnTable probe(size, w, h);
    std::vector<std::string> reasons;
    std::vector<int> const added = addCounted(probe, part(unknown, g0, g1), reasons, stop);
    for (std::size_t k = 0; k < added.size(); ++k) {
      m_decided[sized + unknownKeys[g0 + k]] = added[k] >= 0;
      if (added[k] < 0) logRefusal(reasons[k]);
    }
  }
  std::vector<bool> decided(frames.size(), false);
  for (std::size_t k = 0; k < frames.size(); ++k) decided[k] = m_decided.at(sized + keys[k]);
  return decided;
}

int FootprintColumnBuffers::transposeFrames(FootprintColumnTable const& table, std::vector<int> const& indices,
                                            int first, int bufferFrames) {
  int const most = std::min(kMaxFrames, bufferFrames);
  int n = 0;
  long long turns = 0;
  while (first + n < int(indices.size()) && n < most) {
    turns += table.frames()[std::size_t(indices[std::size_t(first + n)])].transposeTurns;
    if (n > 0 && turns > kMostLoopTurns) break;
    ++n;
  }
  return n;
}

FootprintColumnTable const* FootprintColumnBuffers::held(Eigen::Vector3i const& size, int w, int h,
                                                         std::vector<FootprintColumnRequest> const& frames,
                                                         std::vector<int>& indices) const {
  if (!m_table || m_table->size() != size || m_table->width() != w || m_table->height() != h) return nullptr;
  indices.clear();
  for (auto const& f : frames) {
    auto const at = m_held.find(keyOf(f));
    if (at == m_held.end()) return nullptr;
    indices.push_back(at->second);
  }
  return m_table.get();
}

FootprintColumnTable const* FootprintColumnBuffers::table(Eigen::Vector3i const& size, int w, int h,
                                                          std::vector<FootprintColumnRequest> const& frames,
                                                          std::vector<int>& indices, std::size_t budget,
                                                          bool strict, std::size_t wholeSet, ColumnStop const& stop) {
  if (m_table && (m_table->size() != size || m_table->width() != w || m_table->height() != h)) {
    if (strict) return nullptr;
    m_table.reset();
    m_held.clear();
  }
  std::vector<std::string> keys;
  keys.reserve(frames.size());
  for (auto const& f : frames) keys.push_back(keyOf(f));
  // The frames not held yet, each once.
  std::vector<FootprintColumnRequest> missing;
  std::vector<std::string> missingKeys;
  auto const collectMissing = [&] {
    missing.clear();
    missingKeys.clear();
    std::unordered_set<std::string> pending;
    for (std::size_t k = 0; k < frames.size(); ++k)
      if (!m_held.count(keys[k]) && pending.insert(keys[k]).second) {
        missing.push_back(frames[k]);
        missingKeys.push_back(keys[k]);
      }
  };
  collectMissing();
  if (!missing.empty()) {
    // The bytes of the missing frames as the first of them takes, with room for footprints widening with
    // the angle (a cube's columns seen along a diagonal: 1.4 times).
    FootprintColumnTable probe(size, w, h);
    if (stop && stop()) {
      ++m_stops;
      throw ColumnTableStopped();
    }
    ++m_workedOut;
    if (!probe.add(missing.front().frame, missing.front().curvature, missing.front().principal,
                   missing.front().mayDrift)) {
      m_decided[sizeKey(size, w, h) + missingKeys.front()] = false;
      logRefusal(probe.refused);
      return nullptr;
    }
    std::size_t const bound = (m_table ? m_table->bytes() : 0) + probe.bytes() * missing.size() * 3 / 2;
    // A pass's frames add to the table only up to an eighth of the budget: where a whole set is too large
    // to hold, each pass then keeps about its own, as it would without a table kept.
    if (bound > (strict ? budget : budget / 8)) {
      if (strict) return nullptr;
      if (m_table) {
        m_table.reset();
        m_held.clear();
        collectMissing();
      }
    }
    if (!m_table) m_table = std::make_unique<FootprintColumnTable>(size, w, h);
    if (!addToTable(missing, missingKeys, budget, strict, wholeSet, stop)) return nullptr;
  }
  indices.clear();
  for (auto const& key : keys) indices.push_back(m_held.at(key));
  return m_table.get();
}

bool FootprintColumnBuffers::prepare(int frames, int sumFrames) {
  if (!m_table) return false;
  FootprintColumnTable const& table = *m_table;
  GL::Buffer const* buffers[4] = {&m_spans, &m_shares, &m_offsets, &m_entries};
  GLenum const formats[4] = {GL_RGBA32I, GL_R32F, GL_R32I, GL_RG32F};
  int const units[4] = {kSpansUnit, kSharesUnit, kOffsetsUnit, kEntriesUnit};
  for (int i = 0; i < 4; ++i) {
    if (!m_textures[i]) glCreateTextures(GL_TEXTURE_BUFFER, 1, &m_textures[i]);
    glTextureBuffer(m_textures[i], formats[i], buffers[i]->id());
    glBindTextureUnit(GLuint(units[i]), m_textures[i]);
  }
  if (frames == 0) return true;
  int const rows = table.height();
  int const most = GL::getInt(GL_MAX_TEXTURE_SIZE);
  if (rows > most) return false;
  m_columns = table.columns();
  // The column sums are drawn into a framebuffer without attachments: as many columns a draw as it may be high.
  if (rows > GL::getInt(GL_MAX_FRAMEBUFFER_WIDTH) * 4 * kSumOutputs) return false;
  m_drawColumns = std::min(m_columns, GL::getInt(GL_MAX_FRAMEBUFFER_HEIGHT));
  // Four rows a texel, kSumOutputs texels a fragment; a column's texels one after another in a buffer, frame
  // after frame: llvmpipe fetches a buffer's texel for far less than an array texture's.
  int const texels = (rows + 4 * kSumOutputs - 1) / (4 * kSumOutputs);
  m_rows = texels;
  if (sumFrames > 0) {
    std::size_t const sumTexels = std::size_t(sumFrames) * std::size_t(m_columns) * std::size_t(kSumOutputs * texels);
    if (sumTexels > std::size_t(GL::getInt(GL_MAX_TEXTURE_BUFFER_SIZE))) return false;
    std::size_t const bytes = sumTexels * 4 * sizeof(float);
    if (m_sums.size() < bytes) m_sums.allocate(bytes);
    if (!m_textures[6]) glCreateTextures(GL_TEXTURE_BUFFER, 1, &m_textures[6]);
    glTextureBufferRange(m_textures[6], GL_RGBA32F, m_sums.id(), 0, GLsizeiptr(bytes));
    glBindTextureUnit(GLuint(kSumsUnit), m_textures[6]);
  }
  // The pixel sums of the batch's frames one above another in one target: a single scene whose tiles keep every
  // thread of a software renderer busy (a frame's target of its own has a handful of tiles).
  int const quads = (table.height() + 3) / 4;
  if (std::size_t(quads) * std::size_t(frames) > std::size_t(most)) return false;
  if (!m_pixelSums.valid() || m_pixelSums.width() != table.width() || m_pixelSums.height() < quads * frames) {
    m_pixelSums = GL::Texture();
    m_pixelSums = GL::Texture::fromInternalFormat(GL::TextureTarget::Texture2D, table.width(), quads * frames, 1,
                                                  GL_RGBA32F);
    if (!m_pixelSums.valid()) return false;
    m_pixelSums.setFilter(GL_NEAREST, GL_NEAREST);
  }
  return true;
}

int FootprintColumnBuffers::framesPerBuffer(int w, int h) {
  // Within the renderer's limit and 64 MiB (four frames of 2048^2: more dispatches, not a stack's worth more).
  long long const texels = std::min<long long>(GL::getInt(GL_MAX_TEXTURE_BUFFER_SIZE), 1LL << 24);
  long long const frame = (long long)w * h;
  return frame > 0 ? int(std::min<long long>(kMaxFrames, texels / frame)) : 0;
}

namespace {

// Fills `buffer` (`bytes` of it, viewed as `format` through `texture`) by a compute program of `file` (with
// `defines`), which stores into "imageName" (image unit `imageUnit`): `run` sets its other inputs and
// dispatches it (false: it could not). Then binds the view to texture unit `unit` for its readers.
void fillByCompute(GL::Buffer& buffer, unsigned& texture, GLenum format, std::size_t bytes,
                   std::unique_ptr<GL::Program>& program, char const* file, std::string const& defines,
                   char const* imageName, int imageUnit, std::function<bool(GL::Program&)> const& run, int unit,
                   char const* error) {
  if (buffer.size() < bytes) buffer.allocate(bytes);
  if (!texture) glCreateTextures(GL_TEXTURE_BUFFER, 1, &texture);
  glTextureBufferRange(texture, format, buffer.id(), 0, GLsizeiptr(bytes));
  if (!program) program = GL::Program::createCompute(file, defines);
  if (!program || !program->enable()) throw GL::Error(error);
  // The buffer's earlier readers are done with it by now.
  glMemoryBarrier(GL_ALL_BARRIER_BITS);
  glBindImageTexture(GLuint(imageUnit), texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, format);
  program->setArgument(imageName, imageUnit);
  if (!run(*program)) throw GL::Error(error);
  program->unbindImages(true);
  program->disable();
  glBindImageTexture(GLuint(imageUnit), 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, format);
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
  glBindTextureUnit(GLuint(unit), texture);
}

}  // namespace

void FootprintColumnBuffers::bindFrames(GL::Texture const& stack, int first, int n, int w, int h) {
  std::size_t const texels = std::size_t(w) * std::size_t((h + 3) / 4) * std::size_t(n);
  fillByCompute(
      m_frames, m_textures[4], GL_RGBA32F, std::max<std::size_t>(1, texels) * 4 * sizeof(float), m_packProgram,
      "TessarinCT/projector/GlCBCTProjectorFootprintPackRows.comp", "", "_packed", kOutputImageUnit,
      [&](GL::Program& p) {
        p.setArgument("_stack", stack);
        p.setArgument("_frameSize", Eigen::Vector2i(w, h));
        p.setArgument("_first", first);
        p.setArgument("_frames", n);
        return p.dispatch((w + 7) / 8, ((h + 3) / 4 + 7) / 8, n);
      },
      kFramesUnit, "The frames cannot be arranged for the footprints");
}

namespace {

void bindTable(GL::Program& p) {
  p.setArgument("_columnSpans", FootprintColumnBuffers::kSpansUnit);
  p.setArgument("_columnShares", FootprintColumnBuffers::kSharesUnit);
  p.setArgument("_columnRows", FootprintColumnBuffers::kColumnRowsUnit);
}

std::string curvedDefine(bool curved) { return curved ? "\n#define CYLINDRICAL_DETECTOR\n" : "\n"; }

}  // namespace

void FootprintColumnBuffers::storeColumnRows(FootprintColumnTable const& table, std::vector<int> const& frames,
                                             bool curved) {
  int const stride = table.columns();
  fillByCompute(
      m_columnRows, m_textures[5], GL_RGBA32F,
      std::max<std::size_t>(1, frames.size()) * std::size_t(stride) * 4 * 4 * sizeof(float),
      m_rowsPrograms[curved ? 1 : 0], "TessarinCT/projector/GlCBCTProjectorFootprintColumnRows.comp", curvedDefine(curved),
      "_rowsOut", kOutputImageUnit,
      [&](GL::Program& p) {
        p.setArgument("_size", table.size());
        p.setArgument("_frameSize", Eigen::Vector2i(table.width(), table.height()));
        p.setArgument("_stride", stride);
        for (std::size_t g0 = 0; g0 < frames.size(); g0 += kMaxFrames) {
          std::size_t const n = std::min<std::size_t>(kMaxFrames, frames.size() - g0);
          std::vector<int> const group(frames.begin() + std::ptrdiff_t(g0), frames.begin() + std::ptrdiff_t(g0 + n));
          std::vector<int> axes;
          for (int i : group) axes.push_back(table.frames()[std::size_t(i)].axis);
          setFootprintColumnFrames(p, table, group);
          p.setArgument("_axes", axes);
          p.setArgument("_frames", int(n));
          p.setArgument("_slot0", int(g0));
          if (!p.dispatch((stride + 63) / 64, int(n), 1)) return false;
        }
        return true;
      },
      kColumnRowsUnit, "The footprints' column rows cannot be stored");
}

void FootprintColumnBuffers::drawPixelSums(FootprintColumnTable const& table, std::vector<int> const& frames) {
  GL::Framebuffer fb;
  fb.attach(m_pixelSums);
  if (!fb.isComplete()) throw GL::Error("The footprints' pixel sums are no render target");
  fb.bind();
  int const quads = pixelRows(table);
  // A drifting frame works its shares out row by row: a program of its own, so that the others keep theirs.
  GL::Program* enabled = nullptr;
  int slot = 0;
  for (int k = 0; k < int(frames.size()); ++k) {
    FootprintColumnFrame const& f = table.frames()[std::size_t(frames[std::size_t(k)])];
    if (f.bands) continue;
    // The pixel sums take no rows: a tilted frame's variant is its drift's.
    FootprintColumnVariant variant(table.frames(), {frames[std::size_t(k)]});
    variant.tilt = false;
    auto& program = m_pixelPrograms[variant.index()];
    if (!program)
      program = std::make_unique<GL::ImageProgram>("TessarinCT/projector/GlCBCTProjectorFootprintColumns.frag",
                                                   "\n#define PIXEL_SUMS" + variant.defines() + sumOutputsDefine(),
                                                   true, 0, 0);
    GL::Program& p = *program;
    if (&p != enabled) {
      if (enabled) {
        enabled->unbindImages(true);
        enabled->disable();
      }
      if (!p.enable()) throw GL::Error("The footprints' pixel sums cannot be used");
      enabled = &p;
      p.setArgument("_columnEntries", kEntriesUnit);
      p.setArgument("_columnOffsets", kOffsetsUnit);
      p.setArgument("_columnSpans", kSpansUnit);
      bindSums(p, "_columnSums");
    }
    p.setArgument("_offsetFirst", f.offsetFirst);
    if (variant.drift) {
      p.setArgument("_driftFirst", f.driftFirst);
      p.setArgument("_binSlant", f.binSlant);
      p.setArgument("_binOrigin", f.binOrigin);
      p.setArgument("_bins", f.bins);
    }
    p.setArgument("_sumsFirst", sumsFirst(slot++));
    p.setArgument("_rowOrigin", k * quads);
    glViewport(0, k * quads, table.width(), quads);
    GL::FullscreenSquare::get()->drawFilled();
  }
  fb.detachAll();
  GL::Framebuffer::unbind();
  if (enabled) {
    enabled->unbindImages(true);
    enabled->disable();
  }
}

void FootprintColumnBuffers::setColumnFrame(GL::Program& program, FootprintColumnTable const& table, int frame,
                                            int k) {
  FootprintColumnFrame const& f = table.frames()[std::size_t(frame)];
  program.setArgument("_axis", f.axis);
  program.setArgument("_spanFirst", f.spanFirst);
  program.setArgument("_rowsFirst", k * table.columns());
}

int FootprintColumnBuffers::drawBandSums(GL::Program& program, FootprintColumnTable const& table,
                                         std::vector<int> const& frames) {
  // A draw a frame's group of 16 bands, each at a tile of its own (llvmpipe's are 64 x 64): the batch's
  // tiles keep its threads busy, where a frame's few fragments would fill one. The fragments only store
  // images, so draws that wrap round onto the same tiles do not meet.
  constexpr int kTile = 64, kGroup = 16;
  int const rows = bandParts(table.height()) * 4 * kSumOutputs;
  int const bands = (table.width() + 3) / 4, parts = (table.height() + rows - 1) / rows;
  int const cellHigh = (parts + kTile - 1) / kTile * kTile;
  int const width = std::max(kTile, GL::getInt(GL_MAX_FRAMEBUFFER_WIDTH) / kTile * kTile);
  int const height = std::max(cellHigh, GL::getInt(GL_MAX_FRAMEBUFFER_HEIGHT) / cellHigh * cellHigh);
  int const across = width / kTile, down = height / cellHigh;
  if (!m_bandsTarget) glCreateFramebuffers(1, &m_bandsTarget);
  glNamedFramebufferParameteri(m_bandsTarget, GL_FRAMEBUFFER_DEFAULT_WIDTH, width);
  glNamedFramebufferParameteri(m_bandsTarget, GL_FRAMEBUFFER_DEFAULT_HEIGHT, height);
  glBindImageTexture(GLuint(kSumsImageUnit), m_pixelSums.id(), 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
  glBindFramebuffer(GL_FRAMEBUFFER, m_bandsTarget);
  program.setArgument("_pixelSums", kSumsImageUnit);
  program.setArgument("_columnEntries", kEntriesUnit);
  program.setArgument("_columnOffsets", kOffsetsUnit);
  int const quads = pixelRows(table);
  int const columns = table.columns();
  std::size_t walks = 1;
  for (int i : frames) walks = std::max(walks, table.frames()[std::size_t(i)].bandWalks.size());
  int cell = 0, drawn = 0;
  // Walk after walk: a later one adds to what the one before stored, the same floats in the same order as
  // one walk would add them.
  for (std::size_t walk = 0; walk < walks; ++walk) {
    if (walk > 0) glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    for (int k = 0; k < int(frames.size()); ++k) {
      FootprintColumnFrame const& f = table.frames()[std::size_t(frames[std::size_t(k)])];
      if (!f.bands || walk >= f.bandWalks.size()) continue;
      ++drawn;
      int const end = walk + 1 < f.bandWalks.size() ? f.bandWalks[walk + 1] : columns;
      setColumnFrame(program, table, frames[std::size_t(k)], k);
      program.setArgument("_offsetFirst", f.offsetFirst);
      program.setArgument("_rowOrigin", k * quads);
      program.setArgument("_walk", Eigen::Vector2i(f.bandWalks[walk], end));
      for (int first = 0; first < bands; first += kGroup, ++cell) {
        Eigen::Vector2i const origin(cell % across * kTile, cell / across % down * cellHigh);
        program.setArgument("_fragOrigin", origin);
        program.setArgument("_bandFirst", first);
        glViewport(origin.x(), origin.y(), std::min(kGroup, bands - first), parts);
        GL::FullscreenSquare::get()->drawFilled();
      }
    }
  }
  GL::Framebuffer::unbind();
  // The band sums' image stores before the pixels read them.
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
  return drawn;
}

void FootprintColumnBuffers::drawSums(GL::Program& program, FootprintColumnTable const& table, int frame, int k,
                                      int slot) {
  setColumnFrame(program, table, frame, k);
  program.setArgument("_sumsFirst", sumsFirst(slot));
  for (int first = 0; first < m_columns; first += m_drawColumns) {
    int const count = std::min(m_drawColumns, m_columns - first);
    glViewport(0, 0, m_rows, count);
    program.setArgument("_columnFirst", first);
    GL::FullscreenSquare::get()->drawFilled();
  }
}

void FootprintColumnBuffers::beginSums(GL::Program& program) {
  // The sums go to the buffer by image stores: a framebuffer without attachments only sizes the draws, and
  // the batch's frames go into one scene of it (a framebuffer bound anew ends the renderer's scene).
  if (!m_sumsTarget) glCreateFramebuffers(1, &m_sumsTarget);
  glNamedFramebufferParameteri(m_sumsTarget, GL_FRAMEBUFFER_DEFAULT_WIDTH, m_rows);
  glNamedFramebufferParameteri(m_sumsTarget, GL_FRAMEBUFFER_DEFAULT_HEIGHT, m_drawColumns);
  glBindImageTexture(GLuint(kSumsImageUnit), m_textures[6], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32F);
  glBindFramebuffer(GL_FRAMEBUFFER, m_sumsTarget);
  program.setArgument("_sumsOut", kSumsImageUnit);
  program.setArgument("_sumsStride", sumsStride());
}

void FootprintColumnBuffers::endSums() {
  GL::Framebuffer::unbind();
  // The column sums' image stores before the pixel sums read them.
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
}

void FootprintColumnBuffers::bindSums(GL::Program& program, char const* name) const {
  program.setArgument(name, kSumsUnit);
  program.setArgument("_sumsStride", sumsStride());
}

std::string FootprintColumnBuffers::sumOutputsDefine() {
  return "\n#define SUM_OUTPUTS " + std::to_string(kSumOutputs) + "\n";
}

bool FootprintColumnBuffers::storeVolumeColumns(std::function<void(GL::Program&)> const& bindVolume,
                                                Eigen::Vector3i const& size, int axis) {
  if (m_volumeAxis == axis) return true;
  std::size_t const voxels = std::size_t(size.prod());
  if (voxels == 0 || voxels * sizeof(float) > kTableBudget ||
      voxels > std::size_t(GL::getInt(GL_MAX_TEXTURE_BUFFER_SIZE)))
    return false;
  int const columns = int(voxels / std::size_t(size[axis]));
  fillByCompute(
      m_volumeColumns, m_textures[7], GL_R32F, voxels * sizeof(float), m_volumeProgram,
      "TessarinCT/projector/GlCBCTProjectorFootprintVolumeColumns.comp", "", "_columnsOut", kOutputImageUnit,
      [&](GL::Program& p) {
        bindVolume(p);
        p.setArgument("_size", size);
        p.setArgument("_axis", axis);
        return p.dispatch((size[axis] + 63) / 64, std::min(columns, 65535), (columns + 65534) / 65535);
      },
      kVolumeColumnsUnit, "The volume cannot be arranged for the footprints");
  m_volumeAxis = axis;
  return true;
}

GL::Program* FootprintColumnBuffers::columnSums(std::vector<GL::AbstractInclude const*> const& includes, bool curved,
                                                FootprintColumnVariant const& variant, bool volumeColumns) {
  return drawnSums(includes, curved, variant, volumeColumns, "");
}

int FootprintColumnBuffers::bandParts(int height) { return height >= 128 ? 2 : 1; }

GL::Program* FootprintColumnBuffers::bandSums(std::vector<GL::AbstractInclude const*> const& includes, bool curved,
                                              FootprintColumnVariant const& variant, bool volumeColumns, int height) {
  return drawnSums(includes, curved, variant, volumeColumns,
                   "\n#define BAND_SUMS\n#define BAND_PARTS " + std::to_string(bandParts(height)) + "\n");
}

GL::Program* FootprintColumnBuffers::drawnSums(std::vector<GL::AbstractInclude const*> const& includes, bool curved,
                                               FootprintColumnVariant const& variant, bool volumeColumns,
                                               std::string const& defines) {
  if (!m_drawn)
    m_drawn = std::make_unique<GL::ProgramCache>(
        std::make_unique<GL::ImageProgram>("TessarinCT/projector/GlCBCTProjectorFootprintColumns.frag", "", true, 0, 0), 12);
  // Only a tilted column's rows differ: the sums take nothing else of a drifting frame.
  GL::Program* p = m_drawn->getProgram(includes, "\n#define COLUMN_SUMS" + curvedDefine(curved) + sumOutputsDefine() +
                                                     (variant.tilt ? "#define TILT\n" : "") +
                                                     (volumeColumns ? "#define VOLUME_COLUMNS\n" : "") + defines);
  bindTable(*p);
  return p;
}

GL::Program* FootprintColumnBuffers::backprojection(std::vector<GL::AbstractInclude const*> const& includes,
                                                    bool curved, int frames, int passFrames,
                                                    FootprintColumnVariant const& variant, int widest) {
  if (!m_computed)
    m_computed = std::make_unique<GL::ProgramCache>(
        GL::Program::createCompute("TessarinCT/projector/GlCBCTProjectorFootprintColumns.comp", "", GL::Program::Deferred), 4);
  // The frames' mask holds one entry a frame of the pass.
  std::string const n = std::to_string(passFrames);
  // The shares of a column's first HELD pixel columns are held for all its rows, each row's pixels read
  // without a loop: a loop in the rows' loop, even of no turn, cost the program an eighth of its time.
  int const held = std::clamp(widest, 1, kMostHeld);
  std::string const heldDefines = "\n#define SLICES " + std::to_string(kTransposeSlices) + "\n#define HELD " +
                                  std::to_string(held) + (widest > kMostHeld ? "\n#define HELD_MORE\n" : "\n");
  GL::Program* p = m_computed->getProgram(includes, "\n#define MAX_FRAMES " + std::to_string(frames) + "\n#define NUMPROJ " +
                                                        n + "\n#define EXPRIN_NUM_IMG " + n + curvedDefine(curved) +
                                                        variant.defines() + heldDefines);
  bindTable(*p);
  return p;
}

void setFootprintColumnFrames(GL::Program& program, FootprintColumnTable const& table, std::vector<int> const& frames) {
  std::vector<Eigen::Matrix4f> matrices;
  std::vector<Eigen::Vector3f> density;
  std::vector<Eigen::Vector2f> offsets, principals;
  std::vector<float> radii, ratios;
  bool curved = false;
  for (int j : frames) {
    FootprintColumnFrame const& f = table.frames()[std::size_t(j)];
    matrices.push_back(f.matrix);
    density.insert(density.end(), f.density, f.density + 3);
    curved = curved || (f.curvature && f.curvature->cylindrical);
    Curvature const c = f.curvature.value_or(Curvature{});
    offsets.push_back(c.offset);
    radii.push_back(c.radius);
    ratios.push_back(c.verticalRatio);
    principals.push_back(f.principal);
  }
  program.setArgument("_matrices", matrices);
  program.setArgument("_density", density);
  if (curved) {
    program.setArgument("_offsetsCurvature", offsets);
    program.setArgument("_radiiCurvature", radii);
    program.setArgument("_detVerRatios", ratios);
    program.setArgument("_principalPoints", principals);
  }
}

}  // namespace Tessarin::CT::projector
