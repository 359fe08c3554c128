/*
 * Pushes the volume further along its latest change after a subset step. Two buffers hold the
 * volumes before extrapolation and trade places at each step after the first; reset() drops them,
 * so the next step clones new ones from x.
 */
#include "reconstruction/handlers/NesterovStep.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"

#include <cmath>

namespace Tessarin::CT {

NesterovStep::~NesterovStep() {
  m_currIterate.reset();
  m_prevIterate.reset();
}

void NesterovStep::reset() {
  m_prevIterate.reset();
  m_currIterate.reset();
  m_t = 1.0;
  m_firstSubIteration = true;
}

void NesterovStep::postSubIterationImpl(SharedImageSet& x, Event, Progress*, Selection const&) {
  if (!m_currIterate) m_currIterate = x.clone(0);
  if (!m_prevIterate) m_prevIterate = x.clone(0);
  if (m_firstSubIteration) {
    m_firstSubIteration = false;
    return;
  }
  ImageMath::Array<SharedImageSet> curr(*m_currIterate), prev(*m_prevIterate), target(x), value(x), diff(x);
  // The volume must be saved before the write below, which replaces x with the extrapolated one.
  if (!(curr = ImageMath::Array<SharedImageSet const>(x))) {
    Log::error("CT.Solver", "The momentum step could not keep the current volume");
    fail(ProcessingError);
    return;
  }
  double const t = m_t;
  double const next = (std::sqrt(std::fma(4.0 * t, t, 1.0)) + 1.0) * 0.5;
  // With t = 1, next is 1.618 and c is 0; one step later t = 1.618 gives next = 2.194 and c =
  // 0.618 / 2.194 = 0.2818.
  double const c = (t - 1.0) / next;
  if (!(target = value + ImageMath::Scalar<double>(c) * (diff - prev))) {
    Log::error("CT.Solver", "The momentum step could not be written into the volume");
    fail(ProcessingError);
    return;
  }
  m_t = next;
  std::swap(m_prevIterate, m_currIterate);
}

}  // namespace Tessarin::CT
