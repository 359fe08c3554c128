#pragma once
// Empty projection frames of a simulated circular cone-beam scan, with their geometry given through the CT
// plug-in's "ConeBeamMetadata" data component (the host reaches it only by id).
#include <memory>
#include <string>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::App {

struct CircularScan {
  int frames = 180;               ///< views evenly over a full turn
  int pixels = 256;               ///< detector edge, pixels
  double sourceDetector = 1000;   ///< mm
  double sourceAxis = 500;        ///< mm, source to rotation axis
  double detectorSize = 768;      ///< detector edge, mm
  double i0 = 0;                  ///< 0: frames of line integrals; above 0: raw intensities, this the unattenuated value

  double pixelSize() const { return detectorSize / pixels; }
};

/// `frames` zero frames of pixels x pixels floats (X-ray, top-down) carrying the scan geometry; null with the
/// reason when the frames cannot be allocated or the CT plug-in is not loaded.
std::unique_ptr<SharedImageSet> circularScanFrames(CircularScan const& scan, std::string& error);

}  // namespace Tessarin::App
