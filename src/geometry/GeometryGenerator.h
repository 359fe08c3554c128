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
#include "Core/Log.h"
#include "Core/Parameter.h"
#include "geometry/FullGeometryRepresentation.h"
#include "base/Factory.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class GeometryGeneratorParameterWrapper;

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

  /// The generator's numeric parameters as one flat vector over the set (GeometryGeneratorParameterWrapper.h).
  /// The wrapper writes into this generator's parameters; it must not outlive the generator.
  std::unique_ptr<GeometryGeneratorParameterWrapper> createParameterWrapper(SharedImageSet& set) const;

  /// Same kind (id) and the kind's own comparison.
  bool operator==(GeometryGenerator const& other) const { return id() == other.id() && isEqual(other); }
  bool operator!=(GeometryGenerator const& other) const { return !(*this == other); }

  /// The frame's geometry as its components hold it now (defaults where absent), with the frame's descriptor:
  /// what a kind returns for a frame it cannot compute, so that applying it changes nothing.
  static GeometryUtils::FullGeometryRepresentation currentGeometry(SharedImageSet const& set, int frame);

protected:
  /// Resizes an owned list of parameters to `count` entries: a smaller count drops the trailing entries, a
  /// larger one rebuilds the whole list from make(i). The list keeps its place among the registered
  /// parameters: the ones registered from position `anchor` on that are not part of it stay behind it.
  /// A negative count is refused with a log line; false then.
  template <typename P, typename Make>
  bool resizeParameterList(std::vector<std::unique_ptr<P>>& list, size_t anchor, int count, Make make) {
    if (count < 0) {
      Log::error("CT.GeometryGenerator", "{}: a negative count ({}) is ignored", id(), count);
      return false;
    }
    size_t const m = static_cast<size_t>(count);
    if (list.size() > m) {
      list.resize(m);
      return true;
    }
    if (list.size() == m)
      return true;
    list.clear();
    std::vector<ParameterBase*> tail;
    auto const& registered = parameters();
    for (size_t i = std::min(anchor, registered.size()); i < registered.size(); ++i)
      tail.push_back(registered[i]);
    for (ParameterBase* t : tail)
      unregisterParameter(t);
    for (size_t i = 0; i < m; ++i) {
      list.push_back(make(static_cast<int>(i)));
      registerParameter(list.back().get());
    }
    for (ParameterBase* t : tail)
      registerParameter(t);
    return true;
  }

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
