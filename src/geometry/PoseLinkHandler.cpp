/*
 * Supplies the four functions with which a pose link handles cone-beam sets: a type check, a
 * change subscription, a read and a write. Frame 0 stands for the whole set, since its detector
 * matrix is the pose that is watched and reported. Writing a pose moves the other frames along
 * rigidly.
 */
#include "geometry/PoseLinkHandler.h"

#include <Eigen/LU>

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "LinkPose";

SharedImageSet const* asSet(Data const* data) { return dynamic_cast<SharedImageSet const*>(data); }

bool accept(Data const* data) {
  SharedImageSet const* set = asSet(data);
  if (!set || !Utils::isConeBeamData(*set)) return false;
  // The metadata is dereferenced only once the set is known to be cone-beam data.
  if (ConeBeamMetadata::get(*set)->usingLegacyGeometry) {
    Log::error(kCategory,
               "LinkPose does not support legacy cone beam geometry. Please update the geometry to the new format.");
    return false;
  }
  return true;
}

std::shared_ptr<SignalConnection> connect(LinkPose* link, Data const* data, LinkPose::Slot slot) {
  SharedImageSet const* set = asSet(data);
  DetectorDataComponent const* detector = set ? DetectorDataComponent::get(*set, 0) : nullptr;
  if (!detector) return nullptr;
  return detector->signalParametersChanged.connect(link, [link, data, slot] {
    if (link) (link->*slot)(data);
  });
}

Eigen::Matrix4d getPose(Data const* data) {
  SharedImageSet const* set = asSet(data);
  DetectorDataComponent const* detector = set ? DetectorDataComponent::get(*set, 0) : nullptr;
  return detector ? detector->matrixWorldToDetector.value() : Eigen::Matrix4d::Identity();
}

void setPose(Data* data, Eigen::Matrix4d const& pose) {
  auto* set = dynamic_cast<SharedImageSet*>(data);
  DetectorDataComponent* first = set ? DetectorDataComponent::get(*set, 0) : nullptr;
  if (!first) return;
  Eigen::FullPivLU<Eigen::Matrix4d> lu(first->matrixWorldToDetector.value());
  if (!lu.isInvertible()) {
    Log::error(kCategory, "Cannot move '{}': the detector matrix of frame 0 cannot be inverted.", set->name());
    return;
  }
  // Solves D_0 * T = pose. Applying the same T on the right of each D_i keeps the frames' relative
  // poses, as (D_i * T) * (D_0 * T)^-1 = D_i * D_0^-1. It needs the old matrix of frame 0, hence
  // the inversion before the overwrite.
  Eigen::Matrix4d const T = lu.inverse() * pose;
  first->matrixWorldToDetector.setValue(pose);
  for (int i = 1; i < set->size(); ++i)
    if (DetectorDataComponent* d = DetectorDataComponent::get(*set, i))
      d->matrixWorldToDetector.setValue((d->matrixWorldToDetector.value() * T).eval());
}

}  // namespace

LinkPose::LinkHandler coneBeamPoseLinkHandler() { return {accept, connect, getPose, setPose}; }

}  // namespace Tessarin::CT
