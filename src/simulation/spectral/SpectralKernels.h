#pragma once
// The per-pixel steps of a spectral simulation run over single-precision sets: the mesh accumulation into
// the two basis channels, the scratch reset, the intensity clamp and the log conversion. CPU loops over the
// frames' CPU copies (downloaded when the GPU copy is newer), marked as written afterwards.
// Tests: tests/simulation/SpectralKernelsTest.cpp.
#include <Eigen/Core>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT::Spectral {

/// channel c of `basis` += scales[c] x `paths` (one channel), per pixel of every frame. False (nothing
/// written) unless both sets are float, of the same frame count and size, `basis` with two channels.
bool accumulatePathLengths(SharedImageSet& basis, SharedImageSet const& paths, Eigen::Vector2f const& scales);
/// Every element of every frame becomes 0, whatever it held (NaN and infinities included).
void fillZero(SharedImageSet& set);
/// value = min(max(value, lower), upper); NaN stays NaN.
void clampValues(SharedImageSet& set, float lower, float upper);
/// value = -ln(value).
void negativeLog(SharedImageSet& set);

}  // namespace Tessarin::CT::Spectral
