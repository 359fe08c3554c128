/*
 * Turns a scalar grid into polylines in two stages that share one map from cell number to the
 * segments in that cell. The first stage scans the cells row by row, makes the segments and links
 * each new one to the cells on its left and above, which the scan has already passed. The second
 * takes segments out of the map while it walks the links, so the map holds what no contour has
 * used yet.
 */
#include "calibration/geometric/MarchingSquares.h"

#include "Core/Log.h"

namespace Tessarin {

// Corners run 0 to 3 from (i, r) through (i+1, r) and (i+1, r+1) to (i, r+1); corner k adds 2^k to
// the case and edge k joins it to the next corner: 0 top, 1 right, 2 bottom, 3 left. With corners
// 0 and 1 above the iso value the case is 3, and the segment joins edges 1 and 3.
int const MarchingSquares::edgeTable[16][2] = {{-1, -1}, {0, 3}, {0, 1}, {1, 3}, {1, 2}, {-1, -1}, {0, 2}, {2, 3},
                                               {2, 3},   {0, 2}, {-1, -1}, {1, 2}, {1, 3}, {0, 1}, {0, 3}, {-1, -1}};

namespace {

// An edge shared by two cells is edge 0 of one and 2 of the other, or 1 and 3, hence the
// difference of 2.
bool opposite(int a, int b) { return a - b == 2 || b - a == 2; }

}  // namespace

void MarchingSquares::linkNeighbor(EdgeSegment& segment, int direction, Cells& cells, int width, int) {
  // A row has width - 1 cells, so with width 5 cell 6 has cell 5 on its left and cell 2 above it.
  int const w = direction == 0 ? segment.cell - 1 : segment.cell - (width - 1);
  segment.neighbors.push_back(w);
  auto it = cells.find(w);
  if (it == cells.end() || it->second.empty()) return;
  // The caller links only across a crossed edge, so a lone segment over there must be the one that
  // touches it.
  if (it->second.size() == 1) {
    it->second[0].neighbors.push_back(segment.cell);
    return;
  }
  int const shared = direction == 0 ? 1 : 2;
  for (EdgeSegment& s : it->second)
    if (s.startEdge == shared || s.endEdge == shared) {
      s.neighbors.push_back(segment.cell);
      return;
    }
}

bool MarchingSquares::getNeighbor(EdgeSegment const& segment, EdgeSegment& neighbor, int& segmentEnd,
                                  int& neighborEnd, Cells const& cells, int, int) {
  bool found = false;
  for (int k : segment.neighbors) {
    auto it = cells.find(k);
    if (it == cells.end() || it->second.empty()) continue;
    if (it->second.size() == 1) {
      neighbor = it->second[0];
      found = true;
      break;
    }
    for (EdgeSegment const& c : it->second)
      if (opposite(segment.startEdge, c.startEdge) || opposite(segment.startEdge, c.endEdge) ||
          opposite(segment.endEdge, c.startEdge) || opposite(segment.endEdge, c.endEdge)) {
        neighbor = c;
        found = true;
        break;
      }
    if (found) break;
  }
  if (!found) return false;
  int const edgesS[4] = {segment.startEdge, segment.startEdge, segment.endEdge, segment.endEdge};
  int const edgesN[4] = {neighbor.startEdge, neighbor.endEdge, neighbor.startEdge, neighbor.endEdge};
  int const ends[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  int matches = 0;
  for (int p = 0; p < 4; ++p)
    if (opposite(edgesS[p], edgesN[p])) {
      segmentEnd = ends[p][0];
      neighborEnd = ends[p][1];
      ++matches;
    }
  // Two segments that both join edges 0 and 2 face each other at both ends, so edge numbers cannot
  // decide and the coinciding points do. The tolerance is needed because the two cells interpolate
  // their shared edge in opposite directions and may round differently.
  if (matches == 2) {
    Eigen::Vector2d const* ps[4][2] = {{&segment.start, &neighbor.start},
                                       {&segment.start, &neighbor.end},
                                       {&segment.end, &neighbor.start},
                                       {&segment.end, &neighbor.end}};
    int coincident = 0;
    for (int p = 0; p < 4; ++p)
      if ((*ps[p][0] - *ps[p][1]).norm() <= 1e-6) {
        segmentEnd = ends[p][0];
        neighborEnd = ends[p][1];
        ++coincident;
      }
    if (coincident != 1) Log::log(Log::Debug, "", "MarchingSquares: Ambiguous case");
  }
  return true;
}

namespace {

void removeSegment(MarchingSquares::Cells& cells, MarchingSquares::EdgeSegment const& s) {
  auto it = cells.find(s.cell);
  if (it == cells.end()) return;
  if (it->second.size() <= 1) {
    cells.erase(it);
    return;
  }
  for (auto k = it->second.begin(); k != it->second.end(); ++k)
    if (k->startEdge == s.startEdge && k->endEdge == s.endEdge) {
      it->second.erase(k);
      break;
    }
  if (it->second.empty()) cells.erase(it);
}

}  // namespace

void MarchingSquares::tracePath(EdgeSegment const& segment, Cells& cells, Contour& points, int width, int height) {
  EdgeSegment cur = segment;
  bool first = true;
  int reachedBy = 0;  // curEnd of the previous step
  while (true) {
    // The segment leaves the map before the lookup, otherwise the walk could turn back onto it.
    removeSegment(cells, cur);
    EdgeSegment const prev = cur;
    int prevEnd = 0, curEnd = 0;
    bool const found = getNeighbor(prev, cur, prevEnd, curEnd, cells, width, height);
    if (found) {
      if (first) points.push_back(prevEnd == 0 ? prev.end : prev.start);
      points.push_back(prevEnd == 0 ? prev.start : prev.end);
    } else {
      // The chain ends here: a lone segment gives both its points, a longer chain the end opposite
      // to the one its last segment was entered by. On a closed contour that is the starting
      // crossing again.
      if (first) {
        points.push_back(prev.start);
        points.push_back(prev.end);
      } else {
        points.push_back(reachedBy == 0 ? prev.end : prev.start);
      }
      return;
    }
    reachedBy = curEnd;
    first = false;
  }
}

template <typename T>
void MarchingSquares::run(T const* data, int W, int H, double iso, std::vector<Contour>& contours,
                          Eigen::Vector2d const& origin, Eigen::Vector2d const& spacing) {
  if (W <= 1 || H <= 1 || !data) return;
  Cells cells;
  for (int r = 0; r + 1 < H; ++r)
    for (int i = 0; i + 1 < W; ++i) {
      double const z[4] = {static_cast<double>(data[r * W + i]), static_cast<double>(data[r * W + i + 1]),
                           static_cast<double>(data[(r + 1) * W + i + 1]), static_cast<double>(data[(r + 1) * W + i])};
      Eigen::Vector2d const c[4] = {
          origin + Eigen::Vector2d(i, r).cwiseProduct(spacing), origin + Eigen::Vector2d(i + 1, r).cwiseProduct(spacing),
          origin + Eigen::Vector2d(i + 1, r + 1).cwiseProduct(spacing),
          origin + Eigen::Vector2d(i, r + 1).cwiseProduct(spacing)};
      int const kase = (z[0] > iso) + 2 * (z[1] > iso) + 4 * (z[2] > iso) + 8 * (z[3] > iso);
      if (kase == 0 || kase == 15) continue;
      auto crossing = [&](int k) {
        int const k1 = (k + 1) % 4;
        // One corner is above iso and the other is not, so the divisor is not zero; z = 0.2 and
        // 0.6 at iso 0.5 give t = 0.75.
        double const t = (iso - z[k]) / (z[k1] - z[k]);
        return Eigen::Vector2d(c[k1] * t + c[k] * (1 - t));
      };
      int const cell = i + r * (W - 1);
      auto make = [&](int a, int b) {
        EdgeSegment s;
        s.cell = cell;
        s.startEdge = static_cast<std::uint8_t>(a);
        s.endEdge = static_cast<std::uint8_t>(b);
        s.start = crossing(a);
        s.end = crossing(b);
        return s;
      };
      std::vector<EdgeSegment> list;
      if (kase == 5 || kase == 10) {
        double const avg = (z[0] + z[1] + z[2] + z[3]) * 0.25;
        // In case 5 a high mean joins corners 0 and 2 through the middle, so the segments cut off
        // corners 1 and 3; a low mean makes them cut off 0 and 2. Case 10 has the roles reversed.
        if ((kase == 5 && avg > iso) || (kase == 10 && avg <= iso)) {
          EdgeSegment a = make(0, 1), b = make(2, 3);
          if (r > 0) linkNeighbor(a, 1, cells, W, H);
          if (i > 0) linkNeighbor(b, 0, cells, W, H);
          list.push_back(std::move(a));
          list.push_back(std::move(b));
        } else {
          EdgeSegment a = make(0, 3), b = make(1, 2);
          if (r > 0) linkNeighbor(a, 1, cells, W, H);
          if (i > 0) linkNeighbor(a, 0, cells, W, H);
          list.push_back(std::move(a));
          list.push_back(std::move(b));
        }
      } else {
        EdgeSegment s = make(edgeTable[kase][0], edgeTable[kase][1]);
        if (i > 0 && ((z[0] > iso) != (z[3] > iso))) linkNeighbor(s, 0, cells, W, H);
        if (r > 0 && ((z[0] > iso) != (z[1] > iso))) linkNeighbor(s, 1, cells, W, H);
        list.push_back(std::move(s));
      }
      cells[cell] = std::move(list);
    }
  while (!cells.empty()) {
    // This must be a copy, since tracePath erases the segment from its cell.
    EdgeSegment const s0 = cells.begin()->second.front();
    Contour a;
    tracePath(s0, cells, a, W, H);
    EdgeSegment t0;
    int se = 0, ne = 0;
    // A segment still linked to s0 lies on its other side, which happens when an open contour was
    // entered in its middle. That part is walked separately, reversed and put in front of a.
    if (getNeighbor(s0, t0, se, ne, cells, W, H)) {
      Contour b;
      tracePath(t0, cells, b, W, H);
      Contour joined(b.rbegin(), b.rend() - 1);
      joined.insert(joined.end(), a.begin(), a.end());
      contours.push_back(std::move(joined));
    } else {
      contours.push_back(std::move(a));
    }
  }
}

template void MarchingSquares::run<float>(float const*, int, int, double, std::vector<MarchingSquares::Contour>&,
                                          Eigen::Vector2d const&, Eigen::Vector2d const&);

}  // namespace Tessarin
