#pragma once
// Acquisition loaders: turn an acquisition folder (its "parameters.xml", raw or ITEX frame files, geometry
// text files and detector calibration) into one preprocessed cone-beam projection set.
//
// ConeBeamReconLoader (location: the acquisition folder) reads folder/"parameters.xml", merges it into the
// trees given to configure(), makes one cone-beam set per "Data"/"Series" block (or one from "Recon3DPars" or
// "Geometry"), scans the frame folder, sets up the detector calibration and the preprocessing engine, reads
// every (loadSkip)-th frame while the engine corrects the frames already read, then reads the per-frame
// matrices and timestamps. Geometry entries are taken by acquisition frame number, so a frame that could not
// be read drops its own matrices and leaves the later frames with theirs. Relative file names of the
// parameter tree resolve against the acquisition folder. A run with no frame fails (status 1).
// Only the first series is loaded; later ones are reported and dropped.
//
// ConeBeamReconLoaderExtra adds ITEX folders, a fixed detector format from "resProjX"/"resProjY", up to two
// frame ranges ("Calibration"/"firstTurn", "secondTurn"), a flat-image mask ("flat-original.raw"), default
// geometry values, a per-frame record file ("geometryFile") and the custom trajectory of narrow detectors
// ("Angle.bin", "RCP.bin" in "geometryPath").
//
// ConeBeamReconLoaderXml loads an acquisition from one parameter file (location: the .xml file; its folder
// is the acquisition folder).
//
// The parameter tree is read strictly, as the host reads a configuration: once the frames are loaded, a key
// or block no part of the loader read, or a value that did not parse, fails the load (status 2, each named
// with the file it came from: the configuration or the parameter file); with "lenient" set (the command line's
// --lenient) they are warnings. A native data file's own stored tree is not checked.
//
// The key "location" of a configuration sets the location (what the command line passes). Log category
// "CT.ConeBeamReconLoader". Formats: docs/formats.md. Tests: tests/io/AcquisitionLoaderTest.cpp.
#include "Core/Properties.h"
#include "Lib/IoAlgorithm.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tessarin::CT {

class DetectorCalibration;
class ProjectionLoader;
class ProjectionPreProcessing;

class ConeBeamReconLoader : public IoAlgorithm {
public:
  ConeBeamReconLoader();
  ~ConeBeamReconLoader() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  OwningDataList takeOutput() override;

  /// Empty input only.
  static bool createCompatible(DataList const& data, Algorithm** out);

  /// Load options as the parameter tree's top-level keys give them (rotation 0 none, 1 90° left, 2 90° right,
  /// 3 180°; flip 0 none, 1 horizontal, 2 vertical). A quarter turn with a flip is refused with a warning.
  void setOptions(bool originalValues, bool downsampling, int frameSkip, int rotate, int flip, int bits,
                  Eigen::Vector4i const& crop = Eigen::Vector4i::Zero());
  void options(bool& originalValues, bool& downsampling, int& frameSkip, int& rotate, int& flip, int& bits) const;
  void configureVolume(Properties const* block);

  /// Reads the frames of the configured acquisition (compute without the parameter file and the checks).
  void load();
  /// Deletes the output sets that hold no frame.
  void dropEmptySets();
  /// The error that ended the last load, or empty.
  std::string const& loadError() const { return m_loadError; }
  void setAcquisitionFolder(std::string const& folder) { m_folder = folder; }
  std::string const& acquisitionFolder() const { return m_folder; }
  std::vector<SharedImageSet*> outputSets() const;
  int frameSkip() const { return m_frameSkip; }
  int bits() const { return m_bits; }
  ProjectionPreProcessing* engine() const { return m_engine.get(); }
  DetectorCalibration* detectorCalibration() const { return m_calibration.get(); }
  ProjectionLoader* frameLoader() const { return m_loader.get(); }

  /// Whether unread keys and unparsable values are warnings rather than a failed load.
  void setLenient(bool lenient) { m_lenient = lenient; }
  /// Names the file the parameter tree given next to configure() came from ("" for the configuration).
  void setParameterSource(std::string const& source) { m_parameterSource = source; }
  /// The strict check of the merged tree after a load: false (each problem logged) when keys went unread or
  /// values did not parse, and the loader is not lenient.
  bool checkParameterTree();

protected:
  /// Reads the keys configure() takes from its own tree in the merged one, so the check counts them as read.
  virtual void readOwnKeys(Properties const& tree) const;
  virtual void loadMatrices(SharedImageSet& set);
  virtual void createLoader();
  virtual void initCalibration();
  /// The name resolved against the acquisition folder when relative.
  std::string resolve(std::string const& name) const;
  /// The acquisition frame number of every frame of the first set, in set order.
  std::vector<int> const& frameNumbers() const { return m_frameNumbers; }
  /// Gives every frame of the set its own acquisition angle, offset and geometry record when frames were
  /// skipped or could not be read (the geometry's per-frame lists otherwise count set positions).
  void keepAcquisitionIndices(SharedImageSet& set);
  /// Ends the load with an error (the message names the file); load() then reads no frame.
  void failLoad(std::string message);
  /// Moves the detector of the set's geometry with the engine's load-time crop, turn and mirror of its frames
  /// (or ends the load naming the geometry when it cannot follow them). False when the load was ended.
  bool moveDetectorWithTheFrames(SharedImageSet& set);
  /// The frames' intensity mapping undoes the engine's integer scaling (warning when they keep intensities).
  void giveFramesTheirValues(SharedImageSet& set);
  /// The frames' pixel pitch from the geometry's detector size.
  void giveFramesTheirPitch(SharedImageSet& set);

  std::string m_folder;
  std::string m_calibrationPath;
  std::string m_matricesFile, m_isoMatricesFile, m_timestampsFile;
  int m_bits = 0;
  double m_binning = 1.0;
  bool m_calibrationInitialised = false;
  int m_frameSkip = 0;
  int m_projWidth = 0, m_projHeight = 0;
  std::string m_projSizeBlock;  ///< the block that gave "resProjX" or "resProjY"; empty: none did
  int m_numProj = 0;
  std::vector<std::unique_ptr<SharedImageSet>> m_sets;
  int m_sourceMode = 0;
  std::unique_ptr<ProjectionLoader> m_loader;
  std::unique_ptr<ProjectionPreProcessing> m_engine;
  std::unique_ptr<DetectorCalibration> m_calibration;
  std::unique_ptr<Properties> m_stored;
  bool m_lenient = false;
  std::string m_parameterSource;  ///< where the tree of the next configure() comes from
  /// The trees merged into m_stored with their sources, for naming where a stray key came from.
  std::vector<std::pair<std::string, std::unique_ptr<Properties>>> m_sources;
  bool m_optionsRequested = false;
  bool m_reqOriginalValues = true, m_reqDownsampling = false;
  int m_reqFrameSkip = -1, m_reqRotate = -1, m_reqFlip = -1, m_reqBits = -1;
  Eigen::Vector4i m_reqCrop = Eigen::Vector4i::Zero();
  std::vector<int> m_frameNumbers;
  int m_acquisitionFrames = 0;  // frame files of the acquisition (loaded or not)
  Eigen::Vector2i m_rawFrameSize = Eigen::Vector2i::Zero();  // frames as read, before the load-time transform
  std::string m_loadError;
  std::string m_nativeFile;
  std::unique_ptr<TypedImage<float>> m_engineGain;  // the white frame handed to the engine for one gain map
};

class ConeBeamReconLoaderExtra : public ConeBeamReconLoader {
public:
  ConeBeamReconLoaderExtra() = default;
  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  static bool createCompatible(DataList const& data, Algorithm** out);

  /// Replaces the geometry's angles and offsets by the trajectory files of the folder, for the given frame
  /// numbers (all 1799 entries when empty); false (geometry unchanged) when a file is missing or short.
  static bool doubleExcentricGeometry(class ConeBeamGeometry& geometry, std::vector<int> const& frames,
                                      std::string const& folder);

protected:
  void readOwnKeys(Properties const& tree) const override;
  void loadMatrices(SharedImageSet& set) override;
  void createLoader() override;
  void initCalibration() override;

private:
  std::string m_geometryPath;
  Eigen::Vector2i m_firstTurn = Eigen::Vector2i::Zero(), m_secondTurn = Eigen::Vector2i::Zero();
};

class ConeBeamReconLoaderXml : public IoAlgorithm {
public:
  ConeBeamReconLoaderXml();
  ~ConeBeamReconLoaderXml() override;
  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  OwningDataList takeOutput() override;
  std::vector<std::string> supportedFileExtensions() const override { return {"xml"}; }
  static bool createCompatible(DataList const& data, Algorithm** out);
  ConeBeamReconLoaderExtra& inner() { return *m_inner; }

private:
  std::unique_ptr<ConeBeamReconLoaderExtra> m_inner;
  bool m_lenient = false;
};

}  // namespace Tessarin::CT
