#pragma once
// A colour table of `size` RGBA entries (0..1) from a preset: 0 grey, 1 hot (black, red, yellow, white),
// 2 rainbow (blue, cyan, green, yellow, red). Alpha is 1 everywhere. The table is plain data: views upload
// it as a 1-D texture when they draw with it; transfer functions derive their key points from it.
#include <Eigen/Core>

#include <vector>

namespace Tessarin {

class GlColormap {
public:
  enum Preset : int { Grey = 0, Hot = 1, Rainbow = 2 };
  /// `flags` is reserved (0). An unknown preset gives grey; a size below 2 gives 2 entries.
  GlColormap(int preset, int size, int flags = 0);
  int preset() const { return m_preset; }
  int size() const { return int(m_entries.size()); }
  Eigen::Vector4d const& entry(int i) const { return m_entries[std::size_t(i)]; }
  std::vector<Eigen::Vector4d> const& entries() const { return m_entries; }

private:
  int m_preset;
  std::vector<Eigen::Vector4d> m_entries;
};

}  // namespace Tessarin
