/*
 * Fills a ConeBeamGeometry with the numbers of one device. CArm passes its values through the two
 * plain setters. EOS writes the fields itself, because it needs a matrix per view: it sets up each
 * view in turn, asks the geometry for its matrices and stores the results.
 */
#include "simulation/SimulationPresets.h"

#include "Lib/Geometry/Pose.h"

#include <Eigen/LU>

namespace Tessarin::CT {

void setGeometryGlobalParam(ConeBeamGeometry& g, double const& sourceDetDistance, double const& sourcePatDistance,
                            double const& angleStart, double const& angleRange, double const& angleTilt) {
  g.sourceDetDistance = sourceDetDistance;
  g.sourcePatDistance = sourcePatDistance;
  g.angleStart = angleStart;
  g.angleRange = angleRange;
  g.angleTilt = angleTilt;
}

void setGeometryDetectorParam(ConeBeamGeometry& g, double const& detSizeX, double const& detSizeY,
                              double const& detOffsetX, double const& detRotation, double const& detShearX,
                              double const& detShearY) {
  g.detSizeX = detSizeX;
  g.detSizeY = detSizeY;
  g.detOffsetX = detOffsetX;
  g.detRotation = detRotation;
  g.detShearX = detShearX;
  g.detShearY = detShearY;
}

namespace GeometryPresets {

void CArm::setGeometry(ConeBeamGeometry& g, bool cardiovascular) {
  double const det = cardiovascular ? 300 : 200;
  // The start angle is relative to the one g already holds: 30 becomes 210.
  setGeometryGlobalParam(g, 870, 670, g.angleStart + 180, 165, 0);
  setGeometryDetectorParam(g, det, det, 0, 0, 0, 0);
}

void EOS::setGeometry(ConeBeamGeometry& g, int heightPixels) {
  g.useFanBeam = true;
  g.angles = {0, -90};
  g.offsets = {Eigen::Vector3d(0, -35, 0), Eigen::Vector3d(-35, 0, 0)};
  g.sourceDetDistance = 1300;
  g.sourcePatDistance = 955;
  g.angleRange = 180;
  g.angleTilt = 0;
  // Matrices of an earlier set-up are switched off and dropped before the loop asks g for its own;
  // the new ones are enabled after both views are done.
  g.useMatrices = false;
  g.projectionMatrices.clear();
  g.modelViewMatrices.clear();
  g.detSizeY = heightPixels * 0.18;
  double const widths[2] = {425.45454545454544, 457.8260869565217};
  std::vector<Eigen::Matrix4d> matrices;
  for (int v = 0; v < 2; ++v) {
    // Set before the matrix calls, so that each view sees its own width.
    g.detSizeX = widths[v];
    matrices.push_back(g.matrix(v, 2) * g.modelMatrix(v, 2).inverse());
  }
  g.detSizeX = 441.64031620553357;
  g.projectionMatrices = std::move(matrices);
  g.useMatrices = true;
  // Multiplied onto the iso matrix g already holds, not put in its place.
  g.setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 180)) * g.isoMatrix());
}

}  // namespace GeometryPresets
}  // namespace Tessarin::CT
