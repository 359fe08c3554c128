/*
 * Packs rigid poses into six doubles and back, and lets a list of wrappers act as one contiguous
 * run of values. The combined wrapper stores no offsets: each walk adds up dim() in list order, so
 * reading, writing and naming agree on which double belongs to which wrapper.
 */
#include "geometry/ParameterWrappers.h"

#include "Lib/Geometry/Pose.h"

namespace Tessarin {

void MatrixParameterWrapper::serialize(double* values) const { Pose::matToEuler(m_p.value(), values); }

void MatrixParameterWrapper::deserialize(double const* values) { m_p.setValue(Pose::eulerToMat(values)); }

std::string MatrixParameterWrapper::name(int i) const {
  static char const* const kSuffix[6] = {" tx", " ty", " tz", " rx", " ry", " rz"};
  return (m_name.empty() ? m_p.name() : m_name) + (i >= 0 && i < 6 ? kSuffix[i] : "");
}

CombinedParameterWrapper::CombinedParameterWrapper(CombinedParameterWrapper const& other) : ParameterWrapperBase() {
  for (auto const& w : other.m_wrappers)
    m_wrappers.push_back(w->clone());
}

int CombinedParameterWrapper::dim() const {
  int n = 0;
  for (auto const& w : m_wrappers)
    n += w->dim();
  return n;
}

void CombinedParameterWrapper::serialize(double* values) const {
  for (auto const& w : m_wrappers) {
    w->serialize(values);
    values += w->dim();
  }
}

void CombinedParameterWrapper::deserialize(double const* values) {
  for (auto const& w : m_wrappers) {
    w->deserialize(values);
    values += w->dim();
  }
}

std::string CombinedParameterWrapper::name(int i) const {
  for (auto const& w : m_wrappers) {
    if (i < w->dim())
      return w->name(i);
    // Makes i relative to the next wrapper: behind a scalar, overall index 3 becomes 2 in a matrix
    // wrapper, whose suffix is " tz".
    i -= w->dim();
  }
  return {};
}

}  // namespace Tessarin
