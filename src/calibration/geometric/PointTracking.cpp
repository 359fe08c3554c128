/*
 * Turns the bead points of each frame into numbered tracks and then repairs or extends them.
 * trackPoints is the driver: it links points from frame to frame, drops short tracks, has broken
 * pieces joined and can number the result by image row. The stages communicate through the trackId
 * stored in each point, and several size their tables by the largest id. Points that trackPoints
 * drops come back as one list per frame, the form in which addPointsOnEllipsoid takes them.
 * Joining and the radius filter treat the frames as a ring, where the first follows the last.
 */
#include "calibration/geometric/PointExtraction.h"

#include "Core/Log.h"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

namespace Tessarin::CT::PointExtraction {

namespace {

// Refers to a point by its place in the lists, so no point may be erased or moved while tracks are
// being built.
struct TrackPoint {
  int id;
  int frame;
  int index;
};

double dist(PointInfo const& a, PointInfo const& b) { return std::hypot(a.x - b.x, a.y - b.y); }

int frameCount(PointLists const& points) { return static_cast<int>(points.size()); }

}  // namespace

// Counts the points of each id, maps the surviving ids to 0, 1, 2 and so on in their old order,
// then rewrites or erases each point. With a minimum of 5 and counts of 10, 3 and 12 for ids 0, 2
// and 5, ids 0 and 5 become 0 and 1 and the points of id 2 go. A minLength of 0 or less also keeps
// and counts ids without points.
int removeIncompleteTracks(PointLists& points, int minLength, PointLists* removed) {
  int const F = frameCount(points);
  int n = 0;
  for (auto const& frame : points)
    for (auto const& p : frame) n = std::max(n, p.trackId + 1);
  std::vector<int> count(static_cast<std::size_t>(n), 0);
  for (auto const& frame : points)
    for (auto const& p : frame)
      if (p.trackId >= 0) ++count[static_cast<std::size_t>(p.trackId)];
  // In a sweep of 3 frames a minLength of 5 asks for only 3 points, so a full track is never too
  // short.
  int const minimum = std::min(F, minLength);
  std::vector<int> newId(static_cast<std::size_t>(n), -1);
  int kept = 0;
  for (int id = 0; id < n; ++id)
    if (!(count[static_cast<std::size_t>(id)] < minimum)) newId[static_cast<std::size_t>(id)] = kept++;
  for (int j = 0; j < F; ++j) {
    auto& frame = points[static_cast<std::size_t>(j)];
    for (int k = static_cast<int>(frame.size()) - 1; k >= 0; --k) {
      PointInfo& p = frame[static_cast<std::size_t>(k)];
      int const id = p.trackId >= 0 ? newId[static_cast<std::size_t>(p.trackId)] : -1;
      if (id >= 0) {
        p.trackId = id;
        continue;
      }
      // A dropped point keeps its old id in the removed list; where removed has no list for the
      // frame, the point is lost.
      if (removed && static_cast<int>(removed->size()) > j) (*removed)[static_cast<std::size_t>(j)].push_back(p);
      frame.erase(frame.begin() + k);
    }
  }
  return kept;
}

void sortTracks(PointLists& points, bool descending, bool circular) {
  int T = 0;
  for (auto const& frame : points)
    for (auto const& p : frame) T = std::max(T, p.trackId + 1);
  if (T == 0) return;
  struct Summary {
    int id = 0;
    Eigen::Vector2d mean = Eigen::Vector2d::Zero();
    Eigen::Vector2d first = Eigen::Vector2d::Zero();
    int count = 0;
  };
  std::vector<Summary> s(static_cast<std::size_t>(T));
  for (int i = 0; i < T; ++i) s[static_cast<std::size_t>(i)].id = i;
  for (auto const& frame : points)
    for (auto const& p : frame) {
      if (p.trackId < 0) continue;
      Summary& t = s[static_cast<std::size_t>(p.trackId)];
      if (t.count == 0) t.first = {p.x, p.y};
      t.mean += Eigen::Vector2d(p.x, p.y);
      ++t.count;
    }
  for (auto& t : s)
    if (t.count > 0) t.mean /= static_cast<double>(static_cast<float>(t.count));
  // A total order: ids without points last, then mean row, then id. The circular rule (angle order among tracks
  // whose means lie within 50 px) is applied to runs of neighbours in that order, so the sort stays well defined.
  std::stable_sort(s.begin(), s.end(), [descending](Summary const& p, Summary const& q) {
    if ((p.count > 0) != (q.count > 0)) return p.count > 0;
    return descending ? p.mean.y() > q.mean.y() : p.mean.y() < q.mean.y();
  });
  if (circular) {
    auto angle = [](Summary const& t) { return std::atan2(t.first.y() - t.mean.y(), t.first.x() - t.mean.x()); };
    std::size_t begin = 0;
    while (begin < s.size() && s[begin].count > 0) {
      // A run grows by comparing direct neighbours, so means at rows 400, 360 and 320 in one
      // column form one run although its ends are 80 px apart.
      std::size_t end = begin + 1;
      while (end < s.size() && s[end].count > 0 && !((s[end].mean - s[end - 1].mean).norm() > 50.0)) ++end;
      std::stable_sort(s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(end),
                       [&](Summary const& p, Summary const& q) { return angle(p) < angle(q); });
      begin = end;
    }
  }
  std::vector<int> newId(static_cast<std::size_t>(T));
  for (int k = 0; k < T; ++k) newId[static_cast<std::size_t>(s[static_cast<std::size_t>(k)].id)] = k;
  for (auto& frame : points)
    for (auto& p : frame)
      if (p.trackId >= 0) p.trackId = newId[static_cast<std::size_t>(p.trackId)];
}

// Relabels group by group in the given order, so groups must not share an id: with {0, 1} and {1,
// 2}, the first leaves no point with id 1 and the second turns 2 into 1, which leaves two tracks.
// An empty list of groups just makes the ids dense.
int joinTracks(PointLists& points, std::vector<std::vector<int>> const& groups) {
  if (points.empty()) return 0;
  for (auto const& group : groups) {
    if (group.size() < 2) continue;
    std::set<int> const others(group.begin() + 1, group.end());
    for (auto& frame : points)
      for (auto& p : frame)
        if (others.count(p.trackId)) p.trackId = group.front();
  }
  std::set<int> used;
  for (auto const& frame : points)
    for (auto const& p : frame)
      if (p.trackId >= 0) used.insert(p.trackId);
  std::map<int, int> renumber;
  int next = 0;
  for (int id : used) renumber[id] = next++;
  for (auto& frame : points)
    for (auto& p : frame)
      if (p.trackId >= 0) p.trackId = renumber[p.trackId];
  return next;
}

// Tests whether two pieces can lie on one convex curve. The first, middle and last point of each
// group form a hexagon whose turns must share one sign. A group with fewer than three points
// repeats a corner, which makes a turn zero and the result false.
bool isConvex(std::vector<int> const& first, std::vector<int> const& second, TrackPointLists const& lists) {
  auto gather = [&](std::vector<int> const& group) {
    std::vector<Eigen::Vector2d> out;
    for (int id : group)
      if (id >= 0 && id < static_cast<int>(lists.size()))
        for (auto const& e : lists[static_cast<std::size_t>(id)]) out.push_back(e.first);
    return out;
  };
  std::vector<Eigen::Vector2d> const A = gather(first), B = gather(second);
  if (A.empty() || B.empty()) return false;
  Eigen::Vector2d const h[6] = {A.front(), A[A.size() / 2], A.back(), B.front(), B[B.size() / 2], B.back()};
  auto cross = [](Eigen::Vector2d const& p, Eigen::Vector2d const& q) { return p.x() * q.y() - p.y() * q.x(); };
  double t[6];
  for (int i = 0; i < 6; ++i) t[i] = cross(h[(i + 1) % 6] - h[i], h[(i + 2) % 6] - h[(i + 1) % 6]);
  for (int i = 1; i < 6; ++i) {
    if (t[0] < 0 && !(t[i] < 0)) return false;
    if (t[0] >= 0 && !(t[i] > 0)) return false;
  }
  auto crosses = [&](int a, int b) {
    Eigen::Vector2d const p0 = h[a], p1 = h[(a + 1) % 6], q0 = h[b], q1 = h[(b + 1) % 6];
    double const s1 = cross(p1 - p0, q0 - p0) * cross(p1 - p0, q1 - p0);
    double const s2 = cross(q1 - q0, p0 - q0) * cross(q1 - q0, p1 - q0);
    return s1 < 0 && s2 < 0;
  };
  // Turns of one sign also fit a path that winds round twice, like a pentagram, so edges that are
  // not neighbours are checked for crossing too.
  int const pairs[6][2] = {{0, 2}, {0, 3}, {0, 4}, {1, 3}, {1, 4}, {2, 4}};
  for (auto const& pr : pairs)
    if (crosses(pr[0], pr[1])) return false;
  return true;
}

// Works in four steps: find where each track starts and ends, list for each end the starts that
// could continue it, reduce these to one start per end and one end per start, and merge the
// resulting pairs into chains for joinTracks.
int joinTrackPieces(PointLists& points, int tol, bool checkConvexity) {
  int const F = frameCount(points);
  int N = 0;
  for (auto const& frame : points)
    for (auto const& p : frame) N = std::max(N, p.trackId + 1);
  if (F == 0 || N == 0) return joinTracks(points, {});
  struct End {
    Eigen::Vector2d pos = Eigen::Vector2d::Zero();
    int frame = -1;
  };
  std::vector<int> count(static_cast<std::size_t>(N), 0);
  std::vector<End> start(static_cast<std::size_t>(N)), finish(static_cast<std::size_t>(N));
  std::vector<char> open(static_cast<std::size_t>(N), 0), complete(static_cast<std::size_t>(N), 0);
  for (auto const& frame : points)
    for (auto const& p : frame)
      if (p.trackId >= 0) ++count[static_cast<std::size_t>(p.trackId)];
  // A track with F points is taken as complete and is neither continued nor used as a
  // continuation.
  for (int t = 0; t < N; ++t)
    if (count[static_cast<std::size_t>(t)] == F) {
      complete[static_cast<std::size_t>(t)] = 1;
      start[static_cast<std::size_t>(t)].frame = 0;
      finish[static_cast<std::size_t>(t)].frame = F - 1;
    }
  auto frameHas = [&](int j, int t) {
    for (auto const& p : points[static_cast<std::size_t>(j)])
      if (p.trackId == t) return true;
    return false;
  };
  auto firstOf = [&](int j, int t) -> PointInfo const* {
    for (auto const& p : points[static_cast<std::size_t>(j)])
      if (p.trackId == t) return &p;
    return nullptr;
  };
  for (int j = 0; j < F; ++j)
    for (auto const& p : points[static_cast<std::size_t>(j)]) {
      int const t = p.trackId;
      if (t < 0 || complete[static_cast<std::size_t>(t)]) continue;
      int const prev = (j + F - 1) % F, next = (j + 1) % F;
      if (!frameHas(prev, t) && !open[static_cast<std::size_t>(t)]) {
        if (start[static_cast<std::size_t>(t)].frame == j) {
          complete[static_cast<std::size_t>(t)] = 1;
          continue;
        }
        start[static_cast<std::size_t>(t)] = {{p.x, p.y}, j};
        open[static_cast<std::size_t>(t)] = 1;
      }
      if (!frameHas(next, t) && open[static_cast<std::size_t>(t)]) {
        finish[static_cast<std::size_t>(t)] = {{p.x, p.y}, j};
        open[static_cast<std::size_t>(t)] = 0;
      }
    }
  TrackPointLists lists(static_cast<std::size_t>(N));
  for (int t = 0; t < N; ++t) {
    int const s = start[static_cast<std::size_t>(t)].frame, e = finish[static_cast<std::size_t>(t)].frame;
    if (s < 0 || e < 0 || s > e) continue;
    for (int j = s; j <= e; ++j)
      for (auto const& p : points[static_cast<std::size_t>(j)])
        if (p.trackId == t) lists[static_cast<std::size_t>(t)].push_back({{p.x, p.y}, j});
  }
  double const growth = 1.1 * (tol + 1);
  struct Candidate {
    int id;
    bool confirmed;
  };
  std::vector<std::vector<Candidate>> candidates(static_cast<std::size_t>(N));
  for (int a = 0; a < N; ++a) {
    int const e = finish[static_cast<std::size_t>(a)].frame;
    if (e < 0 || complete[static_cast<std::size_t>(a)]) continue;
    PointInfo const* P1 = firstOf(e, a);
    // The last step of a and the first step of b give their directions, so each piece also needs a
    // point in the adjacent frame; a track with a single point is skipped.
    PointInfo const* P0 = firstOf((e + F - 1) % F, a);
    if (!P1 || !P0) continue;
    Eigen::Vector2d const v(P1->x - P0->x, P1->y - P0->y);
    for (int b = 0; b < N; ++b) {
      int const s = start[static_cast<std::size_t>(b)].frame;
      if (b == a || s < 0 || complete[static_cast<std::size_t>(b)]) continue;
      PointInfo const* Q0 = firstOf(s, b);
      PointInfo const* Q1 = firstOf((s + 1) % F, b);
      if (!Q0 || !Q1) continue;
      Eigen::Vector2d const u(Q1->x - Q0->x, Q1->y - Q0->y);
      // Counts the frames strictly between the pieces, round the ring: with F = 100, an end in
      // frame 98 and a start in frame 1, frames 99 and 0 lie between, and (99 + 1 - 98) % 100 = 2.
      // A start right after the end gives 0.
      int const gap = ((F - 1 + s - e) % F + F) % F;
      Eigen::Vector2d predicted = finish[static_cast<std::size_t>(a)].pos;
      double radius;
      // If v.y exceeds v.x, signs included, the start is sought around the last point itself,
      // within a radius that grows with the tolerated gap: tol 4 and a step of 3 px give 1.1 * 5 *
      // 3 = 16.5 px.
      if (v.y() > v.x()) {
        radius = growth * std::max(v.norm(), u.norm());
      } else {
        // The start lies gap + 1 steps after the end (gap counts the frames strictly between them).
        predicted += (gap + 1) * v;
        // Here the motion is extrapolated and the bead size limits the error: from (100, 50) with
        // v = (3, 1) and gap 2, the start is expected at (109, 53).
        radius = 2 * std::max(Q1->radius, P0->radius);
      }
      if (!((start[static_cast<std::size_t>(b)].pos - predicted).norm() < radius) || gap > tol) continue;
      // A candidate that does not move on in the direction of v is not refused, but has to pass
      // the convexity test later.
      bool const confirmed = checkConvexity ? v.dot(u) > 0 : true;
      candidates[static_cast<std::size_t>(a)].push_back({b, confirmed});
    }
  }
  bool unconfirmedLink = false;
  for (int a = 0; a < N; ++a) {
    auto& list = candidates[static_cast<std::size_t>(a)];
    if (list.empty()) continue;
    Eigen::Vector2d const end = finish[static_cast<std::size_t>(a)].pos;
    double best[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    int which[2] = {-1, -1};
    for (std::size_t k = 0; k < list.size(); ++k) {
      int const kind = list[k].confirmed ? 0 : 1;
      double const d = (start[static_cast<std::size_t>(list[k].id)].pos - end).norm();
      if (d < best[kind]) {
        best[kind] = d;
        which[kind] = static_cast<int>(k);
      }
    }
    // The nearest confirmed start wins only if it is strictly nearer than the nearest unconfirmed
    // one; a kind without candidates has infinite distance. Distances run from the actual end, not
    // from the predicted position.
    Candidate chosen = best[0] < best[1] ? list[static_cast<std::size_t>(which[0])] : list[static_cast<std::size_t>(which[1])];
    if (!(best[0] < best[1])) unconfirmedLink = true;
    list.assign(1, chosen);
  }
  for (int a = 0; a < N; ++a) {
    if (candidates[static_cast<std::size_t>(a)].empty()) continue;
    int const b = candidates[static_cast<std::size_t>(a)][0].id;
    Eigen::Vector2d const bs = start[static_cast<std::size_t>(b)].pos;
    for (int c = a + 1; c < N; ++c) {
      if (candidates[static_cast<std::size_t>(c)].empty() || candidates[static_cast<std::size_t>(c)][0].id != b) continue;
      // Two ends want the same start: the nearer keeps it, and on a tie the one with the higher
      // id. When a loses, c stays and is compared with the rest in its own turn.
      if ((bs - finish[static_cast<std::size_t>(a)].pos).norm() < (bs - finish[static_cast<std::size_t>(c)].pos).norm()) {
        candidates[static_cast<std::size_t>(c)].clear();
      } else {
        candidates[static_cast<std::size_t>(a)].clear();
        break;
      }
    }
  }
  using Chain = std::vector<Candidate>;
  std::vector<Chain> chains;
  // The flag describes the link from the element before, so the first element's true is only a
  // filler that lets it count as confirmed in the convexity test.
  for (int a = 0; a < N; ++a)
    if (!candidates[static_cast<std::size_t>(a)].empty())
      chains.push_back({{a, true}, candidates[static_cast<std::size_t>(a)][0]});
  // Appends chain B to chain A when A ends with the id that B begins with, so {0, 1}, {1, 2} and
  // {2, 3} grow into {0, 1, 2, 3}. Only links with the requested flag are handled. The scan
  // repeats until nothing changes, and it ends because each change removes a chain or shortens
  // one.
  auto mergePasses = [&](bool confirmedLinks) {
    bool merged = true;
    while (merged) {
      merged = false;
      for (std::size_t i = 0; i < chains.size(); ++i)
        for (std::size_t k = 0; k < chains.size(); ++k) {
          if (k == i) continue;
          Chain& A = chains[i];
          if (A.empty() || A.size() < 2) continue;
          Chain& B = chains[k];
          if (A.back().id != B.front().id || A.back().confirmed != confirmedLinks) continue;
          if (!confirmedLinks) {
            std::vector<int> g1, g2;
            for (auto const& c : A)
              if (c.confirmed) g1.push_back(c.id);
            for (auto const& c : B)
              if (c.confirmed) g2.push_back(c.id);
            if (!isConvex(g1, g2, lists)) {
              // The chains stay apart at the doubtful link and A keeps what came before it. If one
              // element is left, A is passed over from then on.
              A.pop_back();
              merged = true;
              continue;
            }
            A.back().confirmed = true;
          }
          A.insert(A.end(), B.begin() + 1, B.end());
          chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(k));
          // Erasing a chain in front of A moves A down by one. The references A and B are no
          // longer valid after the erase, so the inner loop is left at once.
          if (k < i) --i;
          merged = true;
          break;
        }
    }
  };
  mergePasses(true);
  if (unconfirmedLink) {
    mergePasses(false);
    // A chain that still ends in an unconfirmed link has no follower, so its last piece alone is
    // tested against the pieces before it.
    for (Chain& c : chains) {
      if (c.size() < 2 || c.back().confirmed) continue;
      std::vector<int> g1, g2{c.back().id};
      for (std::size_t k = 0; k + 1 < c.size(); ++k) g1.push_back(c[k].id);
      if (isConvex(g1, g2, lists))
        c.back().confirmed = true;
      else
        c.pop_back();
    }
  }
  // Each end has one start and each start one end, so the merged chains share no id, as joinTracks
  // needs.
  std::vector<std::vector<int>> groups;
  for (Chain const& c : chains) {
    std::vector<int> g;
    for (auto const& e : c) g.push_back(e.id);
    groups.push_back(std::move(g));
  }
  return joinTracks(points, groups);
}

std::pair<int, PointLists> trackPoints(PointLists& points, double threshold, bool removeAtEnd, int minLength, int tol,
                                       bool relink, bool join, bool sortAtEnd, bool gapTolerant, bool checkConvexity) {
  int const F = frameCount(points);
  if (F == 0) return {0, {}};
  PointLists removed(static_cast<std::size_t>(F));
  std::size_t d = 0;
  for (auto& frame : points) {
    for (std::size_t k = 0; k < frame.size(); ++k) frame[k].trackId = static_cast<int>(k);
    d = std::max(d, frame.size());
  }
  if (gapTolerant) {
    std::vector<std::vector<TrackPoint>> tracks;
    for (std::size_t k = 0; k < points[0].size(); ++k) tracks.push_back({{static_cast<int>(k), 0, static_cast<int>(k)}});
    int nextId = static_cast<int>(points[0].size());
    for (int j = 1; j < F; ++j) {
      auto const& frame = points[static_cast<std::size_t>(j)];
      // The tracks first name their nearest points and the claims are settled afterwards, so who
      // gets a point does not depend on the order of the tracks.
      std::vector<std::vector<int>> claims(frame.size());
      for (std::size_t t = 0; t < tracks.size(); ++t) {
        TrackPoint const& last = tracks[t].back();
        PointInfo const& lp = points[static_cast<std::size_t>(last.frame)][static_cast<std::size_t>(last.index)];
        int best = -1;
        double bestDist = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < frame.size(); ++k) {
          double const dd = dist(lp, frame[k]);
          if (dd < bestDist) {
            bestDist = dd;
            best = static_cast<int>(k);
          }
        }
        // With tol = 3, a track last seen in frame 5 can claim a point in frame 8 but not in frame
        // 9; with tol = 0 no track is continued.
        if (best >= 0 && bestDist < threshold && j - last.frame <= tol) claims[static_cast<std::size_t>(best)].push_back(static_cast<int>(t));
      }
      for (std::size_t k = 0; k < frame.size(); ++k) {
        if (claims[k].empty()) {
          tracks.push_back({{nextId++, j, static_cast<int>(k)}});
        } else if (claims[k].size() == 1) {
          auto& tr = tracks[static_cast<std::size_t>(claims[k][0])];
          tr.push_back({tr.front().id, j, static_cast<int>(k)});
        } else {
          // A point claimed twice joins neither track and starts none. Both tracks keep their last
          // point and can claim again in later frames, while this point gets -1 below and moves to
          // removed.
          Log::log(Log::Debug, kCategory,
                   fmt::format("Duplicate track assignment. Point {} in frame {}", k, j));
        }
      }
    }
    for (int t = static_cast<int>(tracks.size()) - 1; t >= 0; --t)
      if (static_cast<int>(tracks[static_cast<std::size_t>(t)].size()) < minLength)
        tracks.erase(tracks.begin() + t);
    for (auto& frame : points)
      for (auto& p : frame) p.trackId = -1;
    for (auto const& tr : tracks)
      for (auto const& tp : tr)
        points[static_cast<std::size_t>(tp.frame)][static_cast<std::size_t>(tp.index)].trackId = tp.id;
    for (int j = 0; j < F; ++j) {
      auto& frame = points[static_cast<std::size_t>(j)];
      for (int k = static_cast<int>(frame.size()) - 1; k >= 0; --k)
        if (frame[static_cast<std::size_t>(k)].trackId == -1) {
          removed[static_cast<std::size_t>(j)].push_back(frame[static_cast<std::size_t>(k)]);
          frame.erase(frame.begin() + k);
        }
    }
  }
  if (relink && F >= 2) {
    // Ids only need to be distinct from those of frame 0; d exceeds every index-based id.
    int nextId = static_cast<int>(d);
    for (auto const& p : points[0]) nextId = std::max(nextId, p.trackId + 1);
    // Links only to the frame directly before and overwrites the ids from frame 1 on, so a track
    // that skipped a frame is normally cut here and relies on the joining step.
    for (int j = 1; j < F; ++j) {
      auto const& prevFrame = points[static_cast<std::size_t>(j - 1)];
      auto& frame = points[static_cast<std::size_t>(j)];
      std::vector<int> linkedTo(frame.size(), -1);
      std::vector<double> linkDist(frame.size(), 0);
      for (std::size_t c = 0; c < frame.size(); ++c) {
        int best = -1;
        double bestDist = std::numeric_limits<double>::infinity();
        for (std::size_t p = 0; p < prevFrame.size(); ++p) {
          double const dd = dist(frame[c], prevFrame[p]);
          if (dd < bestDist) {
            bestDist = dd;
            best = static_cast<int>(p);
          }
        }
        if (best >= 0 && bestDist <= threshold) {
          linkedTo[c] = prevFrame[static_cast<std::size_t>(best)].trackId;
          linkDist[c] = bestDist;
        }
      }
      // Two points of one frame must not share a track: the nearest keeps it, the others start new tracks.
      for (std::size_t c = 0; c < frame.size(); ++c) {
        if (linkedTo[c] < 0) continue;
        for (std::size_t o = 0; o < frame.size(); ++o)
          if (o != c && linkedTo[o] == linkedTo[c] && (linkDist[o] < linkDist[c] || (linkDist[o] == linkDist[c] && o < c))) {
            linkedTo[c] = -1;
            break;
          }
      }
      for (std::size_t c = 0; c < frame.size(); ++c) frame[c].trackId = linkedTo[c] >= 0 ? linkedTo[c] : nextId++;
    }
  }
  // This makes the ids dense, as joinTrackPieces expects, and drops short pieces before they can
  // be joined. The optional second removal judges the joined tracks; both append to removed.
  int count = removeIncompleteTracks(points, minLength, &removed);
  if (join) count = joinTrackPieces(points, tol, checkConvexity);
  if (removeAtEnd) count = removeIncompleteTracks(points, minLength, &removed);
  if (sortAtEnd) sortTracks(points, true, false);
  return {count, std::move(removed)};
}

// Compares each point with the mean radius of its id in a ring window of up to 21 frames around
// it, itself included. With factor 1.5, twenty points of radius 2 and one of 4 have the mean 44 /
// 21 = 2.1, so the limit is 3.14 and the big one goes. Removed points no longer count for those
// that follow, and points with id -1 are averaged together.
void removeBigPoints(PointLists& points, double factor) {
  int const F = frameCount(points);
  if (F < 1) return;
  int const w = std::min(F, 21), half = w / 2;
  int dropped = 0;
  for (int j = 0; j < F; ++j) {
    auto& frame = points[static_cast<std::size_t>(j)];
    for (std::size_t k = 0; k < frame.size();) {
      int const id = frame[k].trackId;
      double sum = 0;
      int n = 0;
      for (int l = 0; l < w; ++l) {
        int const f = ((j - half + l) % F + F) % F;
        for (auto const& q : points[static_cast<std::size_t>(f)])
          if (q.trackId == id) {
            sum += q.radius;
            ++n;
          }
      }
      if (n > 0 && frame[k].radius > sum / n * factor) {
        frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(k));
        ++dropped;
      } else {
        ++k;
      }
    }
  }
  if (dropped > 0) Log::log(Log::Info, kCategory, fmt::format("{} points were removed due to large radius", dropped));
}

// Fits a conic to each track, then optionally returns removed points to the track whose conic they
// fit best, and optionally appends frames with the points reflected through the conic's centre.
// Both options work on the same copies of the tracks, so restored points are mirrored too.
void addPointsOnEllipsoid(PointLists& points, PointLists const& removed, bool restoreRemoved, bool mirror,
                          bool removeDuplicates, float removedMaxDistance, float duplicateMaxDistance) {
  struct PointMirror {
    PointInfo point;
    PointInfo mirror{0, 0, 0, 0};
  };
  struct TrackInfo {
    int id = 0;
    std::vector<PointMirror> points;
    std::set<int> frames;
    Eigen::VectorXd conic = Eigen::VectorXd::Zero(5);
  };
  std::vector<TrackInfo> tracks;
  for (std::size_t j = 0; j < points.size(); ++j)
    for (auto const& p : points[j]) {
      if (p.trackId < 0) continue;
      while (static_cast<int>(tracks.size()) <= p.trackId) {
        tracks.emplace_back();
        tracks.back().id = static_cast<int>(tracks.size()) - 1;
      }
      tracks[static_cast<std::size_t>(p.trackId)].points.push_back({p});
      tracks[static_cast<std::size_t>(p.trackId)].frames.insert(static_cast<int>(j));
    }
  std::vector<TrackInfo> kept;
  for (auto& t : tracks) {
    if (t.points.empty()) {
      kept.push_back(std::move(t));
      continue;
    }
    double mean = 0;
    for (auto const& pm : t.points) mean += pm.point.y;
    mean /= static_cast<double>(t.points.size());
    double var = 0;
    for (auto const& pm : t.points) var += (pm.point.y - mean) * (pm.point.y - mean);
    var /= static_cast<double>(t.points.size());
    Log::log(Log::Debug, kCategory, fmt::format("Track {}: mean = {:g}, var = {:g}", t.id, mean, var));
    // A track whose rows have a variance below 1 is almost flat and takes no further part; rows
    // alternating between 100 and 101 have the variance 0.25. Its points stay in points.
    if (!(var < 1)) kept.push_back(std::move(t));
  }
  if (kept.empty()) return;
  // A conic has five coefficients: fewer points leave it undetermined, and such a track takes part in nothing.
  auto fitted = [](TrackInfo const& t) { return t.points.size() >= 5; };
  for (auto& t : kept) {
    if (!fitted(t)) continue;
    Eigen::MatrixXd A(static_cast<Eigen::Index>(t.points.size()), 5);
    for (std::size_t i = 0; i < t.points.size(); ++i) {
      double const x = t.points[i].point.x, y = t.points[i].point.y;
      A.row(static_cast<Eigen::Index>(i)) << x * y, x * x, y * y, x, y;
    }
    // Least squares for c0·xy + c1·x² + c2·y² + c3·x + c4·y = 1. The fixed right side sets the
    // scale, so a conic through the pixel (0, 0) cannot be represented.
    t.conic = A.fullPivHouseholderQr().solve(Eigen::VectorXd::Ones(A.rows()));
  }
  auto conicValue = [](TrackInfo const& t, double x, double y) {
    Eigen::VectorXd const& c = t.conic;
    return c(0) * x * y + c(1) * x * x + c(2) * y * y + c(3) * x + c(4) * y;
  };
  if (restoreRemoved && !removed.empty()) {
    for (std::size_t i = 0; i < removed.size() && i < points.size(); ++i)
      for (auto const& r : removed[i]) {
        // Only the best-fitting conic takes the point, and only where its track has no point in that frame.
        TrackInfo* best = nullptr;
        double bestDev = static_cast<double>(removedMaxDistance);
        double bestValue = 0;
        for (auto& t : kept) {
          if (!fitted(t) || t.frames.count(static_cast<int>(i))) continue;
          double const v = conicValue(t, r.x, r.y);
          // The deviation is algebraic and not in pixels: a value of 1.03 gives 0.03, which is
          // compared with removedMaxDistance.
          double const dev = std::abs(std::abs(v) - 1);
          if (dev < bestDev) {
            bestDev = dev;
            best = &t;
            bestValue = v;
          }
        }
        if (!best) continue;
        PointInfo const p{r.x, r.y, r.radius, best->id};
        best->points.push_back({p});
        // Without this a second removed point of the same frame could join the same track. The
        // conic itself is not refitted.
        best->frames.insert(static_cast<int>(i));
        points[i].push_back(p);
        Eigen::VectorXd const& c = best->conic;
        double const s = 4 * c(1) * c(2) - c(0) * c(0) >= 0 ? bestValue : -bestValue;
        Log::log(Log::Debug, kCategory,
                 fmt::format("Adding point ({:g}, {:g}) to track {}, with hyperparabola value = {:g}", r.x, r.y,
                             best->id, s));
      }
  }
  if (!mirror) return;
  std::size_t L = 0;
  for (auto& t : kept) {
    if (!fitted(t)) continue;
    Eigen::VectorXd const& c = t.conic;
    Eigen::Matrix2d A;
    A << 2 * c(1), c(0), c(0), 2 * c(2);
    // The centre is where the gradient of the conic vanishes: (x - 3)² + y² = 25 has c(1) = c(2) =
    // 0.0625 and c(3) = -0.375 in this form, which gives (3, 0). The point (8, 0) is then mirrored
    // to (-2, 0).
    Eigen::Vector2d const centre = A.fullPivHouseholderQr().solve(Eigen::Vector2d(-c(3), -c(4)));
    for (auto& pm : t.points)
      pm.mirror = {2 * centre.x() - pm.point.x, 2 * centre.y() - pm.point.y, pm.point.radius, pm.point.trackId};
    Eigen::Vector2d const ev = Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(A).eigenvalues();
    // Eigenvalues of one sign mean an ellipse; the result is only logged, and other conics are
    // mirrored as well.
    bool const ellipse = (ev(0) > 0 && ev(1) > 0) || (ev(0) < 0 && ev(1) < 0);
    Log::log(Log::Debug, kCategory, fmt::format("TRACK: {}", t.id));
    Log::log(Log::Debug, kCategory,
             fmt::format("Quadratic formula is: {:g}x*y + {:g} * x^2 + {:g} * y^2 + {:g} * x + {:g} * y = 1", c(0),
                         c(1), c(2), c(3), c(4)));
    Log::log(Log::Debug, kCategory, fmt::format("Level Set is an real valued ellipse: {}", ellipse ? 1 : 0));
    Log::log(Log::Debug, kCategory, fmt::format("Found center of hyperbola at: : ({:g}, {:g})", centre.x(), centre.y()));
    if (removeDuplicates) {
      Log::log(Log::Debug, kCategory,
               fmt::format("Removing points from track {} with currently {} points ...", t.id, t.points.size()));
      // A mirror point is left out when the track already has a point near that place. The test
      // runs against an unchanged copy, so the order does not matter, and the originals remain in
      // points.
      std::vector<PointMirror> const before = t.points;
      std::vector<PointMirror> remaining;
      for (auto const& pm : before) {
        bool close = false;
        for (auto const& other : before)
          if (std::hypot(pm.mirror.x - other.point.x, pm.mirror.y - other.point.y) < static_cast<double>(duplicateMaxDistance)) {
            close = true;
            break;
          }
        if (!close) remaining.push_back(pm);
      }
      t.points = std::move(remaining);
      Log::log(Log::Debug, kCategory, fmt::format("... number of points after removal: {}", t.points.size()));
    }
    L = std::max(L, t.points.size());
  }
  std::size_t const F = points.size();
  // New frame F + k gets the mirror of the k-th point from the end of each track, so the reflected
  // tracks run backwards and restored points, which were appended last, come first. Tracks with 3
  // and 5 points give L = 5, and the shorter one appears in the first three new frames.
  points.resize(F + L);
  for (std::size_t k = 0; k < L; ++k)
    for (auto const& t : kept)
      if (fitted(t) && t.points.size() > k) points[F + k].push_back(t.points[t.points.size() - 1 - k].mirror);
}

}  // namespace Tessarin::CT::PointExtraction
