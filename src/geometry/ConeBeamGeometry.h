#pragma once
// Legacy parametric geometry of a circular cone-beam acquisition.
//
// A source and a flat detector turn about an iso-centre; the circle is posed in the world by the shared
// iso-matrix (isoMatrix); the detector may be offset, rotated in its plane and sheared. Per frame it yields
// an OpenGL model-view matrix (world to the frame's iso-centred eye frame, z from the iso-centre towards the
// source) and an OpenGL projection (world to clip space). With B the axis change eye = (-x, z, y) and θ the
// frame angle:
//   modelMatrix(i) = D(i) * T(-shearX/2, -sy/2, 0) * Rz(detRotation) * T(detOffsetX, y_in, 0) * B * Rz(θ) * O(i)
//                    * J(i) * frameIso(i) * isoMatrix()
//   matrix(i)      = Frustum(near = SPD - sqrt(3)/2 * reconSize, far = SDD) * T(shearX/2, sy/2, -SPD) * modelMatrix(i)
// where stored per-frame matrices replace the parametric ones when useMatrices is set, and D, J are the
// detector and iso motion of framePars (when useMotion is set). At θ = 0 the source lies on +y of the iso frame.
//
// The 17 scalar parameters form one contiguous block of doubles (ConeBeamParameters), addressed by index
// 0..16 by optimisers (numPars, parName, parameters()).
// Tests: tests/geometry/ConeBeamGeometryTest.cpp.
#include <Eigen/Core>

#include <string>
#include <vector>

#include "Core/Configurable.h"
#include "geometry/ConeBeamFramePars.h"

namespace Tessarin {
class Properties;
}

namespace Tessarin::CT {

/// The parameter block; the order is a contract (index = position).
struct ConeBeamParameters {
  double sourceDetDistance = 0;  ///< 0: source to detector plane (far plane), mm
  double sourcePatDistance = 0;  ///< 1: source to iso-centre, mm
  double detSizeX = 0;           ///< 2: detector width, mm
  double detSizeY = 0;           ///< 3: detector height, mm
  double detOffsetX = 0;         ///< 4: lateral shift of the trajectory frame, before the detector rotation
  double detRotation = 0;        ///< 5: in-plane detector rotation, degrees
  double detShearX = 0;          ///< 6: horizontal offset of the detector centre from the principal ray
  double detShearY = 0;          ///< 7: vertical offset of the detector centre from the principal ray
  double reconSize = 0;          ///< 8: edge of the reconstruction cube; 0 means SDD / 4
  double reconOffsetX = 0;       ///< 9: iso-matrix translation
  double reconOffsetY = 0;       ///< 10
  double reconOffsetZ = 0;       ///< 11
  double reconRotX = 0;          ///< 12: first iso-matrix Euler angle
  double reconRotY = 0;          ///< 13: second iso-matrix Euler angle
  double angleStart = 0;         ///< 14: third iso-matrix Euler angle (start of the circle)
  double angleRange = 0;         ///< 15: angle swept from the first to the last frame
  double angleTilt = 0;          ///< 16: trajectory tilt, realised as a vertical detector shift
};

class ConeBeamGeometry : public Configurable, public ConeBeamParameters {
public:
  using Matrix4 = Eigen::Matrix4d;

  ConeBeamGeometry();
  ConeBeamGeometry(ConeBeamGeometry const& other) = default;
  ConeBeamGeometry& operator=(ConeBeamGeometry const& other) = default;
  ~ConeBeamGeometry() override = default;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  void setIsoMatrix(Matrix4 const& m);
  Matrix4 isoMatrix() const;
  void setIsoOffset(Eigen::Vector3d const& offset);
  Eigen::Vector3d isoOffset() const { return {reconOffsetX, reconOffsetY, reconOffsetZ}; }

  /// Angle of frame i of n frames, degrees (without angleStart, which is part of the iso-matrix).
  double frameAngle(int frame, int frameCount) const;
  Matrix4 modelMatrix(int frame, int frameCount) const;
  Matrix4 matrix(int frame, int frameCount) const;
  /// matrix() with its second row negated (image y pointing down).
  Matrix4 matrixWorldToNormalizedImage(int frame, int frameCount) const;
  /// Turns the stored model-view matrices into per-frame iso motion of framePars; switches useMatrices off.
  void matricesToMotion();
  Matrix4 relativeDetectorToIso(int frame, int frameCount, Matrix4 const& m) const;
  Matrix4 isoToRelativeDetector(int frame, int frameCount, Matrix4 const& m) const;
  /// Foot of the principal ray on the detector, normalised detector coordinates.
  Eigen::Vector2d perpSourceProjectionToDetector() const;
  /// A frame of another segment of a three-segment acquisition that sees the same angle, or -1.
  int redundantFrame(int frame) const;

  /// Empty when the parameters give finite matrices; otherwise what is wrong (zero distances, sizes,
  /// a near plane at or behind the source).
  std::string checkParameters() const;

  /// Projection-matrix file formats (defined with the matrix files).
  enum MatrixSerializationFormat : int { OpenCV = 0, OpenGL = 1, IsoMatrices = 2, Ini = 3, All = 4 };
  bool loadMatrices(std::string const& path, int width, int height, MatrixSerializationFormat format);
  bool saveMatrices(std::string const& folder, int frameCount, int width, int height, std::string const& fileName,
                    MatrixSerializationFormat format) const;

  static int numPars() { return 17; }
  /// Display name of parameter i, or null outside 0..16.
  static char const* parName(int i);
  double* parameters() { return &sourceDetDistance; }
  double const* parameters() const { return &sourceDetDistance; }

  std::vector<Matrix4> projectionMatrices;
  std::vector<Matrix4> modelViewMatrices;
  std::vector<Matrix4> frameIsoMatrices;
  bool useMatrices = true;
  /// Nine values per acquisition frame from an acquisition loader; value 5 is the frame's vertical detector
  /// shift. Frame i of the set uses the record of acquisition frame frameNumbers[i] (record i without it).
  std::vector<double> frameGeometryRecords;
  /// Acquisition frame number of each frame of the set, set by a loader that left frames out (a skip, a frame
  /// that could not be read); empty when frame i is acquisition frame i.
  std::vector<int> frameNumbers;
  std::vector<double> angles;
  std::vector<Eigen::Vector3d> offsets;
  Eigen::Vector3d isoMatRotCtr = Eigen::Vector3d::Zero();
  ConeBeamFramePars framePars;
  bool useMotion = true;
  bool useFanBeam = false;

private:
  static char const* const m_parNames[17];
  Matrix4 modelMatrixImpl(int frame, int frameCount, bool storedMatrices) const;
  double verticalShift(int frame) const;
  int acquisitionFrame(int frame) const;
  double innerVerticalShift() const;
};

static_assert(sizeof(ConeBeamParameters) == 17 * sizeof(double), "the parameter block must be contiguous");

}  // namespace Tessarin::CT
