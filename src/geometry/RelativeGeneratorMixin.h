#pragma once
// Input handling shared by the relative generators: the owned input generator ("generator"). Built on a
// set, the input is a clone of the set's selected generator or, without one, a snapshot of the set. Read
// from a configuration without input, the input's kind is created from the stored "id" first. Two relative
// generators over the same base compare their inputs. Tests: tests/geometry/RelativeGeneratorsTest.cpp.
#include <memory>

#include "Core/Parameter.h"
#include "Core/Properties.h"
#include "geometry/GeometryGenerator.h"

namespace Tessarin::CT::detail {

/// The default input of a relative generator built on the set (never null).
std::unique_ptr<GeometryGenerator> defaultRelativeInput(SharedImageSet const& set);

template <typename Base>
class RelativeGeneratorMixin : public Base {
public:
  RelativeGeneratorMixin() : Base() {}
  explicit RelativeGeneratorMixin(SharedImageSet const& set) : Base(set) {
    p_generator.setValue(defaultRelativeInput(set));
    p_generator.setAttribute("collapsible", "false");
  }
  RelativeGeneratorMixin(RelativeGeneratorMixin const& other) : Base(other), p_generator(other.p_generator) {}

  void configure(Properties const* p) override {
    if (!p)
      return;
    if (!p_generator.value())
      if (Properties const* block = p->subProperties("generator")) {
        std::string const kind = block->get<std::string>("id");
        p_generator.setValue(geometryGeneratorFactory().create(kind, GeneratorSetArgument()));
      }
    Base::configure(p);
  }

  GeometryGenerator* input() { return p_generator.value().get(); }
  GeometryGenerator const* input() const { return p_generator.value().get(); }

  SubProperty<std::unique_ptr<GeometryGenerator>> p_generator{"generator", this};

protected:
  /// The input's geometry of the frame, or the frame's current geometry when there is no input (logged).
  GeometryUtils::FullGeometryRepresentation inputGeometry(SharedImageSet const& set, int frame) const {
    if (GeometryGenerator const* in = input())
      return in->computeFullGeometryRepresentation(set, frame);
    Log::error("CT.GeometryGenerator", "{} has no input generator; frame {} keeps its geometry", this->id(), frame);
    return GeometryGenerator::currentGeometry(set, frame);
  }

  bool isEqual(GeometryGenerator const& other) const override {
    auto const* o = dynamic_cast<RelativeGeneratorMixin const*>(&other);
    if (!o)
      return false;
    if (!input() || !o->input())
      return !input() && !o->input();
    return *input() == *o->input();
  }
};

}  // namespace Tessarin::CT::detail
