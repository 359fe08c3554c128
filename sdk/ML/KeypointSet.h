#pragma once
// Key points of a data item: per frame an ordered list of 3-D points (one per landmark, the "channels" of
// the frame), in world coordinates (mm).
#include <Eigen/Core>

#include <vector>

namespace Tessarin::ML {

class KeypointSet {
public:
  using Frame = std::vector<Eigen::Vector3d>;

  KeypointSet() = default;
  explicit KeypointSet(std::vector<Frame> frames) : m_frames(std::move(frames)) {}

  int size() const { return static_cast<int>(m_frames.size()); }
  bool empty() const { return m_frames.empty(); }
  std::vector<Frame> const& frames() const { return m_frames; }
  std::vector<Frame>& frames() { return m_frames; }
  Frame const& frame(int i) const { return m_frames.at(static_cast<std::size_t>(i)); }
  void addFrame(Frame f) { m_frames.push_back(std::move(f)); }

private:
  std::vector<Frame> m_frames;
};

}  // namespace Tessarin::ML
