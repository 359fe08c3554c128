/*
 * Fills in fixed device constants: one function builds a complete geometry, the other overwrites
 * selected fields of an existing one.
 */
#include "geometry/StandardProjectionGeometries.h"

#include "geometry/ConeBeamMetadata.h"

#include "Lib/Geometry/Pose.h"

namespace Tessarin::CT::SpecificProjectionGeometries {

ConeBeamGeometry EOS::standardGeometry(int heightPixels, double pixelSize) {
  ConeBeamGeometry g;
  g.sourceDetDistance = 1300;
  g.sourcePatDistance = 952.5;
  g.useFanBeam = true;
  // For example, 2000 rows of 0.2 mm give a height of 400 mm.
  g.detSizeY = heightPixels * pixelSize;
  // Offsets and angles are parallel lists: entry 0 is the view at 0 degrees, entry 1 the view at
  // -90.
  g.offsets = {Eigen::Vector3d(0, -34.5, 0), Eigen::Vector3d(-34.5, 0, 0)};
  g.angles = {0, -90};
  g.projectionMatrices.clear();
  g.detSizeX = 448.056;
  g.setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 180)));
  return g;
}

void ZiehmCArm::applyDeviceValues(ConeBeamMetadata& meta, ConeBeamGeometry& g) {
  meta.p_i0.setValue(0.0153353);
  meta.p_globalScaling.setValue(5.0);
  g.sourceDetDistance = 1110;
  g.sourcePatDistance = 725.95;
  g.angleStart = 0;
  g.angleRange = 130.1549;
  g.reconSize = 200;
}

}  // namespace Tessarin::CT::SpecificProjectionGeometries
