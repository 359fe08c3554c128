#pragma once
// Draws landmarks into images: one float image per frame of the reference set, with that frame's size,
// spacing and pose, 0 everywhere except a bright disc (value 1) of "radius" pixels around every point of the
// frame's point clouds (points in world coordinates, projected onto the frame's slice plane).
// Status 2 for an empty reference set, a list of clouds longer than the set or a negative radius.
// Tests: tests/sdk/Lib/LandmarksToImageAlgorithmTest.cpp.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Tessarin {

class PointCloud;
class SharedImageSet;

class LandmarksToImageAlgorithm : public Algorithm {
public:
  /// clouds[i] are the clouds drawn into frame i (borrowed; frames without an entry stay empty).
  LandmarksToImageAlgorithm(SharedImageSet& reference, std::vector<std::vector<PointCloud const*>> clouds);
  ~LandmarksToImageAlgorithm() override;

  void compute() override;
  OwningDataList takeOutput() override;

  Parameter<int> p_radius{"radius", 3, this};

private:
  SharedImageSet& m_reference;
  std::vector<std::vector<PointCloud const*>> m_clouds;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin
