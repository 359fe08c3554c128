#pragma once
// Abstract producer of per-frame geometry. A generator computes each frame's FullGeometryRepresentation;
// the cone-beam metadata keeps a keyed list of generators and writes the selected one's result into the
// frames' source and detector components. Kinds register by their id() with the generator factory
// (GeometryGeneratorFactory); a configuration stores that name under "id".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Configurable.h"
#include "geometry/FullGeometryRepresentation.h"
#include "plugin/Factory.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class GeometryGenerator : public Configurable {
public:
  GeometryGenerator() = default;
  /// The base ignores the set; kinds take their initial state from its geometry.
  explicit GeometryGenerator(SharedImageSet const&) {}
  GeometryGenerator(GeometryGenerator const&) = default;
  GeometryGenerator& operator=(GeometryGenerator const&) = default;
  ~GeometryGenerator() override = default;

  /// Writes "id" (hidden), then every registered parameter. Null does nothing.
  void configuration(Properties* p) const override;

  virtual std::unique_ptr<GeometryGenerator> clone() const = 0;
  /// The kind's registered name.
  virtual std::string id() const = 0;

  /// Every frame's geometry, in frame order; each carries the frame's persistent index and range.
  std::vector<GeometryUtils::FullGeometryRepresentation> computeFullGeometryRepresentation(
      SharedImageSet const& set) const;
  GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentation(SharedImageSet const& set,
                                                                              int frame) const;

  /// Same kind (id) and the kind's own comparison.
  bool operator==(GeometryGenerator const& other) const { return id() == other.id() && isEqual(other); }
  bool operator!=(GeometryGenerator const& other) const { return !(*this == other); }

protected:
  virtual GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(SharedImageSet const& set,
                                                                                          int frame) const = 0;
  /// Called only for generators of the same id.
  virtual bool isEqual(GeometryGenerator const& other) const = 0;
};

using GeneratorSetArgument = std::optional<std::reference_wrapper<SharedImageSet const>>;
using GeometryGeneratorFactory = Factory<GeometryGenerator, GeneratorSetArgument>;

/// The process-wide generator factory.
inline GeometryGeneratorFactory& geometryGeneratorFactory() { return Singleton<GeometryGeneratorFactory>::instance(); }

}  // namespace Tessarin::CT
