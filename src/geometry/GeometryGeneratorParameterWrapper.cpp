/*
 * Presents a generator's numeric parameters as one flat vector and writes such vectors back within
 * one delayed update of the set's metadata. createParameterWrapper walks the parameters in
 * registration order, which fixes where each value sits, and leaves out types it has no branch
 * for. Transformation setups pass through a filter on the frame selection first.
 */
#include "geometry/GeometryGeneratorParameterWrapper.h"

#include <cerrno>
#include <cstdlib>

#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/RelativeTransformation.h"

namespace Tessarin::CT {

void GeometryGeneratorParameterWrapper::deserialize(double const* values) {
  ConeBeamMetadata* m = ConeBeamMetadata::get(m_set);
  if (!m) {
    Log::error("CT.GeometryGenerator", "The set of a generator parameter wrapper has no cone-beam metadata; "
               "the values are written without batching");
    CombinedParameterWrapper::deserialize(values);
    return;
  }
  m->delayGeneratorUpdateBegin();
  CombinedParameterWrapper::deserialize(values);
  m->delayGeneratorUpdateEnd();
}

namespace {

std::string spaced(std::string const& name) { return String::join(String::splitCamelCase(name), " "); }

/// A name "…-<k>" with a decimal k is the setup of frame k; others belong to every frame.
bool setupSelected(std::string const& name, SharedImageSet const& set) {
  // The last dash counts: "transformationSetup-12" gives the suffix "12" and so frame 12.
  auto const dash = name.rfind('-');
  if (dash == std::string::npos)
    return true;
  std::string const suffix = name.substr(dash + 1);
  if (suffix.empty())
    return true;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old error would make a valid number
  // look out of range.
  errno = 0;
  long const k = std::strtol(suffix.c_str(), &end, 10);
  // Parsing must reach the end of the text: "12a" stops at the "a" and is taken as a name for
  // every frame. The upper bound keeps the cast to int below lossless.
  if (*end != '\0' || errno != 0 || k < 0 || k > 1L << 30)
    return true;
  return set.selection().isSelected(static_cast<int>(k), 2);
}

}  // namespace

std::unique_ptr<GeometryGeneratorParameterWrapper> GeometryGenerator::createParameterWrapper(SharedImageSet& set) const {
  auto w = std::make_unique<GeometryGeneratorParameterWrapper>(set);
  // The wrapper edits the generator in place; the const member only hands out the view.
  for (ParameterBase* p : parameters()) {
    if (!p)
      continue;
    if (auto* d = dynamic_cast<Parameter<double>*>(p)) {
      w->add(std::make_unique<ScalarParameterWrapper>(*d));
    } else if (auto* v2 = dynamic_cast<Parameter<Eigen::Vector2d>*>(p)) {
      w->add(std::make_unique<VectorParameterWrapper<2>>(*v2));
    } else if (auto* v3 = dynamic_cast<Parameter<Eigen::Vector3d>*>(p)) {
      w->add(std::make_unique<VectorParameterWrapper<3>>(*v3));
    } else if (auto* mat = dynamic_cast<Parameter<Eigen::Matrix4d>*>(p)) {
      w->add(std::make_unique<MatrixParameterWrapper>(*mat));
    } else if (auto* s = dynamic_cast<SubProperty<RelativeTransformationSetupWrapper>*>(p)) {
      // The selection is read while building, so the vector's length is settled here and later
      // selection changes do not alter an existing wrapper.
      if (!setupSelected(s->name(), set))
        continue;
      // Setups share the same inner parameter names, so the setup's own name goes in front to tell
      // the entries apart.
      std::string const prefix = spaced(s->name()) + " ";
      RelativeTransformationSetupWrapper& setup = s->value();
      // The mode is read once as well: an iso-centre setup contributes two 3-vectors, six values
      // in all, and any other setup its matrix.
      if (setup.p_useIsoCenterParameters.value()) {
        w->add(std::make_unique<VectorParameterWrapper<3>>(setup.p_isoRotation,
                                                           prefix + spaced(setup.p_isoRotation.name())));
        w->add(std::make_unique<VectorParameterWrapper<3>>(setup.p_isoCenterOffset,
                                                           prefix + spaced(setup.p_isoCenterOffset.name())));
      } else {
        w->add(std::make_unique<MatrixParameterWrapper>(setup.p_transformation,
                                                        prefix + spaced(setup.p_transformation.name())));
      }
    }
  }
  return w;
}

}  // namespace Tessarin::CT
