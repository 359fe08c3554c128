/*
 * Settles the lookup tables of the two per-pixel operations and prints them as GLSL. The
 * constructors guarantee columns of matching length, which the evaluation relies on without
 * further checks. Each evalString unrolls its table into a chain of conditionals that has to
 * choose the same interval as the CPU loop in operator(), so a change to one form must be made in
 * the other.
 */
#include "simulation/spectral/CTToMaterial.h"

#include "Core/Log.h"
#include "simulation/spectral/Spectral.h"

#include <locale>
#include <sstream>

namespace Tessarin::CT::Spectral {

namespace {

// Each threshold is the exclusive upper end of its interval. For v = 100 the first larger
// threshold is 101 at index 3, giving 1.003 + 0.001169 * 100 = 1.1199; below -1000 the density is
// 0.
std::vector<float> const kDensityThresholds{-1000, -98, 23, 101, 2001, 16384};
std::vector<float> const kDensitySlopes{0, 0.0010297f, 0.000893f, 0.001169f, 0.000592f, 0.0005f};
std::vector<float> const kDensityOffsets{0, 1.0309106f, 1.018f, 1.003f, 1.017f, 1.201f};

// Knots with one weight pair each. v = 600 lies halfway between 0 and 1200, so the pair is (0.474,
// 0.573).
std::vector<float> const kBasisThresholds{-900, -300, -50, 0, 1200, 2000, 3071};
std::vector<std::vector<float>> const kBasisWeights{{0.885f, 0.018f}, {0.98f, 0.012f},  {1.089f, -0.096f},
                                                     {1.0f, 0.0f},     {-0.052f, 1.146f}, {-0.052f, 1.146f},
                                                     {-4.232f, 5.832f}};

// As a default output stream writes a float: six significant digits, shortest form.
std::string text(float v) {
  std::ostringstream os;
  // Under a global locale with a decimal comma, 0.5 would otherwise print as "0,5" and break the
  // shader text.
  os.imbue(std::locale::classic());
  os << v;
  return os.str();
}

}  // namespace

CTToDensity::CTToDensity(std::optional<std::vector<float>> const& thresholds,
                         std::optional<std::vector<float>> const& slopes,
                         std::optional<std::vector<float>> const& offsets)
    : m_thresholds(thresholds.value_or(kDensityThresholds)),
      m_slopes(slopes.value_or(kDensitySlopes)),
      m_offsets(offsets.value_or(kDensityOffsets)) {
  // Defaults are filled in per column before this test, so three custom thresholds alone meet six
  // default slopes and the whole table is replaced.
  if (m_slopes.size() != m_thresholds.size() || m_offsets.size() != m_thresholds.size()) {
    Log::error(kLogCategory, "CT-to-density table of {} thresholds, {} slopes and {} offsets: using the default table",
               m_thresholds.size(), m_slopes.size(), m_offsets.size());
    m_thresholds = kDensityThresholds;
    m_slopes = kDensitySlopes;
    m_offsets = kDensityOffsets;
  }
}

std::string CTToDensity::evalString(std::string const& v) const {
  std::string s;
  // Every round leaves its conditional open after the colon; the final "0.0" closes the chain and
  // serves values at or above the last threshold.
  for (std::size_t i = 0; i < m_thresholds.size(); ++i)
    s += "(" + v + " < " + text(m_thresholds[i]) + ") ? " + "(" + text(m_offsets[i]) + " + " + text(m_slopes[i]) +
         " * " + v + ") : ";
  return s + "0.0";
}

CTToMuRhoBasis::CTToMuRhoBasis(std::optional<std::vector<float>> const& thresholds,
                               std::optional<std::vector<std::vector<float>>> const& weights)
    : m_thresholds(thresholds.value_or(kBasisThresholds)), m_weights(weights.value_or(kBasisWeights)) {
  // At least one knot is required because both evaluation forms read the first one
  // unconditionally.
  bool ok = !m_thresholds.empty() && m_weights.size() == m_thresholds.size();
  for (auto const& pair : m_weights) ok = ok && pair.size() >= 2;
  if (!ok) {
    Log::error(kLogCategory, "CT-to-basis table of {} knots and {} weight pairs: using the default table",
               m_thresholds.size(), m_weights.size());
    m_thresholds = kBasisThresholds;
    m_weights = kBasisWeights;
  }
}

std::string CTToMuRhoBasis::evalString(std::string const& v, std::string const& b) const {
  auto const& t = m_thresholds;
  auto const& w = m_weights;
  std::string s = "(" + v + " < " + text(t[0]) + ") ? " + "(" + b + " != 0" + " ? " + text(w[0][0]) + " : " +
                  text(w[0][1]) + ") : ";
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    // The fraction of the way from knot i to knot i + 1. The spaces around the minus keep a
    // negative knot from forming "--" in GLSL.
    std::string f = "(" + v + " - " + text(t[i]) + ") / (" + text(t[i + 1]) + " - " + text(t[i]) + ")";
    s += "(" + v + " < " + text(t[i + 1]) + ") ? " + "(" + b + " != 0" + " ? " + " (1 - " + f + ") * " +
         text(w[i][0]) + " + " + f + " * " + text(w[i + 1][0]) + " : " + " (1 - " + f + ") * " + text(w[i][1]) +
         " + " + f + " * " + text(w[i + 1][1]) + ") : ";
  }
  // Reached when every comparison fails: at or beyond the last knot, or for NaN.
  return s + "(" + b + " != 0" + ") ? " + text(w.back()[0]) + " : " + text(w.back()[1]);
}

}  // namespace Tessarin::CT::Spectral
