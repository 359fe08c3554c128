#pragma once
// Colour and opacity of an image's values: one or more tissues, each a list of key points
// (position in 0..1 of the display window, red, green, blue, alpha), interpolated linearly between key
// points of the first tissue that covers a position. An empty function draws grey with alpha 1.
#include <Eigen/Core>

#include <array>
#include <vector>

namespace Tessarin {

class GlColormap;

class TransferFunction {
public:
  using KeyPoint = std::array<double, 5>;
  struct Tissue {
    std::vector<KeyPoint> keyPoints;  // sorted by position
  };
  /// Bits of deriveFrom's mode: take the colours, and let alpha ramp from 0 to 1 over the range.
  enum DeriveFlags : int { Colours = 1, AlphaRamp = 4 };

  std::vector<Tissue>& tissues() { return m_tissues; }
  std::vector<Tissue> const& tissues() const { return m_tissues; }
  bool empty() const { return m_tissues.empty(); }
  /// Replaces the tissues by one tissue with a key point per colormap entry (positions spread evenly).
  /// Without Colours the key points are grey; without AlphaRamp they take the colormap's alpha.
  void deriveFrom(GlColormap const& colormap, int mode);
  /// RGBA at a position in 0..1.
  Eigen::Vector4d evaluate(double position) const;

  bool operator==(TransferFunction const& o) const;

private:
  std::vector<Tissue> m_tissues;
};

}  // namespace Tessarin
