#pragma once
// Raw detector frames -> projections for reconstruction, in this order:
//   flat field   with dark D and flat F images: a * k (x - D) / (F - D) held within [0, a], k = mean(F) / a;
//                without both: the range [minVal, airVal] mapped linearly onto [0, V] (V: the full scale of
//                the pixel type, 65535 for uint16, 1 for float); a stretch onto [0, V] also follows the images
//                where minVal > 0 or V > airVal
//   gain         optional: a robust line through the frame means removes a linear drift along the sequence
//   masks        pixels outside a frame's own mask become V
//   log          optional (default): y = V * -ln(v / V) / maxLog, then each frame reads back as -ln(I / I0)
//                through its intensity scale V / maxLog; otherwise the frames get shift -t0 and scale
//                1 / (airVal - minVal)
//   holes        dead pixels of the "deadPixelMaskPath" file (one byte per pixel) filled from neighbours
//   load-time    crop, 2 x 2 downsampling, rotation, mirroring (LoadTransform.h)
// With "normalize" (default) airVal and minVal are measured on the input (largest and smallest frame value).
// The result is a new cone-beam set of the input's pixel type (unselected frames are copies of the input),
// or the input itself with "inPlace" (cone-beam input only, else status 2).
//
// Calibration files are headerless, of the frame's width x height, with 1 (uint8), 2 (uint16) or 4 (float)
// bytes per pixel. A step that fails (unreadable file, a range that cannot be log converted, a crop that does
// not fit) is logged and skipped; the run goes on, ends with status 1 and hands over no output.
// Frames run on the GPU where they have a GPU copy (uploaded at the start unless "forceCPU"); the OpenGL
// context must be current on the calling thread then. Tests: tests/preprocessing/AlgorithmTest.cpp.
#include "Lib/Algorithm.h"
#include "Lib/ExplicitMask.h"
#include "Lib/InPlaceWrites.h"
#include "Lib/SharedImageSet.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Tessarin::CT {

class ProjectionPreProcessingAlgorithm : public Algorithm, public InPlaceWriter {
public:
  explicit ProjectionPreProcessingAlgorithm(SharedImageSet& input);
  ~ProjectionPreProcessingAlgorithm() override;

  /// One image set of X-ray modality (kind 1, else 3; or of unrecorded modality) whose focus frame has one
  /// channel. Stores a new algorithm in *out when out is not null.
  static bool createCompatible(DataList const& data, Algorithm** out);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  OwningDataList takeOutput() override;
  /// With "inPlace": the input's frames and its cone-beam metadata (geometry, i0).
  InPlaceWrites writtenInPlace() const override {
    if (!inPlace) return {};
    return {{&m_input}, {&m_input}};
  }

  // Parameters (keys in quotes).
  bool inPlace = false;                       ///< "inPlace"
  bool performLogConversion = true;           ///< "performLogConversion"
  bool performGainCorrection = false;         ///< "performGainCorrection"
  double inlierThresholdGainCorrection = 100; ///< "inlierThresholdGainCorrection"
  bool normalize = true;                      ///< "normalize"
  bool forceCPU = false;                      ///< "forceCPU"
  std::string deadPixelMaskPath;              ///< "deadPixelMaskPath"
  std::string flatFieldPath;                  ///< "flatFieldPath"
  std::string darkFieldPath;                  ///< "darkFieldPath"
  int bitDepth = 16;                          ///< "bitDepth": only sets the automatic "airVal"
  double airVal = 65535;                      ///< "airVal"
  double minVal = 0;                          ///< "minVal"
  bool loadRotateLeft = false;                ///< "loadRotateLeft"
  bool loadRotateRight = false;               ///< "loadRotateRight"
  bool loadFlipHorizontal = false;            ///< "loadFlipHorizontal"
  bool loadFlipVertical = false;              ///< "loadFlipVertical"
  bool loadDownsample = false;                ///< "loadDownsample"
  Eigen::Vector4i loadCropping = Eigen::Vector4i::Zero();  ///< "loadCropping"

  /// The automatic air value of a bit depth for the input's pixel type: 1 for floating-point frames, else
  /// 2^depth - 1, at most the largest value of the pixel type.
  double automaticAirValue(int depth) const;

  /// The set a run writes into with "inPlace" (else it only reads it).
  SharedImageSet& input() const { return m_input; }

  /// What went wrong in the last run (empty after a clean run).
  std::vector<std::string> const& failures() const { return m_failures; }
  /// The calibration of the last run (null when not loaded).
  SharedImage const* darkField() const { return m_dark.get(); }
  SharedImage const* flatField() const { return m_flat.get(); }
  ExplicitMask const* deadPixelMask() const { return m_deadPixelMask.get(); }

private:
  void fail(std::string message);
  bool prepareWorkingSet();
  void loadDeadPixelMask();
  void loadCalibration();
  void measureRange();
  void applyFlatFieldCorrection(SharedImageSet& working);
  void applyGainCorrection(SharedImageSet& working);
  void applyMasks(SharedImageSet& working, double fullScale);
  double applyLogConversion(SharedImageSet& working);
  void applyLoadTransforms(SharedImageSet& working);

  SharedImageSet& m_input;
  std::unique_ptr<SharedImageSet> m_output;
  std::unique_ptr<ExplicitMask> m_deadPixelMask;
  std::unique_ptr<SharedImage> m_flat;
  std::unique_ptr<SharedImage> m_dark;
  std::vector<std::string> m_failures;
};

}  // namespace Tessarin::CT
