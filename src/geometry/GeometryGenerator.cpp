/*
 * Wraps the kind-specific computation so that its results carry the persistent index and range
 * held by the frame's detector component. The whole-set overload calls the single-frame one for
 * each index, and that one calls the virtual implementation. currentGeometry fills the same
 * structure from stored component values instead of computing it.
 */
#include "geometry/GeometryGenerator.h"

#include "Core/Properties.h"
#include "Lib/SharedImageSet.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/SourceDataComponent.h"

namespace Tessarin::CT {

void GeometryGenerator::configuration(Properties* p) const {
  if (!p)
    return;
  // The kind's name is written separately because it comes from a virtual method, while the base
  // class call below handles the parameters.
  p->setParam("id", id());
  p->setParamAttributes("id", "hidden: true");
  Configurable::configuration(p);
}

GeometryUtils::FullGeometryRepresentation GeometryGenerator::computeFullGeometryRepresentation(
    SharedImageSet const& set, int frame) const {
  GeometryUtils::FullGeometryRepresentation r = computeFullGeometryRepresentationImpl(set, frame);
  // Every output carries the frame's own persistent index and range, whatever the kind computed. Kinds that
  // address per-frame data by that index check for the component themselves.
  if (DetectorDataComponent const* d = DetectorDataComponent::get(set, frame))
    r.persistentIndexAndRange = d->persistentIndexAndRange.value();
  return r;
}

GeometryUtils::FullGeometryRepresentation GeometryGenerator::currentGeometry(SharedImageSet const& set, int frame) {
  GeometryUtils::FullGeometryRepresentation r;
  // Each part is filled independently: a frame with a detector but no source component still
  // yields its matrix, while the source location keeps its default.
  if (SourceDataComponent const* s = SourceDataComponent::get(set, frame))
    r.locationSourceInDetectorSpace = s->locationSourceInDetectorSpace.value();
  if (DetectorDataComponent const* d = DetectorDataComponent::get(set, frame)) {
    r.matrixWorldToDetector = d->matrixWorldToDetector.value();
    r.persistentIndexAndRange = d->persistentIndexAndRange.value();
  }
  if (SharedImage const* image = set.get(frame))
    r.imageDescriptor = image->descriptorWorld();
  return r;
}

std::vector<GeometryUtils::FullGeometryRepresentation> GeometryGenerator::computeFullGeometryRepresentation(
    SharedImageSet const& set) const {
  std::vector<GeometryUtils::FullGeometryRepresentation> out;
  out.reserve(static_cast<size_t>(set.size()));
  // Entry i of the result belongs to frame i.
  for (int i = 0; i < set.size(); ++i)
    out.push_back(computeFullGeometryRepresentation(set, i));
  return out;
}

}  // namespace Tessarin::CT
