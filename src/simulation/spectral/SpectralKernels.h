#pragma once
// The per-pixel steps of a spectral simulation run: the mesh accumulation into the two basis channels, the
// scratch reset, the intensity clamp and the log conversion, as image formulas over every selected frame of
// any pixel type: on the GPU for frames it holds (the accumulation writes its channel through the colour write
// mask, which is restored), else the typed CPU loop, as one job per frame. Integer stores round halves away
// from zero and saturate.
// Tests: tests/simulation/SpectralKernelsTest.cpp.
#include <Eigen/Core>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT::Spectral {

/// channel c of `basis` += scales[c] x `paths` (one channel), per pixel of every frame; a `paths` of one frame
/// serves every frame. False (nothing written) unless both sets are of one pixel type and frame size, `basis`
/// with two channels and as many frames as `paths` (or `paths` with one), or when a frame could not be written.
[[nodiscard]] bool accumulatePathLengths(SharedImageSet& basis, SharedImageSet const& paths, Eigen::Vector2f const& scales);
// The steps below are false (the engine logs why) when a frame could not be written.
/// Every element of every frame becomes 0, whatever it held (NaN and infinities included).
[[nodiscard]] bool fillZero(SharedImageSet& set);
/// value = min(max(value, lower), upper); NaN stays NaN.
[[nodiscard]] bool clampValues(SharedImageSet& set, float lower, float upper);
/// value = -ln(value).
[[nodiscard]] bool negativeLog(SharedImageSet& set);

}  // namespace Tessarin::CT::Spectral
