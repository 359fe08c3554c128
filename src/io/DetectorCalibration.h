#pragma once
// Dark-field and gain calibration of a flat-panel detector: an offset map, one gain map per exposure level
// (with its mean level over the good pixels), a defective-pixel mask (0 good, 1 histogram outlier, 2 abnormal
// temporal behaviour) and an optional collimator mask.
//
// Files in the calibration folder ("path"), headerless little-endian, row by row: "offsetMean.raw" and
// "gainMean_NN.raw" (float32, or uint16 when the file holds half the bytes), "mask.raw" and
// "collimator.raw" (uint8). The number of gain maps and the size come from the configuration ("maps",
// "width", "height"). The calibration is valid only with an offset map and at least one gain map; sizes read
// from a configuration are checked before allocating. configuration() only writes keys; saving the files is
// the explicit saveCalibration(). Formats: docs/formats.md. Log category "CT.Calibration.DetectorCalibration".
// Tests: tests/io/DetectorCalibrationTest.cpp.
#include "Core/Configurable.h"
#include "Lib/MemImage.h"
#include "Lib/TypedImage.h"

#include <memory>
#include <string>
#include <vector>

namespace Tessarin::CT {

class DetectorCalibration : public Configurable {
public:
  DetectorCalibration();
  ~DetectorCalibration() override;

  void reset();
  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  /// Loads the maps of the folder (see the file comment); the object is valid when every map was read.
  void loadCalibration(std::string const& folder, int width, int height, int maps);
  /// Writes the maps (gain maps by descending level) to temporary names and renames them; false when the
  /// object is invalid or a file could not be written (an error names it).
  bool saveCalibration(std::string const& folder) const;
  /// Fills the map from a float32 file of its byte size or a uint16 file of half of it.
  static bool loadFloat(TypedImage<float>& map, std::string const& path);

  void setDarkFieldSeries(std::vector<MemImage const*> const& frames);
  void setTransitionSeries(std::vector<MemImage const*> const& frames);
  void setCollimatorSeries(std::vector<MemImage const*> const& frames);
  void addWhiteFieldSeries(std::vector<MemImage const*> const& frames);

  /// Computes the maps from the series; false (with a warning, nothing changed) when they cannot give one.
  bool calibrate();
  /// Histogram check of a map: mask 1 at the outliers, 0 elsewhere.
  static void findDefectivePixels(TypedImage<float> const& map, TypedImage<unsigned char>& mask);

  /// Writes a synthetic sequence (dark, bright, dark) with planted defects: folder/"darkfield",
  /// folder/"whitefield/01", folder/"full_sequence" and folder/"mask_reference.raw". The default size is
  /// the 992 x 672 detector with 400 frames; defect positions scale with the width. False on a write error.
  bool generateCalibrationSequence(std::string const& folder, int width = 992, int height = 672, int frames = 400);

  /// Corrects a frame of the calibration's size in place; false (frame unchanged, warning) otherwise.
  bool correctImage(MemImage& frame) const;
  std::vector<double> getWaterPreCorrectCoeffs() const { return m_waterPreCorrectCoeffs; }

  bool isValid() const { return m_valid; }
  TypedImage<float>* offsetMap() const { return m_offset.get(); }
  std::vector<TypedImage<float>*> gainMaps() const;
  std::vector<float> const& gainLevels() const { return m_gainLevels; }
  TypedImage<unsigned char>* mask() const { return m_mask.get(); }
  TypedImage<unsigned char>* collimatorMask() const { return m_collimator.get(); }
  std::string const& path() const { return m_path; }
  int depth() const { return m_depth; }

private:
  bool computeLevels();
  void temporalCheck(int start);

  std::vector<std::unique_ptr<MemImage>> m_dark, m_transition, m_collimatorSeries;
  std::vector<std::vector<std::unique_ptr<MemImage>>> m_white;
  std::unique_ptr<TypedImage<float>> m_offset;
  std::vector<std::unique_ptr<TypedImage<float>>> m_gain;
  std::vector<float> m_gainLevels;
  std::vector<double> m_waterPreCorrectCoeffs;
  int m_depth = -1;
  std::unique_ptr<TypedImage<unsigned char>> m_mask, m_collimator;
  bool m_valid = false;
  std::string m_path;
  std::string m_darkFile, m_gainFile, m_maskFile;
};

}  // namespace Tessarin::CT
