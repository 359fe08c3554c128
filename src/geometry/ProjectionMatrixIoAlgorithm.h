#pragma once
// Loads per-frame projection matrices from text files into a cone-beam geometry, or saves a geometry's
// matrices as text files (formats in geometry/ProjectionMatrixFormats.h; INI shots in geometry/ProjectionMatrixFiles.h).
//
// Targets, fixed at construction and borrowed:
// - a cone-beam set: its legacy geometry or, when its metadata does not use that, its frames' geometry;
//   sizes and spacings come from the frame images and "frames" follows the set's frame count;
// - a legacy ConeBeamGeometry: "frames", "width", "height" and "pixelSpacing" describe every frame;
// - a list of frame geometries (FullGeometryRepresentation), replaced element-wise by a load.
//
// Load: formats 0/1 replace the legacy per-frame matrices (projection x model-view gives back each loaded
// frame; the scalar device parameters are refitted; per-frame iso-matrices, the shared iso-matrix and
// per-frame motion are reset) or the frame geometries; format 2 replaces the legacy per-frame iso-matrices
// or multiplies into the frame geometries; format 3 appends one INI shot to a legacy geometry ("frames" 0).
// Matrices that are not finite, all zero, singular or put the world origin behind the source are refused,
// naming the file and the frame. Either handedness loads as given (a mirrored detector is a valid camera);
// "flipDirection" X or Y mirrors a mirrored OpenCV matrix and, on a set target, its frame along the same axis.
// Every check, the read and the count check come before the first change: a failed load leaves the target
// as it was. Save: formats 0, 1, 2, or 4 for all three under their default names; each file is written to a
// temporary name and renamed, so a refused or failed save leaves an existing file intact.
//
// A relative load path resolves against the folder of the set's data file (its "filename" property).
// Status 0 on success, 1 on failure (logged once in "CT.ProjectionMatrixIoAlgorithm").
// Tests: tests/io/ProjectionMatrixIoAlgorithmTest.cpp.
#include <Eigen/Core>

#include <string>
#include <vector>

#include "Core/Filesystem.h"
#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/Algorithm.h"
#include "Lib/InPlaceWrites.h"
#include "geometry/FullGeometryRepresentation.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConeBeamGeometry;

class ProjectionMatrixIoAlgorithm : public Algorithm, public SignalReceiver, public InPlaceWriter {
public:
  enum Mode : int { Load = 0, Save = 1 };
  enum MatrixSerializationFormat : int { OpenCV = 0, OpenGL = 1, IsoMatrices = 2, Ini = 3, All = 4 };
  enum ProjectionCoordinateSpace : int { Pixel = 0, Image = 1 };
  enum FlipDirection : int { None = 0, X = 1, Y = 2 };

  explicit ProjectionMatrixIoAlgorithm(SharedImageSet& set);
  explicit ProjectionMatrixIoAlgorithm(ConeBeamGeometry* geometry);
  explicit ProjectionMatrixIoAlgorithm(std::vector<GeometryUtils::FullGeometryRepresentation>* frames);
  ~ProjectionMatrixIoAlgorithm() override;

  void compute() override;
  /// Load writes the set's geometry (its mirrored frames only once everything else has been set).
  InPlaceWrites writtenInPlace() const override;

  /// Exactly one item, an image set of several X-ray frames that is cone-beam data.
  static bool createCompatible(DataList const& data, Algorithm** out);

  /// A relative path resolved against the folder of the set's data file (its "filename" property); the path
  /// as given when the set has none, or when only the path as given names an existing file.
  static Filesystem::Path resolveAgainstDataFile(SharedImageSet const* set, Filesystem::Path const& path);

  /// The two workers behind compute; per frame the detector size in pixels and the spacing in mm.
  /// Both return true on failure.
  bool loadProjectionMatrices(int format, Filesystem::Path const& file, std::vector<int> const& widths,
                              std::vector<int> const& heights, std::vector<Eigen::Vector2d> const& spacings);
  bool saveProjectionMatrices(int format, Filesystem::Path const& directory, std::vector<int> const& widths,
                              std::vector<int> const& heights, std::vector<Eigen::Vector2d> const& spacings,
                              std::string const& fileName);

  Parameter<Mode> p_mode{"mode", Load, this};
  Parameter<Filesystem::Path> p_path{"path", Filesystem::Path(), this};
  Parameter<std::string> p_outputFilename{"outputFilename", std::string(), this};
  Parameter<MatrixSerializationFormat> p_matrixFormat{"matrixFormat", OpenCV, this};
  Parameter<int> p_frames{"frames", 0, this};
  Parameter<int> p_width{"width", 0, this};
  Parameter<int> p_height{"height", 0, this};
  Parameter<Eigen::Vector2d> p_pixelSpacing{"pixelSpacing", Eigen::Vector2d(1, 1), this};
  Parameter<ProjectionCoordinateSpace> p_projectionCoordinateSpace{"projectionCoordinateSpace", Pixel, this};
  Parameter<FlipDirection> p_flipDirection{"flipDirection", None, this};

  /// Emitted after every load attempt, a failed one included.
  Signal<> signalChanged;

private:
  void setupParameters();
  void connectSignals();
  void onModeChanged();
  void onFormatChanged();
  ConeBeamGeometry* legacyGeometry() const;
  /// The per-frame geometries of the target (the given list, else the set's frames); false, logged with
  /// `purpose` ("to save"), when a frame has none.
  bool targetFrames(std::vector<GeometryUtils::FullGeometryRepresentation>& out, char const* purpose) const;

  bool loadLegacy(int format, std::string const& path, std::vector<int> const& widths,
                  std::vector<int> const& heights, std::vector<Eigen::Vector2d> const& spacings,
                  std::vector<Eigen::Matrix<double, 3, 4>> const& cv, std::vector<Eigen::Matrix4d> const& gl);
  bool loadFrames(int format, std::vector<int> const& widths, std::vector<int> const& heights,
                  std::vector<Eigen::Vector2d> const& spacings, std::vector<Eigen::Matrix<double, 3, 4>> const& cv,
                  std::vector<Eigen::Matrix4d> const& gl);
  /// The lines of one save, or nothing (logged) when the save is refused.
  bool saveLines(int format, std::vector<int> const& widths, std::vector<int> const& heights,
                 std::vector<Eigen::Vector2d> const& spacings, std::vector<Eigen::MatrixXd>& lines);

  SharedImageSet* m_set = nullptr;
  bool m_legacy = false;
  std::vector<GeometryUtils::FullGeometryRepresentation>* m_frames = nullptr;
  ConeBeamGeometry* m_geometry = nullptr;
};

}  // namespace Tessarin::CT
