/*
 * Turns a rigid motion model into per-frame geometry: the free control points live as registered
 * parameters, are packed into one flat vector, and the model expands that vector into one matrix
 * per frame, which is applied to the input geometry. The model decides how many control points
 * there are, so a change signal from it, or reading a stored one, leads to a rebuild of both
 * lists. The owning vectors and the registered parameter list must stay in step, and the rebuild
 * places the transforms directly after the model and the locations directly after the transforms.
 */
#include "geometry/MotionModelGenerator.h"

#include <Eigen/LU>

#include <algorithm>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/SharedImageSet.h"
#include "geometry/DetectorDataComponent.h"

namespace Tessarin::CT {

namespace {

std::unique_ptr<Parameter<Eigen::Matrix4d>> newTransform(int i) {
  return std::make_unique<Parameter<Eigen::Matrix4d>>("controlPointTransform-" + std::to_string(i),
                                                      Eigen::Matrix4d::Identity());
}

double evenLocation(int j, int l) { return static_cast<double>(j + 1) / static_cast<double>(l + 1); }

}  // namespace

MotionModelGenerator::MotionModelGenerator() : RelativeGeneratorMixin(), p_motionModel("motionModel", std::in_place, this, 1) {
  connectSignals();
}

MotionModelGenerator::MotionModelGenerator(SharedImageSet const& set)
    : RelativeGeneratorMixin(set), p_motionModel("motionModel", std::in_place, this, std::max(set.size(), 1)) {
  // The change signal is not linked yet, so the lists are filled by a direct call.
  rebuildControlPoints(true);
  connectSignals();
}

MotionModelGenerator::MotionModelGenerator(MotionModelGenerator const& other)
    : RelativeGeneratorMixin(other),
      p_transformationConfig(other.p_transformationConfig),
      p_motionModel(other.p_motionModel) {
  // Each entry is copied into an object this generator owns and registers itself, transforms
  // before locations, the same order the rebuild keeps.
  for (auto const& t : other.m_transforms) {
    m_transforms.push_back(std::make_unique<Parameter<Eigen::Matrix4d>>(*t));
    registerParameter(m_transforms.back().get());
  }
  for (auto const& l : other.m_locations) {
    m_locations.push_back(std::make_unique<Parameter<double>>(*l));
    registerParameter(m_locations.back().get());
  }
  connectSignals();
}

MotionModelGenerator::~MotionModelGenerator() {
  // The slot captures this, so the link has to be cut before the lists it would rebuild are
  // destroyed.
  if (m_modelLink)
    m_modelLink->disconnect();
}

void MotionModelGenerator::connectSignals() {
  if (m_modelLink)
    m_modelLink->disconnect();
  m_modelLink = p_motionModel.signalValueChanged.connect(nullptr, [this] { rebuildControlPoints(false); });
}

size_t MotionModelGenerator::listAnchor() const {
  auto const& registered = parameters();
  auto it = std::find(registered.begin(), registered.end(), static_cast<ParameterBase const*>(&p_motionModel));
  // One past the model's own entry; if the model is not found among the parameters, the lists go
  // to the end.
  return it == registered.end() ? registered.size() : static_cast<size_t>(it - registered.begin()) + 1;
}

void MotionModelGenerator::rebuildControlPoints(bool locationDefault) {
  MotionModel const& model = p_motionModel.value();
  int const c = model.numberOfControlPointsToOptimize();
  int const l = model.numberOfControlPointLocationsToOptimize();
  size_t const anchor = listAnchor();
  resizeParameterList(m_transforms, anchor, c, newTransform);
  // The transforms must already have their new count here, because the locations start right
  // behind them.
  resizeParameterList(m_locations, anchor + m_transforms.size(), l, [&](int j) {
    double const d = locationDefault ? evenLocation(j, l) : 0.0;
    return std::make_unique<Parameter<double>>("controlPointLocation-" + std::to_string(j), d);
  });
  // Kept locations are moved too, since a new count changes the spacing: growing from one to three
  // turns a single 0.5 into 0.25, 0.5 and 0.75.
  for (int j = 0; j < l; ++j)
    m_locations[static_cast<size_t>(j)]->setValue(evenLocation(j, l));
}

Parameter<Eigen::Matrix4d>* MotionModelGenerator::controlPointTransform(int i) {
  return i >= 0 && i < numControlPointTransforms() ? m_transforms[static_cast<size_t>(i)].get() : nullptr;
}

Parameter<double>* MotionModelGenerator::controlPointLocation(int j) {
  return j >= 0 && j < numControlPointLocations() ? m_locations[static_cast<size_t>(j)].get() : nullptr;
}

void MotionModelGenerator::configure(Properties const* p) {
  if (!p)
    return;
  p_transformationConfig.configure(p);
  if (p->subProperties("motionModel")) {
    p_motionModel.configure(p);
    // A stored model equal to the current one raises no change; the lists must still match it before the
    // stored control points are read.
    rebuildControlPoints(false);
  }
  // Has to follow the rebuild: read any earlier, matrices for control points the stored model adds
  // would have no parameter to go into.
  for (auto& t : m_transforms)
    t->configure(p);
  RelativeGeneratorMixin::configure(p);
}

void MotionModelGenerator::configuration(Properties* p) const {
  if (!p)
    return;
  // Derived from the model at writing time; configure() sizes the lists from the model and not
  // from this entry.
  p->setParam("numTransformationSetups", p_motionModel.value().numberOfControlPointsToOptimize());
  p->setParamAttributes("numTransformationSetups", "hidden: true");
  GeometryGenerator::configuration(p);
}

std::vector<double> MotionModelGenerator::parameterVector() const {
  MotionModel const& model = p_motionModel.value();
  int const c = model.numberOfControlPointsToOptimize();
  int const l = model.numberOfControlPointLocationsToOptimize();
  // With c = 2 and l = 1 this is 13 values: poses at 0 to 5 and 6 to 11, the location at 12.
  // Should a list be shorter than the model's count, its remaining slots stay zero.
  std::vector<double> v(static_cast<size_t>(6 * c + l), 0.0);
  for (int i = 0; i < std::min(c, numControlPointTransforms()); ++i)
    Pose::matToEuler(m_transforms[static_cast<size_t>(i)]->value(), v.data() + 6 * i);
  for (int j = 0; j < std::min(l, numControlPointLocations()); ++j)
    v[static_cast<size_t>(6 * c + j)] = m_locations[static_cast<size_t>(j)]->value();
  return v;
}

GeometryUtils::FullGeometryRepresentation MotionModelGenerator::computeFullGeometryRepresentationImpl(
    SharedImageSet const& set, int frame) const {
  GeometryUtils::FullGeometryRepresentation r = inputGeometry(set, frame);
  Eigen::Vector2i indexAndRange = r.persistentIndexAndRange;
  // The detector component's index and range take precedence over those of the input geometry.
  if (DetectorDataComponent const* d = DetectorDataComponent::get(set, frame))
    indexAndRange = d->persistentIndexAndRange.value();
  int const k = indexAndRange.x();
  // The motion spans the acquisition the persistent indices count, whatever the model was built over.
  int const frames = indexAndRange.y() > 0 ? indexAndRange.y() : std::max(set.size(), p_motionModel->numberOfFrames());
  if (k < 0 || k >= frames) {
    Log::error("CT.GeometryGenerator", "MotionModelGenerator: frame {} has persistent index {} outside the {} frames "
               "of the motion; it keeps its input geometry", frame, k, frames);
    return r;
  }
  std::vector<double> const v = parameterVector();
  // The matrices cover the whole acquisition, so a set holding 10 of 100 frames still takes matrix
  // 40 for persistent index 40.
  std::vector<Eigen::Matrix4d> const motion =
      p_motionModel->computeMatrices(static_cast<int>(v.size()), v.data(), frames);
  if (motion.empty())
    return r;
  applyRelativeTransformation(r, motion[static_cast<size_t>(k)], p_transformationConfig.value());
  return r;
}

bool MotionModelGenerator::isEqual(GeometryGenerator const& other) const {
  auto const* o = dynamic_cast<MotionModelGenerator const*>(&other);
  if (!o || !RelativeGeneratorMixin::isEqual(other))
    return false;
  // The counts are compared before the loops, which index both generators' lists up to this one's
  // length. Matrices are then compared with a tolerance, locations exactly.
  if (p_motionModel.value() != o->p_motionModel.value() ||
      p_transformationConfig->p_reference.value() != o->p_transformationConfig->p_reference.value() ||
      p_transformationConfig->p_keepSourceFixedRelativeToDetector.value() !=
          o->p_transformationConfig->p_keepSourceFixedRelativeToDetector.value() ||
      numControlPointTransforms() != o->numControlPointTransforms() ||
      numControlPointLocations() != o->numControlPointLocations())
    return false;
  for (int i = 0; i < numControlPointTransforms(); ++i)
    if (!matricesApproxEqual(m_transforms[static_cast<size_t>(i)]->value(), o->m_transforms[static_cast<size_t>(i)]->value()))
      return false;
  for (int j = 0; j < numControlPointLocations(); ++j)
    if (m_locations[static_cast<size_t>(j)]->value() != o->m_locations[static_cast<size_t>(j)]->value())
      return false;
  return true;
}

}  // namespace Tessarin::CT
