#include "reconstruction/weights/ProjectionGeometry.h"

#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"

#include <algorithm>

namespace Tessarin::CT::Weights {

Eigen::Matrix4d matrixGlToImageTopLeft(SharedImageSet const& set, int frame) {
  auto const* meta = ConeBeamMetadata::get(set);
  if (!meta || set.size() == 0) return Eigen::Matrix4d::Identity();
  int const n = set.size();
  return meta->geometry().matrixWorldToNormalizedImage(std::clamp(frame, 0, n - 1), n);
}

FrameValues frameValues(SharedImageSet const& set, int frame) {
  FrameValues v;
  auto const* meta = ConeBeamMetadata::get(set);
  if (!meta) return v;
  Eigen::Matrix4d const m = matrixGlToImageTopLeft(set, frame);
  Eigen::Vector4d const r0 = m.row(0), r1 = m.row(1), r3 = m.row(3);
  double const s = r3.dot(r3);
  if (s > 0) v.principalPoint = {(r0.dot(r3) / s + 1.0) * 0.5, (r1.dot(r3) / s + 1.0) * 0.5};
  auto const& g = meta->geometry();
  v.width = g.detSizeX;
  v.height = g.detSizeY;
  v.sourceDetDistance = g.sourceDetDistance;
  return v;
}

FrameSums frameSums(SharedImageSet const& set, std::vector<int> const& frames) {
  FrameSums s;
  for (int f : frames) {
    FrameValues const v = frameValues(set, f);
    s.width += v.width;
    s.height += v.height;
    s.distance += v.sourceDetDistance;
  }
  return s;
}

double angleRange(SharedImageSet const& set) {
  auto const* meta = ConeBeamMetadata::get(set);
  return meta ? meta->geometry().angleRange : 0.0;
}

double sourcePatDistance(SharedImageSet const& set) {
  auto const* meta = ConeBeamMetadata::get(set);
  return meta ? meta->geometry().sourcePatDistance : 0.0;
}

}  // namespace Tessarin::CT::Weights
