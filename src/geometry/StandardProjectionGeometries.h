#pragma once
// Fixed geometries of particular devices.
// Tests: tests/geometry/ConeBeamGeometryAlgorithmTest.cpp (SpecificProjectionGeometriesTest).
#include "geometry/ConeBeamGeometry.h"

namespace Tessarin::CT::SpecificProjectionGeometries {

struct EOS {
  /// The biplanar EOS scanner: two fan-beam views at 0 and -90 degrees (source-detector 1300 mm,
  /// source-patient 952.5 mm), detector 448.056 mm wide and heightPixels x pixelSize high, view offsets
  /// (0, -34.5, 0) and (-34.5, 0, 0), no stored projection matrices and a half turn about z as iso-matrix.
  static ConeBeamGeometry standardGeometry(int heightPixels, double pixelSize);
};

}  // namespace Tessarin::CT::SpecificProjectionGeometries
