#include "geometry/StandardProjectionGeometries.h"

#include "Lib/Geometry/Pose.h"

namespace Tessarin::CT::SpecificProjectionGeometries {

ConeBeamGeometry EOS::standardGeometry(int heightPixels, double pixelSize) {
  ConeBeamGeometry g;
  g.sourceDetDistance = 1300;
  g.sourcePatDistance = 952.5;
  g.useFanBeam = true;
  g.detSizeY = heightPixels * pixelSize;
  g.offsets = {Eigen::Vector3d(0, -34.5, 0), Eigen::Vector3d(-34.5, 0, 0)};
  g.angles = {0, -90};
  g.projectionMatrices.clear();
  g.detSizeX = 448.056;
  g.setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 180)));
  return g;
}

}  // namespace Tessarin::CT::SpecificProjectionGeometries
