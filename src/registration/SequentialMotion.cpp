/*
 * Rates each frame of a sequence by its similarity gain and compares the current poses with a
 * snapshot taken at construction. `setSimRatio` fills a per-frame table, `chooseFramesToUse` turns
 * it into motion tags in the shots' cone-beam metadata, and `computeError` reads table and tags
 * together, so its found and missed counts depend on those two having run. Current poses are read
 * from the metadata at each call, while the ground truth is a copy that later registration does
 * not touch. `clear` drops table and history but keeps the ground truth.
 */
#include "registration/SequentialMotion.h"

#include "Core/Log.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"

#include <Eigen/LU>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.SequentialMotion";
}

// Construct this before a registration writes new poses: the iso matrices found now become the
// reference. With 10 frames, parameter 2 of frame 3 is stored at 2 * 10 + 3 = 23.
SequentialMotion::SequentialMotion(SharedImageSet& shots) : m_shots(shots) {
  int const n = frameCount();
  if (n < 1) return;
  m_groundTruth.assign(6 * std::size_t(n), 0.0);
  bool any = false;
  for (int i = 0; i < n; ++i) {
    std::vector<double> const p = currentPose(i);
    for (int k = 0; k < 6; ++k) {
      m_groundTruth[std::size_t(k) * n + i] = p[k];
      any = any || std::abs(p[k]) > 1e-7;
    }
  }
  if (!any) m_groundTruth.clear();
}

int SequentialMotion::frameCount() const { return m_shots.size(); }

std::vector<double> SequentialMotion::currentPose(int frame) const {
  std::vector<double> p(6, 0.0);
  // Without cone-beam metadata the pose stays at six zeros, so callers can index it unchecked.
  if (auto const* md = ConeBeamMetadata::get(m_shots)) Pose::matToEuler(md->geometry().framePars.isoMatrix(frame), p.data());
  return p;
}

bool SequentialMotion::setSimRatio(int frame, double before, double after, int mode) {
  int const n = frameCount();
  if (frame < 0 || frame >= n) return false;
  while (m_table.size() < 3) m_table.emplace_back();
  // Rows grow but do not shrink here, so ratios stored earlier stay when the set gains frames. New
  // cells start at 0.
  for (auto& row : m_table)
    if (row.size() < std::size_t(n)) row.resize(n, 0.0);
  double ratio = 0.0;
  if (before > 0) {
    ratio = after / before - 1;
    // From 0.8 to 0.84, mode 0 gives 0.05, stored as 5 percent. The other modes scale that by
    // (0.84 - 0.5) * 2.2 = 0.748 to 0.0374. With `after` below 0.5 an improvement turns into a
    // negative ratio.
    if (mode != 0) ratio = (after - 0.5) * 2.2 * (after / before - 1);
  }
  m_table[0][frame] = ratio * 100;
  m_table[1][frame] = before;
  m_table[2][frame] = after;
  // A threshold of zero or less switches the test off: a frame with a valid index then counts as
  // moving whatever its ratio.
  return m_threshold <= 0 || ratio > m_threshold;
}

void SequentialMotion::clear() {
  m_table.clear();
  m_history.clear();
}

double SequentialMotion::ratioPercent(int frame) const {
  // Frames never rated count as not moved.
  if (m_table.empty() || frame < 0 || std::size_t(frame) >= m_table[0].size()) return 0.0;
  return m_table[0][frame];
}

void SequentialMotion::chooseFramesToUse(std::vector<int>& frames, std::vector<Eigen::Matrix4d>& matrices) {
  // With the test off, both the lists and the existing tags stay as they are.
  if (m_threshold <= 0) return;
  auto* md = ConeBeamMetadata::get(m_shots);
  std::vector<int> keptFrames;
  std::vector<Eigen::Matrix4d> keptMatrices;
  for (std::size_t j = 0; j < frames.size(); ++j) {
    // The table holds percent, the threshold a fraction: a stored 0.4 becomes 0.004 and stays
    // below the default 0.005.
    bool const moved = ratioPercent(frames[j]) * 0.01 > m_threshold;
    if (md) md->geometry().framePars.setMotionTag(frames[j], moved);
    if (moved) {
      keptFrames.push_back(frames[j]);
      if (j < matrices.size()) keptMatrices.push_back(matrices[j]);
    }
  }
  // Both lists are replaced together, so index j still names the same frame in each.
  if (keptFrames.size() < frames.size()) {
    frames = std::move(keptFrames);
    matrices = std::move(keptMatrices);
  }
}

std::vector<bool> SequentialMotion::analyzeGroundTruth(std::vector<bool>* absoluteMotion,
                                                       std::vector<double>* relativeSum,
                                                       std::vector<double>* absoluteSum) const {
  if (m_groundTruth.empty()) return {};
  int const n = frameCount();
  if (m_groundTruth.size() != 6 * std::size_t(n)) return {};  // the set changed its frame count
  std::vector<bool> rel(n, false);
  if (absoluteMotion) absoluteMotion->resize(n, false);
  if (relativeSum) relativeSum->resize(n, 0.0);
  if (absoluteSum) absoluteSum->resize(n, 0.0);
  auto g = [&](int k, int i) { return m_groundTruth[std::size_t(k) * n + i]; };
  for (int i = 0; i < n; ++i) {
    // A single frame is its own predecessor here and so has no relative motion.
    int const prev = i == 0 ? n - 1 : i - 1;
    bool r = false, a = false;
    double rs = 0, as = 0;
    for (int k = 0; k < 6; ++k) {
      double const d = g(k, i) - g(k, prev);
      // This test is exact, unlike the 1e-7 tolerance for absolute motion below, and a NaN
      // difference does not count as motion.
      if (d != 0 && !std::isnan(d)) r = true;
      if (std::abs(g(k, i)) > 1e-7) a = true;
      rs += std::abs(d);
      as += std::abs(g(k, i));
    }
    rel[i] = r;
    if (absoluteMotion) (*absoluteMotion)[i] = a;
    if (relativeSum) (*relativeSum)[i] = rs;
    if (absoluteSum) (*absoluteSum)[i] = as;
  }
  return rel;
}

double SequentialMotion::computeError(int parameter, bool absolute, bool skipCounts) {
  std::vector<bool> absMotion;
  std::vector<double> relSum, absSum;
  std::vector<bool> const relMotion = analyzeGroundTruth(&absMotion, &relSum, &absSum);
  // A non-empty result also proves that the ground truth holds 6 * n values, so the indexing below
  // stays in range.
  bool const truth = !relMotion.empty();
  int const n = frameCount();
  auto const* md = ConeBeamMetadata::get(m_shots);
  bool const single = parameter >= 0 && parameter <= 5;
  double const L = single ? 1 : 6;
  double E = 0, Amoved = 0, Gmoved = 0, Arel = 0, Grel = 0, Gall = 0;
  int found = 0, truthCount = 0, falsePositives = 0, moved = 0;
  double u = 1e7, w = 0, t = 0, s = 0;
  int tf = -1, sf = -1;
  for (int i = 0; i < n; ++i) {
    std::vector<double> d = currentPose(i);
    if (truth)
      for (int k = 0; k < 6; ++k) d[k] -= m_groundTruth[std::size_t(k) * n + i];
    if (truth) {
      bool const tagged = md && md->geometry().framePars.hasMotion(i);
      bool const rated = !m_table.empty() && std::size_t(i) < m_table[0].size();
      if ((absolute ? absMotion : relMotion)[i]) {
        ++truthCount;
        if (tagged) {
          ++found;
          // Of the tagged frames the smallest motion is kept, of the missed ones the largest;
          // together they show how fine the detection is. An index of -1 means that no such frame
          // was met.
          if (tf < 0 || relSum[i] < t) t = relSum[i], tf = i;
        } else if (sf < 0 || relSum[i] > s) {
          s = relSum[i], sf = i;
        }
        if (rated) u = std::min(u, m_table[0][i]);
      } else {
        if (tagged) ++falsePositives;
        if (rated) w = std::max(w, m_table[0][i]);
      }
      if (absMotion[i]) ++moved;
    }
    double e = 0;
    if (single) e = std::abs(d[parameter]);
    else
      for (double v : d) e += std::abs(v);
    if (truth) {
      Gall += absSum[i];
      if (absMotion[i]) Amoved += e, Gmoved += absSum[i];
      if (relMotion[i]) Arel += e, Grel += absSum[i];
    }
    E += e;
  }
  // Has to come before the divisions by n.
  if (n == 0) return 0.0;  // nothing to compare
  E /= n * L;
  Gall /= n * L;
  if (truthCount > 0) Arel /= truthCount * L, Grel /= truthCount * L;
  if (moved > 0) Amoved /= moved * L, Gmoved /= moved * L;
  // Calls for one parameter or without ground truth end here, so they add nothing to the log or
  // the history.
  if (!truth || single) return E;

  auto fmt6 = [](double v) {
    std::ostringstream o;
    o << v;
    return o.str();
  };
  auto fmt3 = [](double v) {
    std::ostringstream o;
    o.precision(3);
    o << v;
    return o.str();
  };
  if (!m_table.empty() && !m_table[0].empty())
    Log::info(kCategory, "Smallest similarity improvement with motion {}%, largest without {}%", fmt6(u), fmt6(w));
  if (Log::enabled(Log::Info, kCategory)) {
    if (absolute)
      Log::info(kCategory, "Found {}/{} frames with absolute motion, {} false positives", found, moved, falsePositives);
    else
      Log::info(kCategory, "Found {}/{} frames with relative motion ({}/{} are moved from iso-center), {} false positives",
                found, truthCount, moved, n, falsePositives);
    Log::info(kCategory, "Overall pose distance {} per frame, {} per motion frame, {} per moved frame", fmt6(E),
              fmt6(Arel), fmt6(Amoved));
    Log::info(kCategory, "Ground-truth distance {} per frame, {} per motion frame, {} per moved frame", fmt6(Gall),
              fmt6(Grel), fmt6(Gmoved));
    Log::info(kCategory, "Remaining motion {}% per frame, {}% per motion frame, {}% per moved frame",
              fmt3(E * 100 / Gall), fmt3(Arel * 100 / Grel), fmt3(Amoved * 100 / Gmoved));
  }
  if (tf >= 0) Log::info(kCategory, "Smallest found relative motion sum {} in frame {}", fmt6(t), tf + 1);
  if (sf >= 0) Log::info(kCategory, "Biggest missed relative motion sum {} in frame {}", fmt6(s), sf + 1);
  // A full call appends five values to the history, a call with `skipCounts` just the last one. A
  // reader of the flat list must know which kind of call was made.
  if (!skipCounts) {
    m_history.push_back(truthCount);
    m_history.push_back(found);
    m_history.push_back(falsePositives);
    m_history.push_back(w);
  }
  m_history.push_back(Gall > 0 ? E / Gall : 0.0);
  return E;
}

void SequentialMotion::printLastFirstDiff(double const* pose) const {
  int const n = frameCount();
  double p[6] = {0, 0, 0, 0, 0, 0};
  auto const* md = ConeBeamMetadata::get(m_shots);
  if (pose) {
    std::copy(pose, pose + 6, p);
  } else if (md && n > 0) {
    ConeBeamGeometry const& g = md->geometry();
    Eigen::Matrix4d const T = g.modelMatrix(0, n) * g.isoMatrix().inverse();
    Eigen::Matrix4d const D = g.framePars.detMatrix(0);
    // The product expresses frame 0's detector matrix in the coordinates that T maps from; its
    // inverse is split into the six pose values.
    Pose::matToEuler(Eigen::Matrix4d((T.inverse() * D * T).inverse()), p);
  }
  bool const truth = !m_groundTruth.empty() && m_groundTruth.size() == 6 * std::size_t(n);
  std::ostringstream o;
  o << "Last-first diff: ";
  double mean = 0;
  for (int k = 0; k < 6; ++k) {
    // The reference is the last frame's ground truth: with 10 frames, parameter 2 is read at 2 *
    // 10 + 9 = 29.
    double const v = truth ? p[k] - m_groundTruth[std::size_t(k) * n + n - 1] : p[k];
    mean += std::abs(v) / 6;
    o << v << ' ';
  }
  if (truth) o << "(abs. mean " << mean << ")";
  Log::info(kCategory, "{}", o.str());
}

}  // namespace Tessarin::CT
