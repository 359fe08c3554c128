#pragma once
// Per-frame rigid motion of a simulated acquisition from a compact description: one pose parameter
// (`par`, 1-based in the six-value pose layout of Pose.h: 1..3 translate in mm, 4..6 rotate in degrees)
// follows a smooth three-point ramp or random jitter; rotations may turn about an offset point; the
// motion is expressed in a reference frame (reference · M · reference⁻¹).
// Parameter lists hold numFrames × 6 values, frame-major. Tests: tests/geometry/SimulatedMotionTest.cpp.
#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <vector>

namespace Tessarin::CT::Utils::Motion {

/// Zeroes the list, then entry `par` of frame i is a0 before p0, eases (smoothstep) to a1 at p1 and to a2 at
/// p2, and holds a2 from p2 on. Writes are bounds-checked (std::out_of_range).
void ramp(int numFrames, int par, Eigen::Vector3i const& pos, Eigen::Vector3d const& amp, std::vector<double>& params);

/// Zeroes the list, then each frame moves with probability amp0 percent by a magnitude uniform in
/// [amp1, amp2], with a random sign. Trigger, sign and magnitude are independent draws (three per frame,
/// whether or not the frame moves), so the jitter is unbiased. The same seed gives the same jitter.
void jitter(int numFrames, int par, Eigen::Vector3d const& amp, std::optional<std::uint64_t> const& seed,
            std::vector<double>& params);

/// Validates (par 1..6, 0 <= p0 <= p1 <= p2 <= numFrames; errors in "CT.Utils", outputs untouched), then fills
/// `out` with one matrix per frame and, when given, `movingParameter` with the moving value per frame.
/// All amplitudes zero: nothing changes.
void computeMotion(std::vector<Eigen::Matrix4d>& out, Eigen::Matrix4d reference, int numFrames, int par,
                   Eigen::Vector3i const& pos, Eigen::Vector3d const& amp, Eigen::Vector3d const& ofs, bool jitterMode,
                   std::optional<std::uint64_t> seed = std::nullopt, std::vector<double>* movingParameter = nullptr);

}  // namespace Tessarin::CT::Utils::Motion
