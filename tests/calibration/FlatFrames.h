#pragma once
// Flat 64 x 64 frames of 1 mm pixels centred on the world origin: the grid-based distortion correction's crop
// disc then has radius 32 mm, whatever beads are given as detections.
#include <Eigen/Core>

#include <memory>

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

namespace Tessarin::CT::test {

inline std::unique_ptr<SharedImageSet> flatFrames(int count, double value) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < count; ++i) {
    auto mem = TypedImage<float>::create(Eigen::Vector3i(64, 64, 1));
    mem->fillStorage(value);
    auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
    image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    set->add(image);
  }
  return set;
}

}  // namespace Tessarin::CT::test
