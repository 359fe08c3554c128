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
#include <string>

namespace Tessarin::CT {

class ConeBeamGeometry;

namespace ProjectionMatrixFiles {

enum Format : int { OpenCV = 0, OpenGL = 1, IsoMatrices = 2, Ini = 3, All = 4 };

/// "P_CV.txt", "P_GL.txt", "IsoMatrices.txt"; empty for the other formats.
std::string defaultFileName(int format);

bool load(ConeBeamGeometry& geometry, std::string const& path, int width, int height, int format);
bool save(ConeBeamGeometry const& geometry, std::string const& folder, int frameCount, int width, int height,
          std::string const& fileName, int format);

}  // namespace ProjectionMatrixFiles

}  // namespace Tessarin::CT
