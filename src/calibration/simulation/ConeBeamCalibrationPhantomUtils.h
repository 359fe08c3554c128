#pragma once
// Voxelised bead phantoms for the calibration simulation: every marker is a solid ball of its value with a
// linear soft shell, weight clamp((1.2 r - d) / (0.2 r), 0, 1), drawn into a new image of the template's
// size, spacing and intensity mapping (a value v is stored as (v + shift) * scale). The volume's centre is
// the origin of the marker positions. Markers add up; integer voxels saturate at their type's range.
// Tests: tests/calibration/CalibrationPhantomVolumeTest.cpp.
#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Tessarin {
class Image;
class ImageDescriptor;
class MemImage;
template <typename T>
class TypedImage;
}  // namespace Tessarin

namespace Tessarin::CT::ConeBeamCalibrationPhantomUtils {

struct Marker {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  ///< mm, in the volume frame (origin at its centre)
  double radius = 0;                                   ///< mm, of the solid part
  int value = 0;                                       ///< intensity before the storage mapping
};

/// A new volume with the template's descriptor (only the descriptor is used); null with an error line for an
/// empty marker list. A half-float template gives a float volume.
std::unique_ptr<MemImage> createPhantomVolume(std::vector<Marker> const& markers, Image const& templateImage);

/// The template's descriptor (keeps Image.h out of this header).
ImageDescriptor const& descriptor(Image const& image);

/// The same from a descriptor alone, so that no template pixels need to exist.
std::unique_ptr<MemImage> createPhantomVolume(std::vector<Marker> const& markers, ImageDescriptor const& descriptor);

template <typename T>
std::unique_ptr<TypedImage<T>> createPhantomVolume(std::vector<Marker> const& markers, ImageDescriptor const& descriptor);
template <typename T>
std::unique_ptr<TypedImage<T>> createPhantomVolume(std::vector<Marker> const& markers, Image const& templateImage) {
  return createPhantomVolume<T>(markers, descriptor(templateImage));
}


}  // namespace Tessarin::CT::ConeBeamCalibrationPhantomUtils
