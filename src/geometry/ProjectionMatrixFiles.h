#pragma once
// Projection-matrix text files of the legacy geometry.
//
// Formats (the values of ConeBeamGeometry::MatrixSerializationFormat):
//   0 OpenCV       "P_CV.txt"         3x4 pixel projection matrices, 12 values per line
//   1 OpenGL       "P_GL.txt"         4x4 OpenGL world-to-clip matrices, 16 values per line
//   2 IsoMatrices  "IsoMatrices.txt"  4x4 per-frame iso-matrices (times the shared one), 16 values per line
//   3 Ini          "<name>.dat"       INI geometry of one tracked frame (load only)
//   4 All          formats 0, 1 and 2 (save only)
// Values are row-major, each preceded by one space, in the shortest text that reads back to the same double.
// Readers take any whitespace layout: consecutive groups of 12 or 16 numbers form the matrices and an
// incomplete last group is dropped.
//
// A load parses the whole file first and changes the geometry only when it succeeded. Loading formats 0 and 1
// refits the scalar parameters (Vision::extractDeviceParametersFromProjectionMatrices) and stores per-frame
// projection and model-view matrices whose product reproduces each loaded frame; the shared iso-matrix becomes
// the identity, per-frame iso-matrices and motion are cleared. A save writes through a temporary file.
// Log category "CT.ConeBeamGeometry". Tests: tests/geometry/ProjectionMatrixFilesTest.cpp.
#include <Eigen/Core>

#include <array>
#include <optional>
#include <string>

namespace Tessarin::CT {

class ConeBeamGeometry;

namespace ProjectionMatrixFiles {

enum Format : int { OpenCV = 0, OpenGL = 1, IsoMatrices = 2, Ini = 3, All = 4 };

/// "P_CV.txt", "P_GL.txt", "IsoMatrices.txt"; empty for the other formats.
std::string defaultFileName(int format);

/// One tracked shot of an INI geometry file (the ".dat" of a navigated C-arm): C = A * B^-1 maps the detector
/// image frame (mm, origin at the detector centre, z = 0 on the detector) to camera coordinates, the world of
/// the shot. corners are c1..c4 at (-a, +b), (+a, +b), (+a, -b), (-a, -b) with a, b half the detector size;
/// the matrices are those of a width x height detector with near 10 and far 10000; isoMatRotCtr is halfway
/// between the detector centre and the focal spot.
struct IniShot {
  Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d modelView = Eigen::Matrix4d::Identity();
  Eigen::Vector3d source = Eigen::Vector3d::Zero();
  std::array<Eigen::Vector3d, 4> corners{};
  double detSizeX = 0;
  double detSizeY = 0;
  Eigen::Vector3d isoMatRotCtr = Eigen::Vector3d::Zero();
};

/// Reads the shot; none with `error` set (naming the file and the key) for an unreadable file, a key
/// missing or with the wrong number of values, a non-positive pixel size or image size, a singular
/// CArmTrackerToImageTrafo or a degenerate projection.
std::optional<IniShot> readIniShot(std::string const& path, int width, int height, std::string& error);
/// Appends the shot's matrices as one more frame and sets detSizeX, detSizeY and isoMatRotCtr.
void appendIniShot(ConeBeamGeometry& geometry, IniShot const& shot);

/// One line of a matrix file: every value row-major, each preceded by one space, in the shortest text that
/// reads back to the same double; ends with a line feed.
std::string matrixLine(Eigen::Ref<Eigen::MatrixXd const> const& m);

/// What an error line may quote of a matrix file's text: its first 32 bytes, control and non-ASCII bytes and
/// backslashes as \xNN, and the length when it was cut (a file that is no matrix file, /proc/self/environ or a
/// binary, must not land in the log whole).
std::string excerpt(std::string const& text);

bool load(ConeBeamGeometry& geometry, std::string const& path, int width, int height, int format);
bool save(ConeBeamGeometry const& geometry, std::string const& folder, int frameCount, int width, int height,
          std::string const& fileName, int format);

}  // namespace ProjectionMatrixFiles

}  // namespace Tessarin::CT
