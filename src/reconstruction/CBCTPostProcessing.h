#pragma once
// Post-processing of a reconstructed volume in place ("CBCTPostProcessing", "CT;Post Processing"): on the GPU
// the volume is cropped to the scan's field of view (a cylinder of "cropRadius" x half the width around the
// rotation axis, and with "cropFan" the cone above and/or below), then "cropLower"/"cropUpper" voxel margins
// are cut off. The geometry is the set's circular trajectory (the legacy geometry, the selected parametric
// generator, or a fit to the frames' geometry).
//
// The crop pass renders into a new texture and swaps it in: it never samples the texture it draws into.
// "HUCalibration" holds "applyHUCalibration" and the keys of HUCalibrationAlgorithm: when on, the cropped
// volume is calibrated as the last step and the calibrated set is the output (the crop stays in place);
// a failed calibration hands out nothing and fails the run with the calibration's status.
// Status: 0 done; 1 failure (program, GL or calibration); 2 no GPU image, margins larger than the volume or
// calibration pairs out of order.
// Tests: tests/reconstruction/CBCTPostProcessingTest.cpp.
#include "Lib/Algorithm.h"
#include "Lib/InPlaceWrites.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Tessarin {
class SharedImageSet;
class Properties;
}  // namespace Tessarin

namespace Tessarin::CT {

class CBCTPostProcessing : public Algorithm, public InPlaceWriter {
public:
  enum CropFanMode : int { NONE = 0, BOTH = 1, TOPONLY = 2, BOTTOMONLY = 3 };

  CBCTPostProcessing(SharedImageSet& volume, SharedImageSet const& projections);
  ~CBCTPostProcessing() override;

  /// Exactly two items: a CT volume and cone-beam projections.
  static bool createCompatible(DataList const& data, Algorithm** algorithm);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  OwningDataList takeOutput() override;
  /// The volume: the crop is drawn into it before the margins are checked and the calibration runs.
  InPlaceWrites writtenInPlace() const override { return {{&m_volume}, {}}; }

  CropFanMode cropFanMode() const { return m_mode; }
  void setCropFanMode(CropFanMode mode) { m_mode = mode; }
  double cropRadius() const { return m_cropRadius; }
  void setCropRadius(double r) { m_cropRadius = r; }
  void setCropMargins(Eigen::Vector3i const& lower, Eigen::Vector3i const& upper) {
    m_cropLower = lower;
    m_cropUpper = upper;
  }
  bool applyHUCalibration() const { return m_applyHU; }

  /// What the crop pass receives, for a volume of the given physical extent.
  struct CropSettings {
    std::string defines;
    double radius = 0;
    Eigen::Vector3d extent = Eigen::Vector3d::Zero();
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    double srcPatDist = 0;
    double tiltOffset = 0;
    float phiMin = 0, phiMax = 0;
  };
  CropSettings cropSettings(Eigen::Vector3d const& extent) const;

private:
  bool cropOnGpu(CropSettings const& s);
  bool cropMargins();

  SharedImageSet& m_volume;
  SharedImageSet const& m_projections;
  CropFanMode m_mode = BOTH;
  double m_cropRadius = 0.9;
  bool m_applyHU = false;
  std::unique_ptr<Properties> m_huSettings;  // the calibration's own keys, kept for the round trip
  Eigen::Vector3i m_cropLower = Eigen::Vector3i::Zero();
  Eigen::Vector3i m_cropUpper = Eigen::Vector3i::Zero();
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin::CT
