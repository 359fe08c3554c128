#pragma once
// Fixed geometries of particular devices.
// Tests: tests/geometry/ConeBeamGeometryAlgorithmTest.cpp (SpecificProjectionGeometriesTest).
#include "geometry/ConeBeamGeometry.h"

namespace Tessarin::CT {
class ConeBeamMetadata;
}

namespace Tessarin::CT::SpecificProjectionGeometries {

struct EOS {
  /// The biplanar EOS scanner: two fan-beam views at 0 and -90 degrees (source-detector 1300 mm,
  /// source-patient 952.5 mm), detector 448.056 mm wide and heightPixels x pixelSize high, view offsets
  /// (0, -34.5, 0) and (-34.5, 0, 0), no stored projection matrices and a half turn about z as iso-matrix.
  static ConeBeamGeometry standardGeometry(int heightPixels, double pixelSize);
};

struct ZiehmCArm {
  /// The device values of the C-arm whose frames carry detector corners and source positions: i0 0.0153353,
  /// global scaling 5, source-detector 1110 mm, source-patient 725.95 mm, start angle 0, angle range
  /// 130.1549 degrees, reconstruction size 200 mm. The metadata parameters signal only a change.
  static void applyDeviceValues(ConeBeamMetadata& meta, ConeBeamGeometry& geometry);
};

}  // namespace Tessarin::CT::SpecificProjectionGeometries
