#pragma once
// Per-pixel operations from CT values (Hounsfield scale) to what a polychromatic projection needs:
// the mass density (g/cm^3) by a piecewise-linear table, and the weight of one of two basis
// materials by linear interpolation between weight pairs at knots. Both give the engine their CPU
// form (operator()) and their GLSL text (evalString); the two agree up to the six-digit printing
// of the constants. Use them as
//   ImageMath::internal::UnaryOpTpl<CTToDensity, E>(ct, CTToDensity())
//   ImageMath::internal::BinaryOpTpl<CTToMuRhoBasis, E, ImageMath::Scalar<int>>(ct, index, CTToMuRhoBasis())
// where a non-zero index selects the first weight of each pair and 0 the second.
// Tests: tests/simulation/SpectralCTOperatorsTest.cpp.
#include "Lib/ImageMath/ImgOpsGl.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace Tessarin::CT::Spectral {

class CTToDensity : public ImageMath::ImgOps::UnaryImgOpGl {
public:
  static constexpr bool kFloatResult = true;
  /// Each empty optional takes its default column. Columns of different lengths are logged and
  /// replaced by the whole default table, so no slope or offset is read past its column.
  explicit CTToDensity(std::optional<std::vector<float>> const& thresholds = std::nullopt,
                       std::optional<std::vector<float>> const& slopes = std::nullopt,
                       std::optional<std::vector<float>> const& offsets = std::nullopt);

  std::string evalString(std::string const& v) const override;
  /// offset + slope v of the first interval whose threshold exceeds v; 0 above the last and for NaN.
  float operator()(double v) const {
    for (std::size_t i = 0; i < m_thresholds.size(); ++i)
      if (v < double(m_thresholds[i])) return std::fma(m_slopes[i], float(v), m_offsets[i]);
    return 0.0f;
  }

  std::vector<float> const& thresholds() const { return m_thresholds; }
  std::vector<float> const& slopes() const { return m_slopes; }
  std::vector<float> const& offsets() const { return m_offsets; }

private:
  std::vector<float> m_thresholds, m_slopes, m_offsets;
};

class CTToMuRhoBasis : public ImageMath::ImgOps::BinaryImgOpGl {
public:
  static constexpr bool kFloatResult = true;
  /// Each empty optional takes its default. No knot, a weight list of another length than the
  /// knots or a pair of fewer than two weights is logged and replaced by the default table.
  explicit CTToMuRhoBasis(std::optional<std::vector<float>> const& thresholds = std::nullopt,
                          std::optional<std::vector<std::vector<float>>> const& weights = std::nullopt);

  std::string evalString(std::string const& v, std::string const& b) const override;
  /// The interpolated weight (element 0 for a non-zero index, element 1 for 0), constant outside
  /// the knots; NaN reads the last pair.
  template <typename I>
  float operator()(double v, I index) const {
    std::size_t const c = index == 0 ? 1 : 0;
    std::size_t const n = m_thresholds.size();
    if (v <= double(m_thresholds[0])) return m_weights[0][c];
    for (std::size_t l = 1; l < n; ++l)
      if (v < double(m_thresholds[l])) {
        float const t = (float(v) - m_thresholds[l - 1]) / (m_thresholds[l] - m_thresholds[l - 1]);
        return std::fma(1.0f - t, m_weights[l - 1][c], t * m_weights[l][c]);
      }
    return m_weights[n - 1][c];
  }

  std::vector<float> const& thresholds() const { return m_thresholds; }
  std::vector<std::vector<float>> const& weights() const { return m_weights; }

private:
  std::vector<float> m_thresholds;
  std::vector<std::vector<float>> m_weights;
};

}  // namespace Tessarin::CT::Spectral
