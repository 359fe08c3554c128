/*
 * Offers the Radon2D transform as an algorithm: createCompatible accepts a fitting image set,
 * compute runs the transform with the angle parameters and keeps its result and status, and
 * takeOutput moves that result out, so a second call returns an empty list.
 */
#include "simulation/RadonTransformAlgorithm.h"

#include "Core/WorkCounts.h"
#include "Lib/DataList.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT {

RadonTransformAlgorithm::RadonTransformAlgorithm(SharedImageSet& images) : m_input(images) {
  p_stepAngle.setAttribute("min", "0.0");
}

RadonTransformAlgorithm::~RadonTransformAlgorithm() = default;

bool RadonTransformAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  SharedImageSet* set = data.getImage(Data::IMAGE, Data::NA);
  if (!set) set = data.getImage(Data::IMAGESET, Data::NA);
  if (!set) return false;
  auto image = set->getShared(-1);
  if (!image || image->descriptor().channels() != 1) return false;
  if (out) *out = new RadonTransformAlgorithm(*set);
  return true;
}

void RadonTransformAlgorithm::compute() {
  // Cleared first, so that an earlier sinogram cannot pass as the result of this run.
  m_output.reset();
  countWork(Work::Projection, m_input.size());
  // Asks progress() anew at each call; without a progress object the run counts as not cancelled.
  m_transform.setCancel([this] { return progress() && progress()->isCancelled(); });
  m_output = m_transform.forward(m_input, float(p_minimumAngle.value()), float(p_maximumAngle.value()),
                                 float(p_stepAngle.value()));
  setStatus(m_transform.status());
}

OwningDataList RadonTransformAlgorithm::takeOutput() {
  OwningDataList list;
  if (m_output) list.add(std::move(m_output));
  return list;
}

}  // namespace Tessarin::CT
