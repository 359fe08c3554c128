#pragma once
// Device set-ups of the cone-beam simulation, as edits of a legacy geometry (lengths mm, angles degrees).
// Tests: tests/simulation/ConeBeamSimulationTest.cpp.
#include "geometry/ConeBeamGeometry.h"

namespace Tessarin::CT {

namespace GeometryPresets {

struct EOS {
  /// Two fan-beam views of a biplanar scanner whose detectors differ in width (4680/11 and just below
  /// 10530/23 mm), 0.18 mm detector rows: stored projection matrices per view, mean width as "detSizeX".
  static void setGeometry(ConeBeamGeometry& geometry, int heightPixels);
};

struct CArm {
  /// 870 / 670 mm, 165 degrees from angleStart + 180; a 300 mm detector when cardiovascular, else 200 mm.
  static void setGeometry(ConeBeamGeometry& geometry, bool cardiovascular);
};

}  // namespace GeometryPresets

/// Writes these five fields and nothing else.
void setGeometryGlobalParam(ConeBeamGeometry& geometry, double const& sourceDetDistance, double const& sourcePatDistance,
                            double const& angleStart, double const& angleRange, double const& angleTilt);
/// Writes these six fields and nothing else.
void setGeometryDetectorParam(ConeBeamGeometry& geometry, double const& detSizeX, double const& detSizeY,
                              double const& detOffsetX, double const& detRotation, double const& detShearX,
                              double const& detShearY);

}  // namespace Tessarin::CT
