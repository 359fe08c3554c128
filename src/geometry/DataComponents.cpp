/*
 * Implements lookup, creation, copying and comparison for the components that hold modern
 * cone-beam geometry. Source and detector poses are stored per frame in the set's elementwise
 * components, while the detector's shape is stored once in the set's own components. Lookups
 * through get() add nothing, whereas getOrCreate() may change the set.
 */
#include "geometry/ApproxEqual.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/SourceDataComponent.h"

#include "Lib/SharedImageSet.h"

namespace Tessarin::CT {

namespace {

// Shared lookup behind the per-frame get() functions; the const overload below must keep the same
// range rule.
template <typename T>
T* frameComponent(SharedImageSet& set, int frame) {
  // The bound is the length of the elementwise list. With 3 entries, frames 0 to 2 are looked up,
  // while -1 and 3 give nullptr, so callers have to test the result.
  if (frame < 0 || frame >= set.elementwiseComponents().size())
    return nullptr;
  return set.elementwiseComponents().element(frame).get<T>();
}

template <typename T>
T const* frameComponent(SharedImageSet const& set, int frame) {
  if (frame < 0 || frame >= set.elementwiseComponents().size())
    return nullptr;
  return set.elementwiseComponents().element(frame).get<T>();
}

}  // namespace

// --- source ------------------------------------------------------------------------------------

SourceDataComponent::SourceDataComponent() = default;
// The copy operations work member by member, so a new Parameter member is included without edits
// here; operator== has to be extended by hand.
SourceDataComponent::SourceDataComponent(SourceDataComponent const& other) = default;
SourceDataComponent& SourceDataComponent::operator=(SourceDataComponent const& other) = default;

// Compares with a tolerance, so that rounding in computed positions does not make two sources
// differ.
bool SourceDataComponent::operator==(SourceDataComponent const& other) const {
  return approxEqual(locationSourceInDetectorSpace.value(), other.locationSourceInDetectorSpace.value());
}

SourceDataComponent* SourceDataComponent::get(SharedImageSet& set, int frame) {
  return frameComponent<SourceDataComponent>(set, frame);
}

SourceDataComponent const* SourceDataComponent::get(SharedImageSet const& set, int frame) {
  return frameComponent<SourceDataComponent>(set, frame);
}

// Unlike get(), this does not turn a bad frame into nullptr; the frame must exist in the set.
SourceDataComponent& SourceDataComponent::getOrCreate(SharedImageSet& set, int frame) {
  return set.mutableComponents(frame).getOrCreate<SourceDataComponent>();
}

// --- detector ----------------------------------------------------------------------------------

DetectorDataComponent::DetectorDataComponent() = default;
// A copy does not run the default member initialisers in the header, so its parameters come from
// Parameter's own copy constructor.
DetectorDataComponent::DetectorDataComponent(DetectorDataComponent const& other) = default;
DetectorDataComponent& DetectorDataComponent::operator=(DetectorDataComponent const& other) = default;

// The matrix is compared with a tolerance but the integers exactly: equal poses with (3, 100) and
// (4, 100) are different components.
bool DetectorDataComponent::operator==(DetectorDataComponent const& other) const {
  return approxEqual(matrixWorldToDetector.value(), other.matrixWorldToDetector.value()) &&
         persistentIndexAndRange.value() == other.persistentIndexAndRange.value();
}

DetectorDataComponent* DetectorDataComponent::get(SharedImageSet& set, int frame) {
  return frameComponent<DetectorDataComponent>(set, frame);
}

DetectorDataComponent const* DetectorDataComponent::get(SharedImageSet const& set, int frame) {
  return frameComponent<DetectorDataComponent>(set, frame);
}

DetectorDataComponent& DetectorDataComponent::getOrCreate(SharedImageSet& set, int frame) {
  return set.mutableComponents(frame).getOrCreate<DetectorDataComponent>();
}

// --- detector properties -----------------------------------------------------------------------

DetectorPropertiesDataComponent::DetectorPropertiesDataComponent() {
  radii.clearDefault();
  curvature.setParamType(PropertiesDetail::Enum);
  // The names stand in the order of the Curvature values 0, 1 and 2; keep this list and the enum
  // in step.
  curvature.setAttribute("values", "FLAT, CYLINDRICAL, FANFLAT");
}

DetectorPropertiesDataComponent::DetectorPropertiesDataComponent(DetectorPropertiesDataComponent const& other) =
    default;
DetectorPropertiesDataComponent& DetectorPropertiesDataComponent::operator=(
    DetectorPropertiesDataComponent const& other) = default;

// Offsets are compared exactly, without the tolerance used for poses, so a NaN offset makes a
// component unequal even to itself.
bool DetectorPropertiesDataComponent::operator==(DetectorPropertiesDataComponent const& other) const {
  if (curvature.value() != other.curvature.value())
    return false;
  auto const& a = curvedOffsets.value();
  auto const& b = other.curvedOffsets.value();
  // Equal lengths are required before the loop indexes both lists with i. An empty list therefore
  // differs from a list of zeros, although cylinder() in DetectorProjection.cpp reads a missing
  // entry as offset 0.
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].x() != b[i].x() || a[i].y() != b[i].y())
      return false;
  return true;
}

// Looks in the components of the whole set, so no frame index is involved.
DetectorPropertiesDataComponent* DetectorPropertiesDataComponent::get(SharedImageSet& set) {
  return set.components().get<DetectorPropertiesDataComponent>();
}

DetectorPropertiesDataComponent const* DetectorPropertiesDataComponent::get(SharedImageSet const& set) {
  return set.components().get<DetectorPropertiesDataComponent>();
}

DetectorPropertiesDataComponent& DetectorPropertiesDataComponent::getOrCreate(SharedImageSet& set) {
  return set.components().getOrCreate<DetectorPropertiesDataComponent>();
}

}  // namespace Tessarin::CT
