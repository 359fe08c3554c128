/*
 * Keeps copies of a set's source and detector components and answers geometry queries from them,
 * so later changes to the set's own components do not alter the result. The set constructor fills
 * the list by position, while a query selects an entry by the frame's persistent index. The image
 * descriptor is not stored; it is read from the set passed with each query. configuration writes
 * the entry count, and configure uses that count to size the list before the parameters are read.
 */
#include "geometry/SnapshotGenerator.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kCat = "CT.SnapshotGenerator";

std::string entryName(int i) { return "storedGeometry-" + std::to_string(i); }
}  // namespace

SnapshotGenerator::SnapshotGenerator(SharedImageSet const& set) : GeometryGenerator(set) {
  int const n = set.size();
  m_entries.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto entry = std::make_unique<Entry>(entryName(i), FullGeometryRepresentationWrapper());
    SourceDataComponent const* s = SourceDataComponent::get(set, i);
    // Either component may be null, so each is copied under its own check and the entry keeps its
    // default for the other.
    DetectorDataComponent const* d = DetectorDataComponent::get(set, i);
    if (!s || !d)
      Log::warn(kCat, "Frame {} has no source or detector component; its snapshot entry holds defaults", i);
    if (s)
      (*entry)->sourceComponent->locationSourceInDetectorSpace.setValue(s->locationSourceInDetectorSpace.value());
    if (d) {
      (*entry)->detectorComponent->matrixWorldToDetector.setValue(d->matrixWorldToDetector.value());
      (*entry)->detectorComponent->persistentIndexAndRange.setValue(d->persistentIndexAndRange.value());
    }
    (*entry)->sourceComponent->locationSourceInDetectorSpace.setAttribute("read-only", "true");
    (*entry)->detectorComponent->matrixWorldToDetector.setAttribute("read-only", "true");
    (*entry)->detectorComponent->persistentIndexAndRange.setAttribute("read-only", "true");
    // A raw pointer is registered here. The entry lives on the heap, so its address survives the
    // move into the vector below.
    registerParameter(entry.get());
    m_entries.push_back(std::move(entry));
  }
}

SnapshotGenerator::SnapshotGenerator(SnapshotGenerator const& other) : GeometryGenerator(other) {
  m_entries.reserve(other.m_entries.size());
  for (auto const& e : other.m_entries) {
    // The list holds unique pointers, so each entry is duplicated, and the duplicate, not the
    // source's entry, is registered with this object.
    m_entries.push_back(std::make_unique<Entry>(*e));
    registerParameter(m_entries.back().get());
  }
}

void SnapshotGenerator::configure(Properties const* p) {
  if (!p)
    return;
  int m = 0;
  // The list must have its final length before Configurable::configure runs, so that the entries'
  // values have somewhere to go.
  if (p->param("numStoredGeometries", m))
    resizeParameterList(m_entries, 0, m, [](int i) {
      return std::make_unique<Entry>(entryName(i), FullGeometryRepresentationWrapper());
    });
  Configurable::configure(p);
}

void SnapshotGenerator::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("numStoredGeometries", static_cast<unsigned>(m_entries.size()));
  p->setParamAttributes("numStoredGeometries", "hidden: true");
  GeometryGenerator::configuration(p);
}

GeometryUtils::FullGeometryRepresentation SnapshotGenerator::computeFullGeometryRepresentationImpl(
    SharedImageSet const& set, int frame) const {
  DetectorDataComponent const* d = DetectorDataComponent::get(set, frame);
  // A missing detector component gives -1 and so takes the same error path as an index beyond the
  // list; with 5 entries, 0 to 4 are valid.
  int const k = d ? d->persistentIndexAndRange.value().x() : -1;
  if (k < 0 || k >= numStoredGeometries()) {
    Log::error(kCat, "Frame {} has persistent index {}, which has no stored geometry ({} stored); it is left as it is",
               frame, k, numStoredGeometries());
    return currentGeometry(set, frame);
  }
  auto const& entry = *m_entries[static_cast<size_t>(k)];
  // Stays empty when the set has no image for this frame.
  std::optional<ImageDescriptorWorld> descriptor;
  if (SharedImage const* image = set.get(frame))
    descriptor = image->descriptorWorld();
  return GeometryUtils::FullGeometryRepresentation(*entry->sourceComponent, *entry->detectorComponent, descriptor);
}

bool SnapshotGenerator::isEqual(GeometryGenerator const& other) const {
  auto const* o = dynamic_cast<SnapshotGenerator const*>(&other);
  if (!o || o->m_entries.size() != m_entries.size())
    return false;
  // Entries are compared by position, so the same geometries in another order count as different.
  for (size_t i = 0; i < m_entries.size(); ++i) {
    auto const& a = *m_entries[i];
    auto const& b = *o->m_entries[i];
    if (!(*a->sourceComponent == *b->sourceComponent) || !(*a->detectorComponent == *b->detectorComponent))
      return false;
  }
  return true;
}

}  // namespace Tessarin::CT
