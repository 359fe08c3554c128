/*
 * Splits projection indices into lists by one of three strategies and stores the result in sets.
 * compute checks its arguments and dispatches on mode; the helpers return a new partition, so sets
 * is replaced only once a result exists. The angle-paired path uses the interleaved partition
 * twice, for the first sweep and as the fallback when pairing returns nothing. The helpers divide
 * by the subset size without checking it and rely on the guards in compute.
 */
#include "reconstruction/ProjectionSets.h"

#include "geometry/ConeBeamGeometry.h"

#include "Core/Log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace Tessarin::CT {

namespace {

int subsetCount(int count, int subsetSize) {
  int q = count / subsetSize;
  return q * subsetSize < count ? q + 1 : q;
}

// Wraps the caller's position into [0, 1) in place. Different fractions can land on one offset, so
// repeats are skipped: with n = 3, 0.0 and 0.25 both give 0.
void mergeSet(std::vector<int>& list, double& position, int n) {
  while (position >= 1.0) position -= 1.0;
  int v = static_cast<int>(position * n);
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

std::vector<std::vector<int>> computeOrthogonal(int count, int subsetSize) {
  int const n = subsetCount(count, subsetSize);
  std::vector<int> offsets;
  double x = 0.0;
  mergeSet(offsets, x, n);
  x += 0.5;
  mergeSet(offsets, x, n);
  // Each round halves the gaps: d = 1 visits 0.25 and 0.75, d = 2 visits 0.375, 0.875, 0.625 and
  // 0.125. Rounds go on until all n offsets are present.
  for (int d = 1; static_cast<int>(offsets.size()) < n; d *= 2) {
    for (int i = 0; i < d; ++i) {
      x += 1.0 / ((i == 0 ? 4.0 : 2.0) * d) + 0.5;
      mergeSet(offsets, x, n);
      x += 0.5;
      mergeSet(offsets, x, n);
    }
  }
  std::vector<std::vector<int>> result(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < subsetSize; ++k) {
      int v = offsets[static_cast<std::size_t>(i)] + k * n;
      // Uneven counts leave some subsets short: count 10 and size 4 give n = 3, and offset 1 holds
      // 1, 4, 7 because 10 is out of range.
      if (v < count) result[static_cast<std::size_t>(i)].push_back(v);
    }
  return result;
}

std::vector<std::vector<int>> computeRandom(int count, int subsetSize, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int> p(static_cast<std::size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    std::uniform_int_distribution<int> dist(0, i);
    int j = dist(gen);
    // Shuffles while filling: the entry at j moves to i before i takes its place, which also holds
    // for j == i.
    p[static_cast<std::size_t>(i)] = p[static_cast<std::size_t>(j)];
    p[static_cast<std::size_t>(j)] = i;
  }
  int const n = subsetCount(count, subsetSize);
  std::vector<std::vector<int>> result(static_cast<std::size_t>(n));
  for (int k = 0; k < count; ++k) result[static_cast<std::size_t>(k / subsetSize)].push_back(p[static_cast<std::size_t>(k)]);
  return result;
}

double angularDistance(double a, double b) {
  // Degrees, measured across the wrap: 350 and 10 are 20 apart, not 340.
  return std::min({std::abs(a - b), std::abs(a + 360.0 - b), std::abs(a - 360.0 - b)});
}

/// Empty when the scan has no usable second sweep.
std::vector<std::vector<int>> computeAnglePaired(std::vector<double> const& A, int count, int subsetSize) {
  if (static_cast<int>(A.size()) < count) return {};
  int L = -1;
  // The second sweep starts at the first drop in angle. Equal neighbours do not split: 0 10 20 20
  // 10 0 gives L = 4.
  for (int i = 1; i < count; ++i)
    if (A[static_cast<std::size_t>(i)] - A[static_cast<std::size_t>(i - 1)] < 0) {
      L = i;
      break;
    }
  if (L < 1) return {};
  // An odd size loses one: 5 gives h = 2 and subsets of 4.
  int const h = subsetSize / 2;
  std::vector<std::vector<int>> F = computeOrthogonal(L, h);
  std::vector<std::vector<int>> S(F.size());
  std::vector<bool> paired(static_cast<std::size_t>(count), false);
  auto nearest = [&](double a, int from, int to) {
    int best = from;
    double bestD = angularDistance(a, A[static_cast<std::size_t>(from)]);
    for (int k = from + 1; k < to; ++k) {
      double d = angularDistance(a, A[static_cast<std::size_t>(k)]);
      if (d < bestD) {
        bestD = d;
        best = k;
      }
    }
    return best;
  };
  for (std::size_t t = 0; t < F.size(); ++t)
    for (int p : F[t]) {
      int k = nearest(A[static_cast<std::size_t>(p)], L, count);
      paired[static_cast<std::size_t>(k)] = true;
      S[t].push_back(k);
    }
  // Second-sweep indices that no first-sweep index chose are still used, each with its nearest
  // first-sweep partner, which may therefore occur in several subsets. F and S grow together to
  // stay aligned.
  for (int k = L; k < count; ++k) {
    if (paired[static_cast<std::size_t>(k)]) continue;
    if (S.empty() || static_cast<int>(S.back().size()) >= h) {
      F.emplace_back();
      S.emplace_back();
    }
    F.back().push_back(nearest(A[static_cast<std::size_t>(k)], 0, L));
    S.back().push_back(k);
  }
  std::vector<std::vector<int>> result;
  for (std::size_t t = 0; t < F.size(); ++t) {
    std::size_t const m = F[t].size();
    if (m == 0) continue;
    std::vector<int> subset;
    // Short lists repeat cyclically, so each subset has 2 * h entries: h = 3 with two indices
    // gives first, second, first.
    for (int q = 0; q < h; ++q) subset.push_back(F[t][static_cast<std::size_t>(q) % m]);
    for (int q = 0; q < h; ++q) subset.push_back(S[t][static_cast<std::size_t>(q) % m]);
    result.push_back(std::move(subset));
  }
  return result;
}

}  // namespace

void ProjectionSets::compute(int count, int subsetSize) {
  if (count < 1) return;
  if (subsetSize < 1) {
    Log::error("CT.ProjectionSets", "Subset size {} is not valid: it must be at least 1", subsetSize);
    return;
  }
  switch (mode) {
    case Orthogonal: sets = computeOrthogonal(count, subsetSize); break;
    case Random: {
      auto s = seed.value_or(static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
      sets = computeRandom(count, subsetSize, s);
      break;
    }
    case AnglePaired: {
      if (!m_geometry) return;
      std::vector<std::vector<int>> r;
      if (subsetSize >= 2) r = computeAnglePaired(m_geometry->angles, count, subsetSize);
      if (r.empty()) {
        Log::warn("CT.ProjectionSets",
                  "Angle-paired subsets need a subset size of at least 2 and a second sweep; using interleaved subsets");
        r = computeOrthogonal(count, subsetSize);
      }
      sets = std::move(r);
      break;
    }
    // mode is a plain int, so other values can arrive here; they leave sets unchanged.
    default: return;
  }
}

}  // namespace Tessarin::CT
