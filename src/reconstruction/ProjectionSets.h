#pragma once
// Groups projection indices 0..count-1 into ordered subsets. Mode 0 (orthogonal): n = ceil(count/size)
// subsets, subset i holding O[i], O[i]+n, ... with starting offsets O spread over the stride (for n = 16:
// 0 8 4 12 6 14 10 2 11 3 13 5 15 7 1 9). Mode 1: a random permutation cut into subsets (seedable).
// Mode 2: for back-and-forth scans, the first sweep partitioned orthogonally with half the size and each
// index paired with the nearest-angle index of the second sweep. Sizes below 1 (below 2 in mode 2) and
// scans without a usable second sweep fall back to the orthogonal partition (or leave the sets unchanged
// for size < 1) with a warning. Tests: tests/reconstruction/ProjectionSetsTest.
#include <cstdint>
#include <optional>
#include <vector>

namespace Tessarin::CT {

class ConeBeamGeometry;

class ProjectionSets {
public:
  enum Mode : int { Orthogonal = 0, Random = 1, AnglePaired = 2 };

  explicit ProjectionSets(ConeBeamGeometry const* geometry) : m_geometry(geometry) {}

  /// Replaces sets with the partition; count < 1 or subsetSize < 1 leave it unchanged.
  void compute(int count, int subsetSize);

  int mode = Orthogonal;
  /// Seed of the random mode; the steady clock when unset.
  std::optional<std::uint32_t> seed;
  std::vector<std::vector<int>> sets;

private:
  ConeBeamGeometry const* m_geometry;
};

}  // namespace Tessarin::CT
