/*
 * Builds one 4x4 motion matrix per frame in which a single pose parameter varies, either along a
 * smooth ramp or as random jitter. computeMotion checks its arguments, has ramp or jitter fill a
 * flat table of six values per frame, and turns each row into a matrix. Both fillers expect that
 * table to be sized already.
 */
#include "geometry/SimulatedMotion.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

#include "Core/Log.h"
#include "Core/Random.h"
#include "Lib/Geometry/Pose.h"

namespace Tessarin::CT::Utils::Motion {

namespace {

constexpr double kZero = 1e-12;

// Runs from 0 to 1 with zero slope at both ends; 0.25 gives 0.0625 * 2.5 = 0.15625.
double smoothstep(double f) { return f * f * (3.0 - 2.0 * f); }

// Frame 2, parameter 4 lands at 12 + 4 - 1 = 15.
size_t entry(int frame, int par) { return static_cast<size_t>(6 * frame + par - 1); }

}  // namespace

// With pos (10, 20, 30) and amp (0, 8, 0), frame 15 gets 8 * 0.5 = 4 and frame 20 gets 8. Equal
// positions leave their segment empty, so its division by zero is never reached.
void ramp(int numFrames, int par, Eigen::Vector3i const& pos, Eigen::Vector3d const& amp, std::vector<double>& params) {
  std::fill(params.begin(), params.end(), 0.0);
  int const p0 = pos[0], p1 = pos[1], p2 = pos[2];
  for (int i = 0; i < numFrames; ++i) {
    double v = amp[2];
    if (i < p0)
      v = amp[0];
    else if (i < p1)
      v = amp[0] + (amp[1] - amp[0]) * smoothstep(static_cast<double>(i - p0) / static_cast<double>(p1 - p0));
    else if (i < p2)
      v = amp[1] + (amp[2] - amp[1]) * smoothstep(static_cast<double>(i - p1) / static_cast<double>(p2 - p1));
    params.at(entry(i, par)) = v;
  }
}

void jitter(int numFrames, int par, Eigen::Vector3d const& amp, std::optional<std::uint64_t> const& seed,
            std::vector<double>& params) {
  Random::Generator random;
  if (seed)
    random.reseed(*seed);
  std::fill(params.begin(), params.end(), 0.0);
  if (!(amp[0] > 0) || numFrames < 1)
    return;
  double const p = amp[0] / 100.0;
  for (int i = 0; i < numFrames; ++i) {
    // All three draws happen before the skip, so with a fixed seed a changed percentage alters
    // which frames are hit, not their sign or magnitude.
    double const trigger = random.getUniformReal(0.0, 1.0);
    double const sign = random.getUniformReal(0.0, 1.0);
    double const magnitude = random.getUniformReal(0.0, 1.0);
    if (trigger > p)
      continue;
    double const value = amp[1] + magnitude * (amp[2] - amp[1]);
    params.at(entry(i, par)) = sign > 0.5 ? value : -value;
  }
}

void computeMotion(std::vector<Eigen::Matrix4d>& out, Eigen::Matrix4d reference, int numFrames, int par,
                   Eigen::Vector3i const& pos, Eigen::Vector3d const& amp, Eigen::Vector3d const& ofs, bool jitterMode,
                   std::optional<std::uint64_t> seed, std::vector<double>* movingParameter) {
  char const* const kInvalid = "Motion parameters were not configured properly!";
  // Pose parameters count from 1; 0 would write before the frame's entries.
  if (par < 1 || par > 6 || numFrames < 0) {
    Log::error("CT.Utils", "{}", kInvalid);
    return;
  }
  if (pos[2] > numFrames) {
    Log::error("CT.Utils", "{}", kInvalid);
    Log::error("CT.Utils", "The last position value the in motion parameters cannot be larger than the number of frames!");
    return;
  }
  if (!(0 <= pos[0] && pos[0] <= pos[1] && pos[1] <= pos[2])) {
    Log::error("CT.Utils", "{}", kInvalid);
    Log::error("CT.Utils", "The position values in the motion parameters should be consecutive or equal!");
    return;
  }
  // Like the failed checks above, this leaves out and movingParameter as the caller passed them.
  if ((amp.array().abs() <= kZero).all())
    return;

  std::vector<double> params(static_cast<size_t>(numFrames) * 6, 0.0);
  if (jitterMode)
    jitter(numFrames, par, amp, seed, params);
  else
    ramp(numFrames, par, pos, amp, params);

  if (movingParameter)
    movingParameter->assign(static_cast<size_t>(numFrames), 0.0);
  out.assign(static_cast<size_t>(numFrames), Eigen::Matrix4d::Identity());
  bool const aboutOffset = par >= 4 && (ofs.array().abs() > kZero).any();
  Eigen::Matrix4d const inv = reference.inverse();
  for (int j = 0; j < numFrames; ++j) {
    Eigen::Matrix4d M = Pose::eulerToMat(params.data() + 6 * j);
    // Makes ofs the fixed point of the rotation: a half turn about z with ofs (10, 0, 0) gets the
    // translation (20, 0, 0), which maps ofs onto itself.
    if (aboutOffset)
      M.block<3, 1>(0, 3) = ofs - M.block<3, 3>(0, 0) * ofs;
    // Applies M in the coordinates that reference maps from, then returns to the outer ones.
    out[static_cast<size_t>(j)] = reference * M * inv;
    if (movingParameter)
      (*movingParameter)[static_cast<size_t>(j)] = params[entry(j, par)];
  }
}

}  // namespace Tessarin::CT::Utils::Motion
