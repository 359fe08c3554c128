#pragma once
// Conversions of one frame's modern geometry (FullGeometryRepresentation) between the forms the plug-in
// needs: the frames' source and detector components, OpenCV 3x4 and OpenGL 4x4 projection matrices, world and
// image matrices, the world source position and the source-to-detector distance.
//
// Spaces: detector space has its origin on the detector plane at the image centre, x along the image
// columns, y along the rows (down), z from the source towards the detector (the source lies at negative z).
// The descriptor's world matrix maps image space to detector space (identity for frames built from
// projection matrices). Pixel space is image space mapped by the descriptor's imageToPixelMatrix.
// A mirrored detector (a pixel matrix whose left 3x3 part has a negative determinant: rows counting upwards
// or columns leftwards) keeps its reflection in the world-to-detector matrix, and the depth keeps its sign;
// its OpenCV components carry the reflection in K (negative K(1,1)) beside a proper rotation R.
//
// Set-and-frame forms read the frame's components; on a set that still uses the legacy geometry the GL
// matrices and the distance come from the legacy ConeBeamGeometry. A frame without components gives
// neutral values (identity matrices, zero vectors) and a log line.
// Tests: tests/geometry/GeometryUtilsTest.cpp.
#include <Eigen/Core>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "geometry/FullGeometryRepresentation.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConeBeamGeometry;

namespace GeometryUtils {

using Matrix34d = Eigen::Matrix<double, 3, 4>;

struct OpenCVComponents {
  Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
};

/// Pulls the four corners of a detector parallelogram (cyclic order, c1 -> c2 along the width, c1 -> c4 along
/// the height) towards their centre by fw along the width and fh along the height, as cutting a border off
/// the frames shrinks the detector. Tests: tests/io/ConvertToConeBeamDataTest.cpp, tests/io/DicomConeBeamTest.cpp.
void shrinkDetectorCorners(std::array<Eigen::Vector3d, 4>& corners, double fw, double fh);

/// The corners P0 (-u, +v), P1 (-u, -v), P2 (+u, +v), P3 (+u, -v) of a flat detector in the cyclic order of
/// ProjectiveGeometry::computeProjectionMatrix (first pixel, end of the first row, last pixel, start of the
/// last row). u and v are the detector axes as DICOM lays out a frame: u along a row (the column index grows,
/// the row direction), v up a column (the first row is the top one, so the row index grows along -v). The
/// C-arm import and the conversion of corner properties both take their corners this way.
std::array<Eigen::Vector3d, 4> detectorCornersInPixelOrder(Eigen::Vector3d const& p0, Eigen::Vector3d const& p1,
                                                           Eigen::Vector3d const& p2, Eigen::Vector3d const& p3);

/// One entry per frame, aligned with the frames: a frame without source or detector component gives an
/// empty entry (and a log line), so indices never shift.
std::vector<std::optional<FullGeometryRepresentation>> perFrameGeometry(SharedImageSet const& set);
std::vector<FullGeometryRepresentation> convertConeBeamGeometryToPerFrameGeometry(ConeBeamGeometry const& geometry,
                                                                                  int frameCount);

FullGeometryRepresentation frameGeometryFromOpenCVMatrixComponents(Eigen::Matrix3d const& K,
                                                                   Eigen::Matrix3d const& R,
                                                                   Eigen::Vector3d const& t,
                                                                   Eigen::Vector2d const& spacing,
                                                                   Eigen::Vector2i const& size);
FullGeometryRepresentation frameGeometryFromOpenCVMatrix(Matrix34d const& P, int width, int height,
                                                         Eigen::Vector2d const& spacing);
FullGeometryRepresentation frameGeometryFromOpenGLMatrix(Eigen::Matrix4d const& M, int width, int height,
                                                         Eigen::Vector2d const& spacing);
/// An image of 1 x 1 pixels: the spacing is the size of the whole detector.
FullGeometryRepresentation frameGeometryFromOpenGLMatrix(Eigen::Matrix4d const& M, Eigen::Vector2d const& spacing);

/// Writes frame i (a frame out of range is refused with a log line).
bool applyFullGeometryRepresentation(SharedImageSet& set, FullGeometryRepresentation const& rep, int frame);
/// Writes every frame; false (and nothing written) when the list does not hold one entry per frame.
bool applyFullGeometryRepresentation(SharedImageSet& set, std::vector<FullGeometryRepresentation> const& reps);
/// The same for the aligned form of perFrameGeometry; empty entries leave their frames alone.
bool applyFullGeometryRepresentation(SharedImageSet& set,
                                     std::vector<std::optional<FullGeometryRepresentation>> const& reps);
/// Frame i of n gets (i, n); frames without detector component are skipped.
void resetPersistentIndexAndRange(SharedImageSet& set);

OpenCVComponents matrixComponentsOpenCVToImage(FullGeometryRepresentation const& rep);
OpenCVComponents matrixComponentsOpenCVToPixel(FullGeometryRepresentation const& rep);
Matrix34d matrixOpenCVToImage(FullGeometryRepresentation const& rep);
Matrix34d matrixOpenCVToPixel(FullGeometryRepresentation const& rep);
/// (projection, model-view); near and far are a quarter of and the whole source-to-detector distance.
/// Without descriptor the image counts as 1 x 1 pixels.
std::pair<Eigen::Matrix4d, Eigen::Matrix4d> matrixComponentsGl(FullGeometryRepresentation const& rep);
Eigen::Matrix4d matrixGlToImage(FullGeometryRepresentation const& rep);
Eigen::Matrix4d matrixGlToImageTopLeft(FullGeometryRepresentation const& rep);
Eigen::Matrix4d matrixFromWorldToImage(FullGeometryRepresentation const& rep);
Eigen::Matrix4d matrixFromImageToWorld(FullGeometryRepresentation const& rep);
Eigen::Vector3d sourcePositionWorld(FullGeometryRepresentation const& rep);
double sourceToDetectorDistance(FullGeometryRepresentation const& rep);

/// The frame's representation from its components and image, or nothing (logged).
std::optional<FullGeometryRepresentation> frameGeometry(SharedImageSet const& set, int frame,
                                                        bool withDescriptor = true);

OpenCVComponents matrixComponentsOpenCVToImage(SharedImageSet const& set, int frame);
OpenCVComponents matrixComponentsOpenCVToPixel(SharedImageSet const& set, int frame);
Matrix34d matrixOpenCVToImage(SharedImageSet const& set, int frame);
Matrix34d matrixOpenCVToPixel(SharedImageSet const& set, int frame);
std::pair<Eigen::Matrix4d, Eigen::Matrix4d> matrixComponentsGl(SharedImageSet const& set, int frame);
Eigen::Matrix4d matrixGlToImage(SharedImageSet const& set, int frame);
Eigen::Matrix4d matrixGlToImageTopLeft(SharedImageSet const& set, int frame);
Eigen::Matrix4d matrixFromWorldToImage(SharedImageSet const& set, int frame);
Eigen::Matrix4d matrixFromImageToWorld(SharedImageSet const& set, int frame);
Eigen::Vector3d sourcePositionWorld(SharedImageSet const& set, int frame);
double sourceToDetectorDistance(SharedImageSet const& set, int frame);

}  // namespace GeometryUtils

}  // namespace Tessarin::CT
