#pragma once
// Dead-pixel hole filling: every pixel that the dead-pixel mask marks (nonzero byte) is replaced, in every
// selected frame, by the mean of its known 3 x 3 neighbours in the same frame, slice and channel. A sweep
// decides known and hole from the mask as it was before the sweep, so dead regions close by one 8-connected
// ring per sweep and the result does not depend on the visiting order or thread count. Sweeps stop when every
// hole is filled, when a sweep fills nothing (a region without any known pixel can never be filled; it is
// written 0 like every hole without a known neighbour), or after 10000 sweeps.
// Stored values are averaged (shift and scale not applied); integer means are truncated toward zero.
// Frames whose width or height differ from the mask's are left alone (error logged).
// Tests: tests/preprocessing/HoleFillingTest.cpp.
#include "Lib/ExplicitMask.h"
#include "Lib/SharedImageSet.h"

#include <cstdint>

namespace Tessarin::CT::Preprocessing {

struct HoleFillingResult {
  std::uint64_t holes = 0;
  std::uint64_t filled = 0;
  std::uint64_t sweeps = 0;
  bool ran = false;
};

HoleFillingResult fillHoles(ExplicitMask const& mask, SharedImageSet& set);

}  // namespace Tessarin::CT::Preprocessing
