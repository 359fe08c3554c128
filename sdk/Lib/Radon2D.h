#pragma once
// Two-dimensional Radon transform of single-channel 2-D images, on the CPU.
//
// Sinogram layout: one column per angle θ_j = minAngle + j * stepAngle (degrees; the last angle is the
// largest one not beyond maxAngle, so 0..180 by 1 gives 181 columns), one row per pixel of signed offset ρ
// from the image centre ((W - 1) / 2, (H - 1) / 2) along the line normal (-sin θ, cos θ) in pixel
// coordinates (x along a row, y down the rows); rows run from -R to R, R = ceil(half the diagonal). The value
// is the integral of the bilinearly interpolated image along the line (direction (cos θ, sin θ)), in pixel
// lengths. The sinogram's world x coordinate is θ in degrees and its world y coordinate is ρ in pixels.
// Sinograms are 32-bit float.
// Status: 0; 2 for an empty set, a frame that is not a readable single-channel 2-D image, a step that is not
// above 0 or angles that are not finite or in the wrong order (nothing made; logged under "Lib.Radon2D"); 3 when
// the cancel test given to setCancel answered true (it is asked every few angles: a 1024^2 frame takes a second
// or more over 360 angles).
// Tests: tests/sdk/Lib/Radon2DTest.cpp.
#include <functional>
#include <memory>

namespace Tessarin {

class MemImage;
class SharedImageSet;
template <typename T>
class TypedImage;

class Radon2D {
public:
  /// One sinogram per frame of `images`, in frame order; null on failure (see status()).
  std::unique_ptr<SharedImageSet> forward(SharedImageSet const& images, float minAngle, float maxAngle,
                                          float stepAngle);
  /// The sinogram of one image; null for a multi-channel or 3-D image, or when `cancelled` answers true.
  static std::unique_ptr<TypedImage<float>> sinogram(MemImage const& image, float minAngle, int angles,
                                                     float stepAngle,
                                                     std::function<bool()> const& cancelled = nullptr);
  /// What forward asks, every few angles, whether to stop (none: it never stops).
  void setCancel(std::function<bool()> cancelled) { m_cancelled = std::move(cancelled); }
  /// The number of angles from minAngle to maxAngle (0 when the range or step is unusable).
  static int angleCount(float minAngle, float maxAngle, float stepAngle);

  int status() const { return m_status; }

private:
  int m_status = 0;
  std::function<bool()> m_cancelled;
};

}  // namespace Tessarin
