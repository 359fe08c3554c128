#pragma once
// A generator that reproduces the per-frame geometry a set had when the snapshot was taken. Entry k
// ("storedGeometry-<k>") holds the source and detector components of the frame whose persistent index is
// k, so the snapshot still fits after frames were reordered or removed. A frame whose persistent index has
// no entry keeps its current geometry (logged). Tests: tests/geometry/SnapshotGeneratorTest.cpp.
#include <memory>
#include <vector>

#include "Core/Parameter.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/SourceDataComponent.h"

namespace Tessarin::CT {

class FullGeometryRepresentationWrapper : public Configurable {
public:
  FullGeometryRepresentationWrapper() = default;
  FullGeometryRepresentationWrapper(FullGeometryRepresentationWrapper const& other) = default;
  FullGeometryRepresentationWrapper& operator=(FullGeometryRepresentationWrapper const& other) = default;

  SubProperty<SourceDataComponent> sourceComponent{"sourceComponent", SourceDataComponent(), this};
  SubProperty<DetectorDataComponent> detectorComponent{"detectorComponent", DetectorDataComponent(), this};
};

class SnapshotGenerator : public GeometryGenerator {
public:
  using Entry = SubProperty<FullGeometryRepresentationWrapper>;

  SnapshotGenerator() = default;
  /// Copies every frame's components (frames without them are stored as defaults, logged).
  explicit SnapshotGenerator(SharedImageSet const& set);
  SnapshotGenerator(SnapshotGenerator const& other);
  SnapshotGenerator& operator=(SnapshotGenerator const&) = delete;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  std::unique_ptr<GeometryGenerator> clone() const override { return std::make_unique<SnapshotGenerator>(*this); }
  std::string id() const override { return "SnapshotGenerator"; }

  int numStoredGeometries() const { return static_cast<int>(m_entries.size()); }
  Entry& storedGeometry(int k) { return *m_entries.at(static_cast<size_t>(k)); }
  Entry const& storedGeometry(int k) const { return *m_entries.at(static_cast<size_t>(k)); }

protected:
  GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(SharedImageSet const& set,
                                                                                  int frame) const override;
  bool isEqual(GeometryGenerator const& other) const override;

private:
  std::vector<std::unique_ptr<Entry>> m_entries;
};

}  // namespace Tessarin::CT
