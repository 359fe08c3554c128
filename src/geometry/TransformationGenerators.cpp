/*
 * Computes a frame's geometry in two steps: the input generator's result is fetched first, then a
 * rigid transformation is applied to that local copy. The global variant uses its single setup,
 * while the per-frame variant looks one up by the frame's persistent index. The per-frame base
 * class owns the setups through unique pointers, registers them as parameters and stores their
 * count, so that a saved configuration can rebuild the list. defaultRelativeInput supplies an
 * input from the set's current state.
 */
#include "geometry/TransformationGenerators.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/SnapshotGenerator.h"

namespace Tessarin::CT {

namespace detail {

// Prefers a clone of the generator selected in the set's metadata. If the metadata, the selection
// or the generator's value is absent, it falls back to a snapshot of the frames' present
// components. Either way the caller owns the result, separate from the metadata's own generator.
std::unique_ptr<GeometryGenerator> defaultRelativeInput(SharedImageSet const& set) {
  if (ConeBeamMetadata const* m = ConeBeamMetadata::get(set))
    if (m->p_selectedGenerator.value())
      if (auto const* selected = m->selectedGenerator(); selected && selected->value())
        return selected->value()->clone();
  return std::make_unique<SnapshotGenerator>(set);
}

namespace {
std::string setupName(int i) { return "transformationSetup-" + std::to_string(i); }

std::unique_ptr<PerFrameTransformationGeneratorBase::Setup> newSetup(int i) {
  return std::make_unique<PerFrameTransformationGeneratorBase::Setup>(setupName(i),
                                                                      RelativeTransformationSetupWrapper());
}
}  // namespace

PerFrameTransformationGeneratorBase::PerFrameTransformationGeneratorBase(SharedImageSet const& set)
    : GeometryGenerator(set) {
  for (int i = 0; i < set.size(); ++i) {
    m_setups.push_back(newSetup(i));
    // The registered address is that of the heap object, so it stays valid when the vector grows
    // and moves its unique pointers.
    registerParameter(m_setups.back().get());
  }
}

PerFrameTransformationGeneratorBase::PerFrameTransformationGeneratorBase(PerFrameTransformationGeneratorBase const& other)
    : GeometryGenerator(other) {
  for (auto const& s : other.m_setups) {
    // Each setup is duplicated and registered with the new object, so editing a setup of the copy
    // leaves the source generator's setup alone.
    m_setups.push_back(std::make_unique<Setup>(*s));
    registerParameter(m_setups.back().get());
  }
}

void PerFrameTransformationGeneratorBase::configure(Properties const* p) {
  if (!p)
    return;
  int m = 0;
  // Sizes the list first, because Configurable::configure below can only fill setups that already
  // exist. Without a stored count the list keeps its length.
  if (p->param("numTransformationSetups", m))
    resizeParameterList(m_setups, 0, m, newSetup);
  Configurable::configure(p);
}

void PerFrameTransformationGeneratorBase::configuration(Properties* p) const {
  if (!p)
    return;
  // The count is stored beside the setups because configure needs it to recreate the list.
  p->setParam("numTransformationSetups", static_cast<unsigned>(m_setups.size()));
  p->setParamAttributes("numTransformationSetups", "hidden: true");
  GeometryGenerator::configuration(p);
}

PerFrameTransformationGeneratorBase::Setup* PerFrameTransformationGeneratorBase::transformationSetup(int k) {
  return k >= 0 && k < numTransformationSetups() ? m_setups[static_cast<size_t>(k)].get() : nullptr;
}

PerFrameTransformationGeneratorBase::Setup const* PerFrameTransformationGeneratorBase::transformationSetup(int k) const {
  return k >= 0 && k < numTransformationSetups() ? m_setups[static_cast<size_t>(k)].get() : nullptr;
}

}  // namespace detail

GeometryUtils::FullGeometryRepresentation RelativeGlobalTransformationGenerator::computeFullGeometryRepresentationImpl(
    SharedImageSet const& set, int frame) const {
  // r is a local value, so the transformation changes only the result and not the input generator.
  GeometryUtils::FullGeometryRepresentation r = inputGeometry(set, frame);
  applyRelativeTransformation(r, p_transformationSetup->p_transformation.value(), *p_transformationSetup);
  return r;
}

bool RelativeGlobalTransformationGenerator::isEqual(GeometryGenerator const& other) const {
  auto const* o = dynamic_cast<RelativeGlobalTransformationGenerator const*>(&other);
  if (!o || !RelativeGeneratorMixin::isEqual(other))
    return false;
  return p_transformationSetup->p_reference.value() == o->p_transformationSetup->p_reference.value() &&
         matricesApproxEqual(p_transformationSetup->p_transformation.value(),
                             o->p_transformationSetup->p_transformation.value());
}

GeometryUtils::FullGeometryRepresentation RelativePerFrameTransformationGenerator::computeFullGeometryRepresentationImpl(
    SharedImageSet const& set, int frame) const {
  GeometryUtils::FullGeometryRepresentation r = inputGeometry(set, frame);
  DetectorDataComponent const* d = DetectorDataComponent::get(set, frame);
  // Without a detector component k is -1, for which transformationSetup returns null, so this case
  // and an index past the end share the error branch below.
  int const k = d ? d->persistentIndexAndRange.value().x() : -1;
  Setup const* setup = transformationSetup(k);
  if (!setup) {
    Log::error("CT.GeometryGenerator", "Frame {} has persistent index {}, which has no transformation setup ({}); "
               "it keeps its input geometry", frame, k, numTransformationSetups());
    return r;
  }
  applyRelativeTransformation(r, (*setup)->p_transformation.value(), **setup);
  return r;
}

bool RelativePerFrameTransformationGenerator::isEqual(GeometryGenerator const& other) const {
  auto const* o = dynamic_cast<RelativePerFrameTransformationGenerator const*>(&other);
  // The equal count checked here lets the loop dereference the setups of both objects without null
  // checks, since every k is then valid in both.
  if (!o || !RelativeGeneratorMixin::isEqual(other) || o->numTransformationSetups() != numTransformationSetups())
    return false;
  for (int k = 0; k < numTransformationSetups(); ++k) {
    // The first star follows the pointer to the sub-property, the second reaches the setup it
    // wraps.
    auto const& a = **transformationSetup(k);
    auto const& b = **o->transformationSetup(k);
    // Reference and source setting change the result as much as the matrix does.
    if (a.p_reference.value() != b.p_reference.value() ||
        a.p_keepSourceFixedRelativeToDetector.value() != b.p_keepSourceFixedRelativeToDetector.value() ||
        !matricesApproxEqual(a.p_transformation.value(), b.p_transformation.value()))
      return false;
  }
  return true;
}

}  // namespace Tessarin::CT
