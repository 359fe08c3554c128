#pragma once
// Maps a reconstructed volume to Hounsfield units through calibration pairs (input value, HU), piecewise
// linearly or through the natural spline of Lib/Curve, and stores uint16 with intensity shift 1024 and scale 4
// (stored s stands for s / 4 - 1024 HU), or scale 1 with "convertTo12Bit" (0 to 4095). HU is clamped to
// [-1024, 15359.75] (3071 in 12-bit); below the first and above the last pair the end pairs' HU hold (linear
// mode). Values are read in value units (stored / scale - shift). A NaN voxel stores the first pair's HU.
//
// "lutFile": white-space separated pairs, read up to the first token that is not a number (a half pair is
// dropped); it replaces the pairs at every compute. A file that cannot be opened is logged and the pairs stay.
// Every frame of the set is mapped into one output set (frame poses, masks and deformations kept).
// Status: 0; 1 fewer than two pairs or an unsupported pixel type; 2 pairs not strictly increasing in input.
// Registered as "HUCalibration" ("CT;Hounsfield Calibration"); CBCTPostProcessing runs it as its last step.
// Tests: tests/corrections/HUCalibrationTest.cpp.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessarin {
class SharedImageSet;
class MemImage;
}  // namespace Tessarin

namespace Tessarin::CT {

class HUCalibrationAlgorithm : public Algorithm {
public:
  using Pairs = std::vector<Eigen::Vector2d>;

  explicit HUCalibrationAlgorithm(SharedImageSet& input);
  ~HUCalibrationAlgorithm() override;

  /// Exactly one item, a CT volume (kind 2, else kind 4; modality CT, or unknown as volume files have).
  static bool createCompatible(DataList const& data, Algorithm** out);

  /// The host's reading of the four keys, then the older keys (each with a deprecation warning).
  void configure(Properties const* p) override;
  void compute() override;
  OwningDataList takeOutput() override;

  SharedImageSet& inImage() const { return m_input; }

  /// Pairs read from a table file; nullopt when it cannot be opened.
  static std::optional<Pairs> readTable(std::string const& path);

  Parameter<Pairs> p_valueToHUmapping{"valueToHUmapping", Pairs{{-1024.0, -1024.0}, {15359.0, 15359.0}}, this};
  Parameter<std::string> p_lutFile{"lutFile", "", this};
  Parameter<bool> p_useSplineInterp{"useSplineInterp", false, this};
  Parameter<bool> p_convertTo12Bit{"convertTo12Bit", false, this};

private:
  std::unique_ptr<MemImage> map(MemImage const& in, Pairs const& pairs) const;

  SharedImageSet& m_input;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin::CT
