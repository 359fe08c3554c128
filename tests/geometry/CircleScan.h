#pragma once
// A small circular scan for the generator tests: the parametric circle (SDD 1000, SPD 600) and a cone-beam
// set of 4x4 frames (100 mm pixels) carrying its geometry.
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "geometry/ParametricGeometryGenerator.h"

#include <memory>

namespace Tessarin::CT::test {

inline ParametricGeometryGenerator circle(double range = 180) {
  ParametricGeometryGenerator g;
  g.p_sourceDetDistance.setValue(1000);
  g.p_sourcePatDistance.setValue(600);
  g.p_angleRange.setValue(range);
  return g;
}

/// A cone-beam set whose frames carry the circle's geometry.
inline std::unique_ptr<SharedImageSet> circleSet(int frames) {
  auto set = CT::Utils::makeConeBeamData();
  for (int i = 0; i < frames; ++i) {
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4))));
    set->get(i)->setSpacing(Eigen::Vector3d(100, 100, 1), true);
    DetectorDataComponent::getOrCreate(*set, i).persistentIndexAndRange.setValue(Eigen::Vector2i(i, frames));
  }
  GeometryUtils::applyFullGeometryRepresentation(*set, circle().computeFullGeometryRepresentation(*set));
  return set;
}

}  // namespace Tessarin::CT::test
