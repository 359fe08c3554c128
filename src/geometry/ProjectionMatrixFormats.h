#pragma once
// The projection-matrix text files exchanged with other tools, as the matrix I/O algorithm reads and writes
// them: one matrix per line, one line per frame, values row-major.
//
//   format 0 "P_CV.txt"         3x4 OpenCV matrices (pixel or image space), 12 values per line
//   format 1 "P_GL.txt"         4x4 OpenGL world-to-clip matrices, 16 values per line
//   format 2 "IsoMatrices.txt"  4x4 per-frame iso-matrices, 16 values per line
//
// Detector spaces of a w x h frame with spacing (sx, sy): pixel space puts pixel centres on integers with the
// first at (0, 0); image space is millimetres from the image centre, x = sx (u - (w - 1) / 2),
// y = sy (v - (h - 1) / 2). pixelToImage is A, imageToPixel its inverse; an image-space matrix is A * P.
//
// Reading: blank lines are skipped, values are separated by any white space, every value must be a whole
// number text and every line must hold exactly the format's count. Writing: shortest round-trip text,
// through a temporary file renamed over the target. Messages go to "CT.ProjectionMatrixIoAlgorithm".
// Tests: tests/io/ProjectionMatrixFormatsTest.cpp.
#include <Eigen/Core>

#include <string>
#include <vector>

namespace Tessarin::CT::ProjectionMatrixFormats {

using Matrix34d = Eigen::Matrix<double, 3, 4>;

/// Reads the lines of a 12-value (3x4) or 16-value (4x4) file into `out` (emptied first). False with one
/// error logged for a file that does not open, a value that is not a number, a line with another count, or
/// a file without any matrix ("Loaded file was empty!").
bool readProjectionMatrices(std::string const& path, std::vector<Matrix34d>& out);
bool readProjectionMatrices(std::string const& path, std::vector<Eigen::Matrix4d>& out);

/// The text of a matrix file: one matrixLine per matrix.
std::string matrixFileText(std::vector<Eigen::MatrixXd> const& matrices);

/// The file name a save uses: `name` with ".txt" appended unless it already contains ".txt"; the format's
/// default name for an empty `name`.
std::string matrixFileName(std::string const& name, int format);

Eigen::Matrix3d pixelToImage(int width, int height, Eigen::Vector2d const& spacing);
Eigen::Matrix3d imageToPixel(int width, int height, Eigen::Vector2d const& spacing);

/// True when the matrix's detector axes are mirrored against a right-handed camera (det of the left 3x3
/// part negative): rows counting upwards, or columns leftwards. Such a matrix is a valid camera as it stands.
bool isMirrored(Matrix34d const& P);

/// Why P (pixel or image space) is no usable camera: not finite, singular, or the world origin on the
/// source's plane. Empty for a usable matrix. P and -P are the same camera (a projection matrix is known up to
/// its scale), so neither sign is refused; facingScan picks the one the other functions expect.
std::string projectionDefect(Matrix34d const& P);

/// P with the sign that puts the world origin (the scan's centre) in front of the source: P itself or -P.
/// Only then does isMirrored tell a mirrored detector from a right-handed one.
Matrix34d facingScan(Matrix34d const& P);

/// The legacy geometry's OpenGL projection and model-view of a pixel-space camera of a width x height
/// detector, as every legacy matrix reader makes them (the pipeline's ProjectionMatrixIoAlgorithm, the
/// acquisition folder's "matrices" file, the NRRD matrices file): projection * model-view is the camera
/// itself, either handedness kept, either sign taken as the same camera, near and far at 10 and 10000 mm.
/// `defect` (projectionDefect) is set, and the matrices are not, when P is no camera.
struct LegacyMatrices {
  Eigen::Matrix4d projection = Eigen::Matrix4d::Identity(), modelView = Eigen::Matrix4d::Identity();
  std::string defect;
};
LegacyMatrices legacyMatrices(Matrix34d const& P, int width, int height, Eigen::Vector2d const& pitch);

/// The "flipDirection" correction of a loaded OpenCV matrix: a mirrored matrix (isMirrored) becomes F * P,
/// with F the mirror of the image about its centre along x (flip 1: u -> w - 1 - u in pixel space) or y
/// (flip 2: v -> h - 1 - v); in pixel space (space 0) F is taken there as A^-1 F A. Any other flip value,
/// and a matrix that is not mirrored, leave P as it is; the depth is never negated. The caller mirrors the
/// frame images along the same axis, so frames and matrix stay a pair.
Matrix34d correctReflection(Matrix34d const& P, int flipDirection, int coordinateSpace, int width, int height,
                            Eigen::Vector2d const& spacing);

}  // namespace Tessarin::CT::ProjectionMatrixFormats
