#pragma once
// A mask by pixel value: a pixel whose first channel equals the masked value (exactly, as stored in the
// pixel type) is outside (0), every other pixel inside (1). Used to leave the empty pixels of rendered images
// (value 0) out of a comparison. CPU form only. Tests: tests/registration/SimilarityMeasureTest.cpp.
#include "Lib/Mask.h"
#include "Lib/PixelType.h"

namespace Tessarin {

class IntensityMask : public Mask {
public:
  IntensityMask(PixelType type, double value) : m_type(type), m_value(value) {}

  unsigned maskValue(Eigen::Vector3i const&, Eigen::Vector4f const& pixelValue) const override {
    return double(pixelValue[0]) != m_value ? 1u : 0u;
  }
  bool requiresPixelValue() const override { return true; }
  PixelType pixelType() const { return m_type; }
  double value() const { return m_value; }

private:
  PixelType m_type;
  double m_value;
};

}  // namespace Tessarin
